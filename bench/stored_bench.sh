#!/bin/sh
# Cost of the stored-block path: compress and restore an incompressible file
# with `e` and `d`, against copying it with `cp`, in the same run.
# Usage: bench/stored_bench.sh [size_in_MiB] (default 1024); needs build/quillfen.
set -e
cd "$(dirname "$0")/.."
mib=${1:-1024}
work=$(mktemp -d "${TMPDIR:-/tmp}/vlxbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c $((mib * 1048576)) /dev/urandom > "$work/noise"
sync
t() { start=$(date +%s.%N); "$@" > /dev/null; end=$(date +%s.%N); echo "$end - $start" | bc; }
cp_time=$(t cp "$work/noise" "$work/copy")
e_time=$(t ./build/quillfen e "$work/noise" "$work/noise.vlx")
d_time=$(t ./build/quillfen d "$work/noise.vlx" "$work/restored")
cmp "$work/noise" "$work/restored"
echo "size ${mib} MiB: cp ${cp_time}s, e ${e_time}s, d ${d_time}s"
echo "(e + d) / cp = $(echo "($e_time + $d_time) / $cp_time" | bc -l | cut -c1-5)"
