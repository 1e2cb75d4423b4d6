#!/bin/bash
# QUILLFEN against the compressors people use, on corpora built from Debian
# packages (bench/corpus.sh): compressed size, bits per byte, compression and
# decompression time with one thread and with all threads (medians of repeated
# runs, wall clock, the tools taking turns run by run) and peak memory (GNU
# time's maximum resident set size).
# Writes a Markdown table, a PNG plot of size against compression speed and
# the raw measurements (TSV) with the machine they came from.
#
#   bench/compare.sh            full run: installs what is missing (Debian 12,
#                               apt-get through sudo when not root), builds
#                               QUILLFEN in Release, writes bench/results/latest.*
#   bench/compare.sh --quick    small corpora, one repetition, about a minute on
#                               two cores; installs nothing; writes bench/out/quick/
#
# Every round trip is compared with its input.  A QUILLFEN archive is also
# decoded with the other thread count, since any archive must decode the same
# way with any number of threads.  The exit code is 1 when a QUILLFEN run fails
# or a QUILLFEN round trip differs, 2 for a bad command line; peers that are not
# installed are skipped, and a failing peer is reported in the table only.
# No time is asserted.
set -u -o pipefail
export LC_ALL=C
start_dir=$PWD
cd "$(dirname "$0")/.." || exit 2
root=$PWD

usage() {
  cat << 'EOF'
Usage: bench/compare.sh [--quick] [options]
  --quick          small corpora, one repetition, no installation
  --reps N         repetitions per measurement (default 3, quick 1)
  --budget SEC     stop repeating a measurement once its runs took SEC seconds
                   (default 30; 0: always make all the repetitions)
  --threads N      thread count of the all-threads runs (default: nproc)
  --tools LIST     comma-separated subset of: quillfen,bzip2,lbzip2,xz,zstd,brotli,7z-ppmd,7z-lzma2
  --corpora LIST   comma-separated subset of: text.dict,source.tar,speech.wav,code.so,mix.cat
  --no-search      leave out the search section (quillfen _ against decompress | rg)
  --bin PATH       QUILLFEN binary to measure (default: build/quillfen, built and kept current)
  --out DIR        where the table, plot and raw data go
  --install        install missing packages (the default of the full run)
  --no-install     install nothing
EOF
  exit 2
}

command_line="bench/compare.sh${*:+ $*}"
quick=0 search=1 reps="" budget=30 threads=$(nproc) tools="" corpora="" bin="" out="" install=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --reps) reps=${2:-}; shift ;;
    --threads) threads=${2:-}; shift ;;
    --budget) budget=${2:-}; shift ;;
    --tools) tools=${2:-}; shift ;;
    --corpora) corpora=${2:-}; shift ;;
    --bin) bin=${2:-}; [[ $bin == /* ]] || bin=$start_dir/$bin; shift ;;
    --out) out=${2:-}; [[ $out == /* ]] || out=$start_dir/$out; shift ;;
    --install) install=1 ;;
    --no-install) install=0 ;;
    --no-search) search=0 ;;
    *) usage ;;
  esac
  shift
done
if [ $quick = 1 ]; then
  : "${reps:=1}" "${install:=0}" "${out:=bench/out/quick}"
  corpus_dir=bench/out/corpora-quick
else
  : "${reps:=3}" "${install:=1}" "${out:=bench/results}"
  corpus_dir=bench/out/corpora
fi
case $reps in '' | *[!0-9]* | 0) usage ;; esac
case $threads in '' | *[!0-9]* | 0) usage ;; esac
case $budget in '' | *[!0-9]*) usage ;; esac

log_dir=bench/out/log
mkdir -p "$out" "$log_dir"
log=$root/$log_dir/compare.log
: > "$log"
note() { echo "compare: $*" >&2; }

# --- packages ---------------------------------------------------------------
if [ "$install" = 1 ]; then
  ./scripts/deps.sh bzip2 lbzip2 xz-utils zstd brotli 7zip time gnuplot-nox ripgrep \
    dict-gcide linux-source-6.1 espeak-ng >> "$log" 2>&1 ||
    note "installing packages failed (see $log); going on with what is there"
fi

# --- the binary under test --------------------------------------------------
if [ -z "$bin" ]; then
  bin=build/quillfen
  jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
  if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >> "$log" 2>&1
  fi
  # Rebuilding keeps the binary current with the tree; a no-op when it is.
  cmake --build build -j "$jobs" --target quillfen >> "$log" 2>&1 || { note "building QUILLFEN failed (see $log)"; exit 1; }
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' build/CMakeCache.txt)
  [ "$build_type" = Release ] || note "warning: build/ is a '$build_type' build, not Release"
fi
[ -x "$bin" ] || { note "no QUILLFEN binary at $bin"; exit 1; }
bin=$(readlink -f "$bin")

# --- corpora ----------------------------------------------------------------
mapfile -t have_corpora < <(bench/corpus.sh $([ $quick = 1 ] && echo --quick) "$corpus_dir")
run_corpora=()
for c in "${have_corpora[@]}"; do
  [ -z "$corpora" ] || [[ ",$corpora," == *",$c,"* ]] && run_corpora+=("$c")
done
[ ${#run_corpora[@]} -gt 0 ] || { note "no corpus could be built"; exit 1; }

# --- tools and settings -----------------------------------------------------
# tool|setting|has an all-threads mode|archive suffix
entries=(
  "quillfen|default|1|vlx" "quillfen|-f|1|vlx" "quillfen|-m0|1|vlx" "quillfen|-b64|1|vlx"
  "quillfen|-s|1|vlx" "quillfen|-r|1|vlx" "quillfen|-ca|1|vlx"
  "bzip2|-9|0|bz2" "lbzip2|-9|1|bz2" "xz|-9e|1|xz"
  "zstd|-19|1|zst" "zstd|--ultra -22 --long|1|zst" "brotli|-q 11|0|br"
  "7z-ppmd|PPMd o=8 mem=1g|0|7z" "7z-lzma2|LZMA2 -mx9|1|7z"
)
sevenzip=$(command -v 7zz || command -v 7z || true)
tool_exe() {
  case $1 in
    quillfen) echo "$bin" ;;
    7z-*) echo "$sevenzip" ;;
    *) command -v "$1" ;;
  esac
}
gnutime=0
[ -x /usr/bin/time ] && /usr/bin/time -f %M true > /dev/null 2>&1 && gnutime=1
[ $gnutime = 1 ] || note "GNU time missing (apt-get install time): no memory figures"

# make_cmd c|d TOOL SETTING THREADS INPUT ARCHIVE RESTORED
# sets CMD (argument vector) and SOUT (where its standard output goes).
make_cmd() {
  local op=$1 tool=$2 setting=$3 t=$4 in=$5 arc=$6 rt=$7
  SOUT=/dev/null
  case $tool in
    quillfen)
      if [ "$op" = c ]; then
        CMD=(env OMP_NUM_THREADS="$t" "$bin" e "$in" "$arc")
        [ "$setting" = default ] || CMD+=("$setting")
      else
        CMD=(env OMP_NUM_THREADS="$t" "$bin" d "$arc" "$rt")
      fi ;;
    bzip2)
      if [ "$op" = c ]; then CMD=(bzip2 -9 -c "$in"); SOUT=$arc; else CMD=(bzip2 -d -c "$arc"); SOUT=$rt; fi ;;
    lbzip2)
      if [ "$op" = c ]; then CMD=(lbzip2 -9 -n "$t" -c "$in"); SOUT=$arc; else CMD=(lbzip2 -d -n "$t" -c "$arc"); SOUT=$rt; fi ;;
    xz)
      if [ "$op" = c ]; then CMD=(xz -9e -T"$t" -c "$in"); SOUT=$arc; else CMD=(xz -d -T"$t" -c "$arc"); SOUT=$rt; fi ;;
    zstd)
      local tz=-T"$t"
      [ "$t" = 1 ] && tz=--single-thread
      if [ "$op" = c ]; then
        # shellcheck disable=SC2206 # the setting is a list of switches
        CMD=(zstd -q $setting "$tz" -c "$in"); SOUT=$arc
      else
        CMD=(zstd -q -d --long=27 -c "$arc"); SOUT=$rt
      fi ;;
    brotli)
      if [ "$op" = c ]; then CMD=(brotli -q 11 -c "$in"); SOUT=$arc; else CMD=(brotli -d -c "$arc"); SOUT=$rt; fi ;;
    7z-ppmd | 7z-lzma2)
      if [ "$op" = c ]; then
        local method=-m0=PPMd:mem=1g:o=8
        [ "$tool" = 7z-lzma2 ] && method="-mx=9 -m0=LZMA2"
        # shellcheck disable=SC2206
        CMD=("$sevenzip" a -t7z -bd -bso0 -bsp0 -mmt="$t" $method "$arc" "$in")
      else
        CMD=("$sevenzip" e -so -bd -bsp0 -mmt="$t" "$arc"); SOUT=$rt
      fi ;;
  esac
}

# measure: runs CMD with its standard output in SOUT; sets US and SEC (wall
# clock, in microseconds and seconds) and KB (maximum resident set size in KiB,
# NA without GNU time); returns the command's status.
measure() {
  local t0 t1 rc
  t0=$EPOCHREALTIME
  if [ $gnutime = 1 ]; then
    /usr/bin/time -f %M -o "$work/time.out" "${CMD[@]}" > "$SOUT" 2>> "$log"
    rc=$?
  else
    "${CMD[@]}" > "$SOUT" 2>> "$log"
    rc=$?
  fi
  t1=$EPOCHREALTIME
  US=$((${t1/./} - ${t0/./}))
  SEC=$(printf '%d.%06d' $((US / 1000000)) $((US % 1000000)))
  KB=NA
  [ $gnutime = 1 ] && KB=$(tail -n 1 "$work/time.out")
  return $rc
}

work=$(mktemp -d "${TMPDIR:-/tmp}/compare.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
raw=$out/latest.tsv
printf 'corpus\tinput_bytes\ttool\tsetting\tthreads\top\trep\tseconds\tmax_rss_kib\toutput_bytes\tstatus\n' > "$raw"
failures=0
skipped=""

# --- machine ----------------------------------------------------------------
{
  echo "nproc: $(nproc)"
  echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "memory: $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "system: Debian $(cat /etc/debian_version 2> /dev/null || echo '?'), Linux $(uname -r), $(uname -m)"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  # The results this run writes do not make the tree count as modified.
  dirty=$(git status --porcelain --untracked-files=no -- . ':(exclude)bench/results' ':(exclude)bench/out' 2> /dev/null)
  # The binary relative to the tree, or only its name when it lies outside:
  # a committed report never carries this machine's paths.
  shown=${bin#"$root"/}
  [[ $shown == /* ]] && shown="$(basename "$bin") (outside the tree)"
  echo "quillfen: commit $(git rev-parse --short HEAD 2> /dev/null || echo '?')${dirty:+ with local changes}, $shown"
  echo "compiler: $(c++ --version 2> /dev/null | head -n 1)"
} > "$work/machine"

# The tools to run, as indexes into entries; skipped ones are noted.
active=()
for i in "${!entries[@]}"; do
  IFS='|' read -r tool setting has_mt suffix <<< "${entries[$i]}"
  [ -z "$tools" ] || [[ ",$tools," == *",$tool,"* ]] || continue
  exe=$(tool_exe "$tool")
  if [ -z "$exe" ] || [ ! -x "$exe" ]; then
    [[ " $skipped " == *" $tool "* ]] || skipped="$skipped $tool"
    continue
  fi
  active+=("$i")
done

# One run of one phase (c: compress into $arc, d: restore into $rt) of the
# entry set up in tool/setting/t/arc/rt, recorded; fails when the run fails.
timed_run() {
  local phase=$1 product=$2 r=$3
  rm -f "$product"
  make_cmd "$phase" "$tool" "$setting" "$t" "$in" "$arc" "$rt"
  measure || return 1
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\tok\n' "$corpus" "$size" "$tool" "$setting" "$t" "$phase" "$r" "$SEC" "$KB" "$(stat -c %s "$product")" >> "$raw"
}

# The tools take turns: every repetition runs each tool once (compress, then
# restore) before the next repetition starts, so that a change in the
# machine's load falls on all of them alike and their ratios hold within a
# run.  A tool stops repeating once its runs took the budget.
for corpus in "${run_corpora[@]}"; do
  in=$root/$corpus_dir/$corpus
  size=$(stat -c %s "$in")
  counts=(1)
  [ "$threads" -gt 1 ] && counts+=("$threads")
  for t in "${counts[@]}"; do
    note "$corpus: $t thread(s)"
    declare -A status=() spent=()
    for i in "${active[@]}"; do
      IFS='|' read -r tool setting has_mt suffix <<< "${entries[$i]}"
      [ "$t" = 1 ] || [ "$has_mt" = 1 ] || continue
      status[$i]=ok spent[$i]=0
    done
    for r in $(seq "$reps"); do
      for i in "${active[@]}"; do
        [ "${status[$i]:-}" = ok ] || continue
        [ "$budget" -gt 0 ] && [ "${spent[$i]}" -ge $((budget * 1000000)) ] && continue
        IFS='|' read -r tool setting has_mt suffix <<< "${entries[$i]}"
        arc=$work/a.$i.$suffix rt=$work/restored
        used=0
        if timed_run c "$arc" "$r"; then
          used=$US
          if timed_run d "$rt" "$r"; then
            used=$((used + US))
            cmp -s "$in" "$rt" || status[$i]=differs
          else
            status[$i]=failed
          fi
        else
          status[$i]=failed
        fi
        spent[$i]=$((spent[$i] + used))
        rm -f "$rt"
      done
    done
    for i in "${active[@]}"; do
      [ -n "${status[$i]:-}" ] || continue
      IFS='|' read -r tool setting has_mt suffix <<< "${entries[$i]}"
      arc=$work/a.$i.$suffix rt=$work/restored
      st=${status[$i]}
      if [ "$st" = ok ] && [ "$tool" = quillfen ] && [ ${#counts[@]} -gt 1 ]; then
        # Decode with the other thread count: 1 for the all-threads archive and
        # the reverse.  Not timed.
        other=$threads
        [ "$t" = 1 ] || other=1
        rm -f "$rt"
        make_cmd d "$tool" "$setting" "$other" "$in" "$arc" "$rt"
        { "${CMD[@]}" > /dev/null 2>> "$log" && cmp -s "$in" "$rt"; } || st="differs-with-$other-threads"
      fi
      rm -f "$rt" "$arc"
      printf '%s\t%s\t%s\t%s\t%s\tcheck\t0\t0\tNA\t0\t%s\n' "$corpus" "$size" "$tool" "$setting" "$t" "$st" >> "$raw"
      if [ "$st" != ok ]; then
        note "FAIL: $corpus: $tool $setting with $t thread(s): $st (commands in $log)"
        make_cmd d "$tool" "$setting" "$t" "$in" "$arc" "$rt"
        echo "FAIL: ${CMD[*]}" >> "$log"
        [ "$tool" = quillfen ] && failures=$((failures + 1))
      fi
    done
    unset status spent
  done
done

# --- search -----------------------------------------------------------------
# quillfen _ on the text corpus against decompressing pipelines into rg/grep.
search_md=$work/search.md
: > "$search_md"
if [ $search = 1 ] && { [ -z "$tools" ] || [[ ",$tools," == *",quillfen,"* ]]; } &&
  [[ " ${run_corpora[*]} " == *" text.dict "* ]]; then
  note "text.dict: search"
  bench/search.sh "$bin" "$root/$corpus_dir/text.dict" "$reps" "$threads" "$search_md" >> "$log" 2>&1 ||
    { note "FAIL: a quillfen _ count differs from the plain count (see $log)"; failures=$((failures + 1)); }
fi

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$work/machine"
{
  echo "command: $command_line"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "repetitions: up to $reps, fewer once a measurement's runs took ${budget} s; all threads = $threads"
  echo "skipped (not installed):${skipped:- none}"
  echo "memory figures: $([ $gnutime = 1 ] && echo 'GNU time %M' || echo 'none (GNU time missing)')"
  for v in bzip2 lbzip2 xz zstd brotli 7z; do
    case $v in
      bzip2) ver=$(bzip2 --version 2>&1 < /dev/null | sed -n '1s/.*Version \([^,]*\),.*/\1/p') ;;
      lbzip2) ver=$(lbzip2 --version 2>&1 | sed -n '1s/.*version //p') ;;
      xz) ver=$(xz --version 2> /dev/null | sed -n '1s/.* //p') ;;
      zstd) ver=$(zstd --version 2> /dev/null | sed -n 's/.* v\([0-9.]*\).*/\1/p') ;;
      brotli) ver=$(brotli --version 2> /dev/null | sed 's/.* //') ;;
      7z) ver=$([ -n "$sevenzip" ] && "$sevenzip" 2> /dev/null | sed -n 's/^7-Zip[^0-9]*\([0-9.]*\).*/\1/p' | head -n 1) ;;
    esac
    [ -n "$ver" ] && echo "version $v: $ver"
  done
  [ -f "$corpus_dir/code.so.list" ] && echo "code.so: $(wc -l < "$corpus_dir/code.so.list") libraries, first $(head -n 3 "$corpus_dir/code.so.list" | xargs -n1 basename | paste -sd, -)"
} >> "$work/machine"
cp "$work/machine" "$out/latest.machine"

bench/compare-report.sh "$raw" "$out/latest.machine" "$out/latest.md" "$out/latest.png" || note "writing the report failed"
[ -s "$search_md" ] && { echo; cat "$search_md"; } >> "$out/latest.md"
note "table: $out/latest.md; plot: $out/latest.png; raw: $raw"
if [ $failures -gt 0 ]; then
  note "$failures QUILLFEN run(s) failed or did not restore their input"
  exit 1
fi
exit 0
