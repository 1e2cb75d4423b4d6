#!/bin/bash
# fuzz.sh - builds the libFuzzer targets (fuzz/), makes their seed corpora,
# runs them, and keeps what they find as regression inputs.
#
#   scripts/fuzz.sh build            configure and build build-fuzz/ with clang
#   scripts/fuzz.sh seeds            rewrite fuzz/corpus/ from real archives
#   scripts/fuzz.sh run SECONDS [JOBS] [TARGET...]
#                                    run each target (all by default) for
#                                    SECONDS, JOBS of them at once (default 8,
#                                    one core each); new crashes, leaks and
#                                    timeouts are copied to fuzz/regressions/
#
# Inputs the fuzzers add while running go to a work corpus under
# build-fuzz/work/<target>/ (seeded from fuzz/corpus/), so the committed
# corpus stays small.  Each run's log is build-fuzz/logs/<target>.log; the
# last "#N ... exec/s" line of it gives the executions.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
targets_all="decompress archive roundtrip qlfc bwt st lzp reorder lodestar trawlnet"

# Largest input per target: stage inputs run long, the scanners short.
max_len() {
    case $1 in
        roundtrip) echo 32768 ;;
        lodestar|trawlnet) echo 8192 ;;
        *) echo 65536 ;;
    esac
}

build() {
    cmake -S "$root" -B "$build" -DVLX_BUILD_FUZZ=ON -DVLX_BUILD_TESTS=OFF -DVLX_BUILD_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j8
}

seeds() {
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    tool=$build/quillfen
    # Real data: the project's text and sources, an executable, 16-bit
    # samples (records), and noise (stored blocks).
    cat "$root"/README.md "$root"/vlx/*.cpp | head -c 24000 > "$tmp/text"
    cat "$root"/libvlx/*.cpp "$root"/lzp/*.cpp | head -c 6000 > "$tmp/small"
    head -c 20000 "$(command -v cmake)" > "$tmp/binary"
    python3 -c "
import math, struct, sys
sys.stdout.buffer.write(b''.join(struct.pack('<hh', int(8000*math.sin(i/9)), int(5000*math.cos(i/13))) for i in range(6000)))" > "$tmp/records"
    head -c 3000 /dev/urandom > "$tmp/noise"
    # Large blocks: 1.5 MiB of repeated text gives two -b1 blocks whose
    # sorted forms run long, and 80 KiB reaches the sampled BWT indexes.
    for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30; do
        cat "$tmp/text" "$tmp/small"; printf 'round %s\n' "$i"
    done | head -c 1600000 > "$tmp/large"
    head -c 81920 "$tmp/large" > "$tmp/mid"

    archives=""
    n=0
    add() { # add FILE SWITCHES...
        file=$1; shift
        n=$((n + 1))
        out=$tmp/a$n-$(basename "$file")$(echo "$*" | tr -d ' -').vlx
        "$tool" e "$file" "$out" "$@" >/dev/null
        archives="$archives archive:$out"
    }
    for m in 0 1 2 3; do add "$tmp/text" -m$m; add "$tmp/small" -m$m -f; done
    add "$tmp/text" -p; add "$tmp/text" -H10 -M4; add "$tmp/text" -H22 -M32 -f
    add "$tmp/records" -r; add "$tmp/records" -r -m0; add "$tmp/binary" -cp; add "$tmp/binary" -ca -m2
    add "$tmp/text" -s; add "$tmp/noise"; add "$tmp/large" -b1; add "$tmp/large" -b1 -m1 -T
    add "$tmp/mid" -m3 -t
    rm -rf "$root/fuzz/corpus"
    OMP_NUM_THREADS=4 "$build/fuzz/make_seeds" "$root/fuzz/corpus" $archives \
        data:"$tmp/text" data:"$tmp/small" data:"$tmp/binary" data:"$tmp/records" data:"$tmp/noise" data:"$tmp/mid"
    du -sh "$root/fuzz/corpus"
}

run() {
    seconds=$1; shift
    jobs=8
    if [ $# -gt 0 ]; then jobs=$1; shift; fi
    targets=${*:-$targets_all}
    mkdir -p "$build/logs" "$build/work" "$build/crashes"
    running=0
    for t in $targets; do
        mkdir -p "$build/work/$t" "$build/crashes/$t" "$root/fuzz/regressions/$t"
        (
            cd "$build/crashes/$t"
            OMP_NUM_THREADS=2 KMP_BLOCKTIME=0 "$build/fuzz/fuzz_$t" "$build/work/$t" "$root/fuzz/corpus/$t" \
                -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=3072 \
                -print_final_stats=1 -artifact_prefix="$build/crashes/$t/" > "$build/logs/$t.log" 2>&1 || true
            for f in "$build/crashes/$t"/crash-* "$build/crashes/$t"/leak-* "$build/crashes/$t"/timeout-* \
                     "$build/crashes/$t"/oom-*; do
                [ -f "$f" ] && cp -n "$f" "$root/fuzz/regressions/$t/"
            done
            echo "$t: $(grep -E '^stat::number_of_executed_units' "$build/logs/$t.log" | awk '{print $2}') executions"
        ) &
        running=$((running + 1))
        if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
    done
    wait
    ls "$root"/fuzz/regressions/*/ 2>/dev/null | sed -n '1,200p'
}

case ${1:-} in
    build) build ;;
    seeds) seeds ;;
    run) shift; run "$@" ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
esac
