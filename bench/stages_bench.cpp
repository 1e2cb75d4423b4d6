/*
 * stages_bench.cpp - where one block's compression time goes: LZP, the BWT
 * forward and the coder, each timed on its own, at 1, 4 and all threads.
 *
 *   build/bench/stages_bench text.dict [BLOCK_MB [THREADS ...]]
 *
 * Data: any real file, for instance dict-gcide (zcat
 * /usr/share/dictd/gcide.dict.dz > text.dict, or bench/corpus.sh). Takes the
 * first BLOCK_MB megabytes (default 12, the tool's block size) and runs the
 * stages the way a block of the tool's defaults goes through them (-H16
 * -M128, -m3; the team LZP encoder and the parallel sorter and coder where
 * there is more than one thread), five passes. The first pass finds its work
 * areas fresh from the system, as a block of a one-file run does (page
 * faults and the kernel's zeroing included; give one THREADS value for a
 * clean figure, since a later count inherits what the threads kept from the
 * earlier ones); the later passes reuse what the threads keep, so the best
 * of them is the stages' own speed. The stages run at the top level here, as
 * a single block does in the tool, so the first pass's sum is the tool's
 * single-block time less reading, writing and the header. With several
 * blocks in flight the tool splits the threads among them: the 4-thread row
 * is about what each of four blocks gets, and four copies run at once with
 * THREADS 4 show what the machine leaves each of them when all its cores are
 * busy.
 */
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bwt/bwt.h"
#include "libvlx/vlx.h"
#include "lzp/lzp.h"
#include "qlfc/qlfc.h"

namespace {

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [BLOCK_MB]\n", argv[0]);
        return 1;
    }
    const long block_mb = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 12;
    if (block_mb < 1 || block_mb > 1024) {
        std::fprintf(stderr, "%s: BLOCK_MB must be 1 to 1024\n", argv[0]);
        return 1;
    }
    std::vector<uint8_t> input(size_t(block_mb) << 20);
    FILE *f = std::fopen(argv[1], "rb");
    if (!f) {
        std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
        return 1;
    }
    input.resize(std::fread(input.data(), 1, input.size(), f));
    std::fclose(f);
    const int32_t n = int32_t(input.size());
    if (n < 1024) {
        std::fprintf(stderr, "%s: %s is too small\n", argv[0], argv[1]);
        return 1;
    }

    std::vector<uint8_t> lzp(size_t(n) + 64), sorted(size_t(n) + 64), coded(size_t(n) + QLFC_OUTPUT_SLACK);
    const int all = omp_get_max_threads();
    std::printf("%d bytes of %s; ms, first pass and best of 5 per stage\n", n, argv[1]);
    std::printf("threads pass       lzp     sort    coder      sum  (lzp out, coded, sub-blocks)\n");
    std::vector<int> counts;
    for (int i = 3; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts = {1, 4, all};
    int last = 0;
    for (const int wanted : counts) {
        const int threads = std::min(wanted, all);
        if (argc <= 3 && threads <= last) continue;
        last = threads;
        omp_set_num_threads(threads);
        const bool team = threads > 1;
        const int32_t features = team ? FEATURE_MULTITHREADING : 0;
        double first[3] = {0, 0, 0}, best[3] = {1e30, 1e30, 1e30};
        int32_t m = 0, e = 0;
        for (int pass = 0; pass < 5; ++pass) {
            const double t0 = now_ms();
            m = team ? vlx_lzp_forward_team(input.data(), lzp.data(), n, 16, 128)
                     : vlx_lzp_forward(input.data(), lzp.data(), n, 16, 128);
            const double t1 = now_ms();
            if (m < 0) {
                /* LZP did not pay: the block is sorted as read. */
                std::memcpy(lzp.data(), input.data(), size_t(n));
                m = n;
            }
            std::memcpy(sorted.data(), lzp.data(), size_t(m));
            const double t2 = now_ms();
            uint8_t k = 0;
            int32_t indexes[256];
            const int32_t primary = vlx_bwt_forward(sorted.data(), sorted.data(), m, &k, indexes, team ? 1 : 0);
            const double t3 = now_ms();
            e = vlx_qlfc_compress(sorted.data(), coded.data(), m, features);
            const double t4 = now_ms();
            if (primary < 0 || e < 0) {
                std::fprintf(stderr, "%s: a stage failed (%d, %d)\n", argv[0], primary, e);
                return 1;
            }
            const double stage[3] = {t1 - t0, t3 - t2, t4 - t3};
            for (int k = 0; k < 3; ++k) {
                if (pass == 0) first[k] = stage[k];
                best[k] = std::min(best[k], stage[k]);
            }
        }
        for (const double *row : {first, best})
            std::printf("%7d %-5s %8.1f %8.1f %8.1f %8.1f  (%d, %d, %d)\n", threads, row == first ? "first" : "best",
                        row[0], row[1], row[2], row[0] + row[1] + row[2], m, e, coded[0]);
    }
    return 0;
}
