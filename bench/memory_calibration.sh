#!/bin/sh
# Peak memory of one block, by block size and stage, against the tool's own
# estimate (what vlx/memory.cpp charges a run of one block: the process's
# base and one block's need), as a Markdown table.
#
# Every run compresses or restores exactly one block of FILE's first bytes,
# so its peak is the process's base plus one worker's peak; with all threads
# the block's own work runs on a team (the coder's sub-blocks, the sorter's
# team), with -T on one thread.  GNU time's maximum resident set is what the
# system's out-of-memory killer and a cgroup limit see of anonymous memory.
#
# Usage: bench/memory_calibration.sh FILE [MiB ...] > bench/memory_calibration.md
# (default sizes 1 4 12 64 256; FILE must hold the largest; RUNS, a comma
# list such as "e,d", takes fewer runs than the default nine, and
# TABLE=rows prints the rows alone, to add a size to a table).  Needs
# build/quillfen, build/bench/memory_estimate_bench and /usr/bin/time.
# Prints figures, asserts nothing.
set -e
cd "$(dirname "$0")/.."
file=${1:?usage: bench/memory_calibration.sh FILE [MiB ...]}
shift
sizes=${*:-1 4 12 64 256}
q=$(pwd)/build/quillfen
work=$(mktemp -d "${TMPDIR:-/tmp}/vlxcal.XXXXXX")
trap 'rm -rf "$work"' EXIT
threads=$(nproc)

# peak COMMAND...: peak resident memory in MiB (one decimal), or "exit N"
peak() {
    if /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>"$work/err"; then
        awk '{ printf "%.1f", $1 / 1024 }' "$work/rss"
    else
        echo "exit $?"
    fi
}

# The tool's estimate for one block: STAGE BYTES -> base + need, in MiB.
estimate() {
    "$(pwd)/build/bench/memory_estimate_bench" "$1" "$2" | awk '{ printf "%.1f", $1 / 1048576 }'
}

if [ "${TABLE:-}" != rows ]; then
    echo "# Memory of one block: measured peaks against the estimate"
    echo
    echo "Made by \`bench/memory_calibration.sh\` on $(nproc) threads, load $(cut -d' ' -f1-3 /proc/loadavg);"
    echo "input: the first bytes of $(basename "$file"); peak resident memory of a run of exactly one block"
    echo "(GNU time), and the tool's estimate for it (process base + one block's need; see vlx/memory.cpp)."
    echo
    echo "| block MiB | run | threads | peak MiB | estimate MiB | peak / estimate |"
    echo "|---:|---|---:|---:|---:|---:|"
fi
runs=${RUNS:-e,e -r,e -s,e -m0,e -m2,e -f,e -T,d,d -T}
for mib in $sizes; do
    head -c $((mib * 1048576)) "$file" >"$work/in"
    old=$IFS
    IFS=,
    set -- $runs
    IFS=$old
    for run in "$@"; do
        set -- $run
        mode=$1
        shift
        t=$threads
        case " $* " in *" -T "*) t=1 ;; esac
        if [ "$mode" = e ]; then
            m=$(peak "$q" e "$work/in" "$work/out" -b"$mib" "$@")
            est=$(estimate compress "$((mib * 1048576))")
        else
            "$q" e "$work/in" "$work/in.vlx" -b"$mib" >/dev/null 2>&1
            m=$(peak "$q" d "$work/in.vlx" "$work/out" "$@")
            est=$(estimate restore "$((mib * 1048576))")
        fi
        ratio=$(awk -v m="$m" -v e="$est" 'BEGIN { if (m + 0 > 0 && e + 0 > 0) printf "%.2f", m / e; else print "-" }')
        echo "| $mib | \`$run\` | $t | $m | $est | $ratio |"
    done
done
