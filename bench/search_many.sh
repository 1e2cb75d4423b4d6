#!/bin/bash
# Many small archives: the cost that comes with each archive and each small
# block rather than with each byte (needs bash 5 for its microsecond clock).
#
#   overhead  compressing (`e`) and restoring (`d`) one 50 KB file, RUNS times
#             each (default 200); the figure is milliseconds per file.
#   search    `quillfen _` over a text cut into 200 parts of about 50 KB and
#             into 2,000 parts of about 5 KB, each compressed on its own,
#             against the same text as one archive and against
#             decompress-and-grep over the same parts
#             (`lbzip2 -dc part*.bz2 | rg -c`), with one exact and one
#             wildcard pattern.
#
# The text is the first 10 MB (cut at a line end) of the benchmark's text
# corpus (bench/corpus.sh builds it).  Commands are run in turn, A B A B, so
# that load from other programs falls on all of them alike; the report gives
# the median time of each and the median of the per-round ratios.  With
# --base, every QUILLFEN measurement is also made with a second binary, and
# the ratio new / base is reported: that is the before-and-after figure.
# Every search's console output and log are compared with the one-archive
# run's and with each other; the exit code is 1 when they differ or a run
# fails.  No time is asserted.
#
# Usage: bench/search_many.sh [--bin PATH] [--base PATH] [--text FILE]
#                             [--rounds N] [--runs N] [--sections LIST]
#   --bin PATH       QUILLFEN binary to measure (default build/quillfen)
#   --base PATH      a second binary to compare with (for example a build of main)
#   --text FILE      text to cut (default bench/out/corpora/text.dict)
#   --rounds N       rounds of A B A B (default 7)
#   --runs N         e and d runs per round in the overhead section (default 200)
#   --sections LIST  comma-separated subset of: overhead,search (default both)
set -u -o pipefail
export LC_ALL=C
start_dir=$PWD
cd "$(dirname "$0")/.." || exit 2
root=$PWD

bin=$root/build/quillfen base="" text=$root/bench/out/corpora/text.dict
rounds=7 runs=200 sections=overhead,search
absolute() { [[ $1 == /* ]] && echo "$1" || echo "$start_dir/$1"; }
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$(absolute "${2:?}"); shift ;;
    --base) base=$(absolute "${2:?}"); shift ;;
    --text) text=$(absolute "${2:?}"); shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --runs) runs=${2:?}; shift ;;
    --sections) sections=${2:?}; shift ;;
    *) sed -n '/^# Usage/,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
  shift
done
for b in "$bin" ${base:+"$base"}; do
  [ -x "$b" ] || { echo "search_many: no binary $b" >&2; exit 2; }
done
[ -r "$text" ] || { echo "search_many: no text $text (run bench/corpus.sh bench/out/corpora)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/search_many.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# The text: 10,000,000 bytes up to the next line end.
{ head -c 10000000 "$text"; tail -c +10000001 "$text" | head -n 1; } > "$work/text"
text_size=$(stat -c %s "$work/text")

# now: seconds since the epoch with nanoseconds.
now() { date +%s.%N; }

# timed NAME COMMAND...: runs the command in $work, adds its wall time to the
# list of NAME (one line per round in $work/times.NAME).
timed() {
  local name=$1 t0 t1
  shift
  t0=$(now)
  if ! (cd "$work" && "$@") > "$work/out.$name" 2> "$work/err.$name"; then
    echo "search_many: $name failed:" >&2
    head -5 "$work/err.$name" >&2
    status=1
  fi
  t1=$(now)
  echo "$t1 - $t0" | bc >> "$work/times.$name"
}

# median FILE: median of the numbers in FILE, one a line.
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ratio A B: median over the rounds of time(A) / time(B).
ratio() { paste "$work/times.$1" "$work/times.$2" | awk '{ print $1 / $2 }' > "$work/ratio"; median "$work/ratio"; }

# binaries: name=path pairs of the QUILLFEN builds to measure.
binaries=("new=$bin")
[ -n "$base" ] && binaries+=("base=$base")

# ---------------------------------------------------------------- overhead
# One run of each binary in turn, so that the load of the moment falls on
# both; a round's time is the sum of its runs (bash's microsecond clock, no
# process of its own per reading).
overhead() {
  head -c 50000 "$work/text" > "$work/one.txt"
  local round i entry name path phase t0 t1
  declare -A total
  for ((round = 0; round < rounds; ++round)); do
    for entry in "${binaries[@]}"; do total[e.${entry%%=*}]=0 total[d.${entry%%=*}]=0; done
    for ((i = 0; i < runs; ++i)); do
      for phase in e d; do
        for entry in "${binaries[@]}"; do
          name=${entry%%=*} path=${entry#*=}
          t0=${EPOCHREALTIME/./}
          if [ $phase = e ]; then
            (cd "$work" && "$path" e one.txt one.vlx > /dev/null) || status=1
          else
            (cd "$work" && "$path" d one.vlx one.out > /dev/null) || status=1
            cmp -s "$work/one.txt" "$work/one.out" || { echo "search_many: $name round trip differs" >&2; status=1; }
          fi
          t1=${EPOCHREALTIME/./}
          total[$phase.$name]=$((total[$phase.$name] + t1 - t0))
        done
      done
    done
    for entry in "${binaries[@]}"; do
      name=${entry%%=*}
      echo "${total[e.$name]} / 1000000" | bc -l >> "$work/times.e.$name"
      echo "${total[d.$name]} / 1000000" | bc -l >> "$work/times.d.$name"
    done
  done
  echo "## Per-file overhead: one 50,000-byte file, $runs runs per round, $rounds rounds"
  echo
  echo "| binary | e ms/file | d ms/file |"
  echo "|---|---|---|"
  for entry in "${binaries[@]}"; do
    name=${entry%%=*}
    printf '| %s | %.3f | %.3f |\n' "$name" "$(echo "$(median "$work/times.e.$name") * 1000 / $runs" | bc -l)" \
      "$(echo "$(median "$work/times.d.$name") * 1000 / $runs" | bc -l)"
  done
  if [ -n "$base" ]; then
    echo
    echo "new / base, median of the per-round ratios: e $(ratio e.new e.base), d $(ratio d.new d.base)"
  fi
  echo
}

# ---------------------------------------------------------------- search
exact=Webster wildcard='*cheese*'

# archives DIR PARTS: cuts the text into PARTS pieces at line ends and writes
# DIR/QUILLFEN.lst, DIR/QUILLFEN.ini and one archive and one .bz2 per piece.
archives() {
  local dir=$1 parts=$2 f
  mkdir -p "$dir"
  (cd "$dir" && split -a 4 -d -n "l/$parts" "$work/text" part.) || return 1
  for f in "$dir"/part.????; do
    "$bin" e "$f" "$f.vlx" > /dev/null || { echo "search_many: compressing $f failed" >&2; status=1; }
    lbzip2 -k "$f"
    rm -f "$f"
  done
  (cd "$dir" && ls part.????.vlx) > "$dir/QUILLFEN.lst"
  printf '%s\n%s\n' "$exact" "$wildcard" > "$dir/QUILLFEN.ini"
}

# search NAME BINARY DIR: one `quillfen _` run in DIR; keeps its console and log.
search() {
  timed "$1" bash -c "cd '$3' && '$2' _ > console && cp QUILLFEN.log log"
  cp "$3/console" "$work/console.$1"
  cp "$3/log" "$work/log.$1"
}

search_section() {
  local round entry name path set
  mkdir -p "$work/one"
  cp "$work/text" "$work/one/all.txt"
  "$bin" e "$work/one/all.txt" "$work/one/all.vlx" > /dev/null || status=1
  rm "$work/one/all.txt"
  echo all.vlx > "$work/one/QUILLFEN.lst"
  printf '%s\n%s\n' "$exact" "$wildcard" > "$work/one/QUILLFEN.ini"
  archives "$work/p200" 200
  archives "$work/p2000" 2000
  local grep_cmd="lbzip2 -dc part.*.bz2 | rg -c -e '$exact' -e '(?i)cheese'"
  for ((round = 0; round < rounds; ++round)); do
    for entry in "${binaries[@]}"; do
      name=${entry%%=*} path=${entry#*=}
      search "one.$name" "$path" "$work/one"
      search "p200.$name" "$path" "$work/p200"
      search "p2000.$name" "$path" "$work/p2000"
    done
    timed grep.p200 bash -c "cd p200 && $grep_cmd"
    timed grep.p2000 bash -c "cd p2000 && $grep_cmd"
  done

  # Every binary must print and log the same; the many-archive runs must log
  # what the one-archive run logs (the console differs by the archive lines).
  for entry in "${binaries[@]}"; do
    name=${entry%%=*}
    for set in p200 p2000; do
      cmp -s "$work/log.$set.$name" "$work/log.one.$name" ||
        { echo "search_many: $set log of $name differs from the one-archive log" >&2; status=1; }
      cmp -s "$work/console.$set.$name" "$work/console.$set.new" ||
        { echo "search_many: $set console of $name differs from new's" >&2; status=1; }
    done
  done

  echo "## Search: ${text_size} bytes of text, patterns '$exact' and '$wildcard', $rounds rounds"
  echo
  echo "| binary | one archive s | 200 parts s | 2,000 parts s | 200 / one | 2,000 / one | 200 / lbzip2+rg | 2,000 / lbzip2+rg |"
  echo "|---|---|---|---|---|---|---|---|"
  for entry in "${binaries[@]}"; do
    name=${entry%%=*}
    printf '| %s | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %.2f |\n' "$name" \
      "$(median "$work/times.one.$name")" "$(median "$work/times.p200.$name")" \
      "$(median "$work/times.p2000.$name")" "$(ratio "p200.$name" "one.$name")" \
      "$(ratio "p2000.$name" "one.$name")" "$(ratio "p200.$name" grep.p200)" \
      "$(ratio "p2000.$name" grep.p2000)"
  done
  printf '\nlbzip2 -dc | rg -c: 200 parts %.3f s, 2,000 parts %.3f s\n' \
    "$(median "$work/times.grep.p200")" "$(median "$work/times.grep.p2000")"
  if [ -n "$base" ]; then
    echo
    echo "new / base, median of the per-round ratios: one archive $(ratio one.new one.base)," \
      "200 parts $(ratio p200.new p200.base), 2,000 parts $(ratio p2000.new p2000.base)"
  fi
  echo
}

echo "# Many small archives ($(nproc) cores, $(date -u +%Y-%m-%d))"
echo
[[ ,$sections, == *,overhead,* ]] && overhead
[[ ,$sections, == *,search,* ]] && search_section
exit $status
