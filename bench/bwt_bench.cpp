/*
 * bwt_bench.cpp - throughput of the BWT forward against libdivsufsort alone,
 * and of the inverse serially (sampled chunks side by side, and one chain
 * without them) and in parallel at several thread counts.
 *
 * Usage: bwt_bench FILE [MIB]   (the first MIB mebibytes of FILE, default 12)
 * Real English text: dict-gcide, gunzip -c /usr/share/dictd/gcide.dict.dz > gcide.txt
 * Each figure is the best of several runs; MB/s is 10^6 bytes per second.
 */
#include "bwt/bwt.h"
#include "libvlx/vlx.h"

#include <divsufsort.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* Best time of `runs` calls of body(), with prepare() untimed before each. */
template <class Prepare, class Body>
double best_of(int runs, Prepare prepare, Body body)
{
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        prepare();
        const double t0 = now();
        body();
        best = std::min(best, now() - t0);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE [MIB]\n", argv[0]);
        return 2;
    }
    const long mib = argc > 2 ? atol(argv[2]) : 12;
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> data(size_t(mib) << 20);
    data.resize(fread(data.data(), 1, data.size(), f));
    fclose(f);
    const int32_t n = int32_t(data.size());
    const double mb = n / 1e6;
    printf("block: %d bytes of %s, up to %d threads\n", n, argv[1], omp_get_max_threads());

    std::vector<uint8_t> buf(data.size());
    const auto reset = [&] { memcpy(buf.data(), data.data(), data.size()); };
    const int runs = 3;

    /* The library alone, with the n + 1 entries that any caller must provide. */
    const double t_lib = best_of(runs, [] {}, [&] {
        int32_t *sa = static_cast<int32_t *>(page_alloc((size_t(n) + 1) * sizeof(int32_t)));
        divsufsort(data.data(), sa, n);
        page_free(sa);
    });
    uint8_t count = 0;
    int32_t indexes[256];
    int32_t primary = 0;
    const double t_fwd = best_of(runs, reset, [&] {
        primary = vlx_bwt_forward(buf.data(), buf.data(), n, &count, indexes, 0);
    });
    const double t_fwd_mt = best_of(runs, reset, [&] {
        primary = vlx_bwt_forward(buf.data(), buf.data(), n, &count, indexes, FEATURE_MULTITHREADING);
    });
    printf("forward   divsufsort alone  %8.1f ms %7.1f MB/s\n", t_lib * 1e3, mb / t_lib);
    printf("forward   1 thread          %8.1f ms %7.1f MB/s  %.3f x divsufsort\n", t_fwd * 1e3, mb / t_fwd,
           t_fwd / t_lib);
    printf("forward   multithreading    %8.1f ms %7.1f MB/s  %.3f x divsufsort\n", t_fwd_mt * 1e3,
           mb / t_fwd_mt, t_fwd_mt / t_lib);
    printf("          primary index %d, %d sampled indexes\n", primary, count);

    const std::vector<uint8_t> transformed = buf;
    const auto restore = [&] { memcpy(buf.data(), transformed.data(), transformed.size()); };
    int32_t rc = 0;
    const int inv_runs = 5;
    const double t_serial = best_of(inv_runs, restore, [&] {
        rc = vlx_bwt_inverse(buf.data(), n, primary, count, indexes, 0);
    });
    const bool ok = rc == 0 && buf == data;
    printf("inverse   serial            %8.1f ms %7.1f MB/s  %s\n", t_serial * 1e3, mb / t_serial,
           ok ? "ok" : "MISMATCH");
    /* Without sampled indexes the block is one chain of dependent loads. */
    const double t_chain = best_of(inv_runs, restore, [&] {
        rc = vlx_bwt_inverse(buf.data(), n, primary, 0, indexes, 0);
    });
    printf("inverse   one chain         %8.1f ms %7.1f MB/s  (no sampled indexes)  %s\n", t_chain * 1e3,
           mb / t_chain, rc == 0 && buf == data ? "ok" : "MISMATCH");
    const int max_threads = omp_get_max_threads();
    std::vector<int> team_sizes;
    for (int threads : {1, 2, 4, 8})
        if (threads < max_threads) team_sizes.push_back(threads);
    team_sizes.push_back(max_threads);
    for (int threads : team_sizes) {
        omp_set_num_threads(threads);
        const double t = best_of(inv_runs, restore, [&] {
            rc = vlx_bwt_inverse(buf.data(), n, primary, count, indexes, FEATURE_MULTITHREADING);
        });
        printf("inverse   parallel %2d thr    %8.1f ms %7.1f MB/s  %.2f x serial  %.2f x one chain  %s\n",
               threads, t * 1e3, mb / t, t_serial / t, t_chain / t, rc == 0 && buf == data ? "ok" : "MISMATCH");
    }
    omp_set_num_threads(max_threads);
    return 0;
}
