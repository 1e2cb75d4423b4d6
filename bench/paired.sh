#!/bin/bash
# QUILLFEN against lbzip2 on all threads, measured in alternated pairs: each
# pair runs QUILLFEN and then lbzip2 on the same job (compress, or restore to
# a file), and the median of the pair ratios is reported.  compare.sh's
# tools take turns run by run, but a turn passes through every setting of
# every tool, so a QUILLFEN run and its lbzip2 peer can lie a minute apart;
# here they run back to back, and both sides of a pair see about the same
# machine.  Both round trips are checked against the input.
#
# Usage: bench/paired.sh [PAIRS] [OUT.md]
#   PAIRS  pairs per job (default 7); OUT.md  Markdown table (default stdout)
# Corpora from bench/out/corpora (bench/corpus.sh), QUILLFEN from
# build/quillfen (Release); all threads = nproc.
set -u -o pipefail
export LC_ALL=C
pairs=${1:-7} md=${2:-/dev/stdout}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/quillfen corpora=$root/bench/out/corpora threads=$(nproc)
[ -x "$bin" ] || { echo "paired: build $bin first" >&2; exit 2; }
command -v lbzip2 > /dev/null || { echo "paired: lbzip2 is not installed" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/paired.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# Microseconds of one run of the command in $1 (eval'd, output discarded).
elapsed() {
  local t0=$EPOCHREALTIME
  eval "$1" > /dev/null 2>&1 || return 1
  local t1=$EPOCHREALTIME
  echo $(( ${t1/./} - ${t0/./} ))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One job: "$2" (QUILLFEN) against "$3" (lbzip2), $pairs pairs; prints a row.
pair_row() {
  local label=$1 a=$2 b=$3 ta tb as=() bs=() rs=()
  for _ in $(seq "$pairs"); do
    ta=$(elapsed "$a") || { echo "paired: failed: $a" >&2; return 1; }
    tb=$(elapsed "$b") || { echo "paired: failed: $b" >&2; return 1; }
    as+=("$ta") bs+=("$tb") rs+=("$(awk -v x="$ta" -v y="$tb" 'BEGIN { printf "%.4f", x / y }')")
  done
  printf '| %s | %.3f | %.3f | %.2f |\n' "$label" \
    "$(printf '%s\n' "${as[@]}" | median | awk '{ print $1 / 1e6 }')" \
    "$(printf '%s\n' "${bs[@]}" | median | awk '{ print $1 / 1e6 }')" \
    "$(printf '%s\n' "${rs[@]}" | median)"
}

{
  echo "## Alternated pairs: QUILLFEN defaults against lbzip2 -9, $threads threads"
  echo
  echo "Commit $(git -C "$root" rev-parse --short HEAD 2> /dev/null || echo '?'); load at start: $(cut -d' ' -f1-3 /proc/loadavg); $pairs pairs a job; seconds are the medians of each side."
  echo
  echo "| job | quillfen s | lbzip2 s | median of pair ratios |"
  echo "|---|---:|---:|---:|"
} > "$work/table"
status=0
for corpus in text.dict source.tar mix.cat; do
  in=$corpora/$corpus
  [ -f "$in" ] || { echo "paired: $in missing (run bench/corpus.sh)" >&2; status=2; continue; }
  q="OMP_NUM_THREADS=$threads '$bin'"
  pair_row "$corpus compress" "$q e '$in' '$work/a.vlx'" "lbzip2 -9 -n $threads -c '$in' > '$work/a.bz2'" \
    >> "$work/table" || status=1
  pair_row "$corpus restore" "$q d '$work/a.vlx' '$work/q.out'" "lbzip2 -d -n $threads -c '$work/a.bz2' > '$work/b.out'" \
    >> "$work/table" || status=1
  cmp -s "$in" "$work/q.out" && cmp -s "$in" "$work/b.out" || { echo "paired: $corpus: a round trip differs" >&2; status=1; }
  rm -f "$work"/a.* "$work"/*.out
done
{ echo; echo "Load at end: $(cut -d' ' -f1-3 /proc/loadavg)."; } >> "$work/table"
cat "$work/table" > "$md"
exit $status
