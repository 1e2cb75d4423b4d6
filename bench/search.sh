#!/bin/bash
# The search mode against the pipelines people would use instead: `quillfen _`
# on an archive of a text corpus with a few exact and wildcard patterns, and
# the same patterns through `lbzip2 -dc | rg -c`, `zstd -dc | rg -c` and
# `xz -dc | grep -c` on archives of the same text.  Only time is compared:
# the peers count matching lines, `quillfen _` counts every occurrence of an
# exact pattern and every matching line of a wildcard pattern; its counts are
# checked against a plain count (grep -o for exact patterns, awk over the
# lines for wildcard patterns), and a wrong count fails the run.
#
# Usage: bench/search.sh QUILLFEN_BIN TEXT REPS THREADS OUT.md
# Writes a Markdown section (medians of REPS runs, wall clock) to OUT.md and
# exits 1 when a QUILLFEN count differs from the plain count.
set -u -o pipefail
export LC_ALL=C
bin=${1:?quillfen binary} text=${2:?text corpus} reps=${3:?reps} threads=${4:?threads} md=${5:?markdown out}
work=$(mktemp -d "${TMPDIR:-/tmp}/search.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# pattern | kind | plain count: a fixed string for grep -o, or an awk regex
# over the lowered line (wildcard patterns match whole lines, case folded).
patterns=(
  "heart|exact|heart"
  "Latin|exact|Latin"
  "*ferment*|wildcard|ferment"
  "*colo@r*|wildcard|colou?r"
)
: > "$work/QUILLFEN.ini"
for p in "${patterns[@]}"; do echo "${p%%|*}" >> "$work/QUILLFEN.ini"; done
echo "text.vlx" > "$work/QUILLFEN.lst"

env OMP_NUM_THREADS="$threads" "$bin" e "$text" "$work/text.vlx" > /dev/null || exit 1
have() { command -v "$1" > /dev/null; }
have lbzip2 && lbzip2 -9 -n "$threads" -c "$text" > "$work/text.bz2"
have zstd && zstd -q -19 -T"$threads" -c "$text" > "$work/text.zst"
have xz && xz -6 -T"$threads" -c "$text" > "$work/text.xz"

# Every pattern of the list in one pass for the peers, as for quillfen.
rg_args=() grep_args=()
for p in "${patterns[@]}"; do
  IFS='|' read -r pat kind check <<< "$p"
  if [ "$kind" = exact ]; then rg_args+=(-e "$pat"); grep_args+=(-e "$pat")
  else rg_args+=(-i -e "$check"); grep_args+=(-i -E -e "$check"); fi
done

# The pipelines: names[i] is shown, cmds[i] runs in the work directory.
names=("quillfen _") cmds=("OMP_NUM_THREADS=$threads '$bin' _")
add() { names+=("$1"); cmds+=("$2"); }
have lbzip2 && have rg && add "lbzip2 -dc | rg -c" "lbzip2 -dc -n $threads text.bz2 | rg -c $(printf "'%s' " "${rg_args[@]}")"
have zstd && have rg && add "zstd -dc | rg -c" "zstd -dc -q text.zst | rg -c $(printf "'%s' " "${rg_args[@]}")"
have xz && add "xz -dc | grep -c" "xz -dc -T$threads text.xz | grep -c $(printf "'%s' " "${grep_args[@]}")"

median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
secs=()
for r in $(seq "$reps"); do
  for i in "${!names[@]}"; do
    t0=$EPOCHREALTIME
    (cd "$work" && eval "${cmds[$i]}") > "$work/out.$i" 2>&1
    t1=$EPOCHREALTIME
    secs[$i]="${secs[$i]:-} $(( ${t1/./} - ${t0/./} ))"
  done
done

# QUILLFEN's counts against the plain counts.
status=0
check_lines=""
mapfile -t got < <(sed -n 's/^\(Lodestar\|Trawlnet\)_totalhits: //p' "$work/out.0")
i=0
for p in "${patterns[@]}"; do
  IFS='|' read -r pat kind check <<< "$p"
  if [ "$kind" = exact ]; then want=$(grep -o -F -e "$check" "$text" | wc -l)
  else want=$(awk -v re="$check" 'length($0) <= 960 && tolower($0) ~ re { n++ } END { print n + 0 }' "$text"); fi
  verdict=ok
  [ "${got[$i]:-none}" = "$want" ] || { verdict="DIFFERS (plain count $want)"; status=1; }
  check_lines="$check_lines| \`$pat\` | $kind | ${got[$i]:-none} | $verdict |"$'\n'
  i=$((i + 1))
done

quill=$(for x in ${secs[0]}; do echo "$x"; done | median)
{
  echo "## Search: $(basename "$text"), $(stat -c %s "$text") bytes, ${#patterns[@]} patterns, $threads threads"
  echo
  echo "| pipeline | seconds (median of $reps) | × quillfen _ |"
  echo "|---|---|---|"
  for i in "${!names[@]}"; do
    m=$(for x in ${secs[$i]}; do echo "$x"; done | median)
    N="${names[$i]//|/\\|}" awk -v m="$m" -v q="$quill" 'BEGIN { printf "| `%s` | %.3f | %.2f |\n", ENVIRON["N"], m / 1e6, m / q }'
  done
  echo
  echo "| pattern | kind | quillfen _ count | check |"
  echo "|---|---|---|---|"
  printf '%s' "$check_lines"
} > "$md"
cat "$md"
exit $status
