/*
 * bwt_bench.cpp - throughput of the BWT forward against libdivsufsort alone,
 * and of the inverse serially (sampled chunks side by side, and one chain
 * without them) and in parallel at several thread counts.  The suffix sort itself is timed
 * against libdivsufsort at several team sizes, alternating the two, and the
 * median of the pair ratios is printed.
 *
 * Usage: bwt_bench FILE [MIB] [lzp|worst]   (the first MIB mebibytes of FILE,
 * default 12; with "lzp", after LZP at the tool's defaults, which is what a
 * block's sorter sees unless -p is given; with "worst", only the suffix sort
 * of repetitive blocks of the same size made from FILE, against the block)
 * Real English text: dict-gcide, gunzip -c /usr/share/dictd/gcide.dict.dz > gcide.txt
 * Each figure is the best of several runs; MB/s is 10^6 bytes per second.
 */
#include "bwt/bwt.h"
#include "bwt/bwt_internal.h"
#include "lzp/lzp.h"
#include "libvlx/vlx.h"

#include <divsufsort.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

/* The suffix sort at team sizes 1, 4 and all, each paired with
 * libdivsufsort in the same run: A B A B, the median of the B / A ratios. */
void suffix_sort_ratios(const uint8_t *text, int32_t n)
{
    const int max_threads = omp_get_max_threads();
    int32_t *sa = static_cast<int32_t *>(page_alloc((size_t(n) + 1) * sizeof(int32_t)));
    const int pairs = 5;
    for (int threads : {1, 4, max_threads}) {
        if (threads > max_threads) continue;
        omp_set_num_threads(threads);
        std::vector<double> ratios, lib, ours, forced;
        for (int r = 0; r < pairs; ++r) {
            double t0 = now();
            divsufsort(text, sa, n);
            lib.push_back(now() - t0);
            t0 = now();
            vlx_suffix_sort(text, sa, n, FEATURE_MULTITHREADING);
            ours.push_back(now() - t0);
            ratios.push_back(ours.back() / lib.back());
            t0 = now();
            const int32_t rc = vlx_suffix_sort_parallel(text, sa, n, threads, INT64_MAX / 4);
            forced.push_back(rc == 0 ? now() - t0 : -1);
        }
        for (auto *v : {&ratios, &lib, &ours, &forced}) std::sort(v->begin(), v->end());
        printf("sort      %2d thr  divsufsort %7.1f ms  chosen %7.1f ms  ratio %.3f (chosen / divsufsort, "
               "median of %d)  team sorter alone %7.1f ms\n",
               threads, lib[pairs / 2] * 1e3, ours[pairs / 2] * 1e3, ratios[pairs / 2], pairs,
               forced[pairs / 2] * 1e3);
    }
    omp_set_num_threads(max_threads);
    page_free(sa);
}

/* Repetitive blocks of n bytes: the sort's time on each, chosen path and
 * libdivsufsort, and both as a multiple of their time on the text itself. */
void worst_cases(const std::vector<uint8_t> &text)
{
    const size_t n = text.size();
    std::vector<std::pair<std::string, std::vector<uint8_t>>> blocks;
    blocks.push_back({"the text", text});
    blocks.push_back({"one byte", std::vector<uint8_t>(n, 'a')});
    for (const size_t period : {2, 3, 1000}) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = text[i % period];
        blocks.push_back({"period " + std::to_string(period), b});
    }
    std::string a = "a", b = "ab";
    while (b.size() < n) {
        std::string c = b + a;
        a = std::move(b);
        b = std::move(c);
    }
    blocks.push_back({"fibonacci word", std::vector<uint8_t>(b.begin(), b.begin() + long(n))});
    std::vector<uint8_t> fifty(n);
    for (size_t i = 0; i < n; ++i) fifty[i] = text[i % (n / 50)];
    blocks.push_back({"text 50 times", fifty});

    int32_t *sa = static_cast<int32_t *>(page_alloc((n + 1) * sizeof(int32_t)));
    double lib_text = 0, ours_text = 0;
    for (const auto &[name, block] : blocks) {
        std::vector<double> lib, ours;
        for (int r = 0; r < 3; ++r) {
            double t0 = now();
            divsufsort(block.data(), sa, int32_t(n));
            lib.push_back(now() - t0);
            t0 = now();
            vlx_suffix_sort(block.data(), sa, int32_t(n), FEATURE_MULTITHREADING);
            ours.push_back(now() - t0);
        }
        std::sort(lib.begin(), lib.end());
        std::sort(ours.begin(), ours.end());
        if (lib_text == 0) lib_text = lib[1], ours_text = ours[1];
        printf("worst     %-16s divsufsort %7.1f ms (%.2f x its text)  chosen %7.1f ms (%.2f x its text)\n",
               name.c_str(), lib[1] * 1e3, lib[1] / lib_text, ours[1] * 1e3, ours[1] / ours_text);
    }
    page_free(sa);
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
    if (argc > 3 && strcmp(argv[3], "worst") == 0) {
        worst_cases(data);
        return 0;
    }
    if (argc > 3 && strcmp(argv[3], "lzp") == 0) {
        std::vector<uint8_t> packed(data.size());
        const int32_t m = vlx_lzp_forward(data.data(), packed.data(), int32_t(data.size()), 16, 128);
        if (m > 0) {
            packed.resize(size_t(m));
            data.swap(packed);
        }
    }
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
    suffix_sort_ratios(data.data(), n);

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
