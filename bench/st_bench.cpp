/*
 * st_bench.cpp - speed of the Sort Transform of order 3, 4 and 5 on one
 * block of real text.
 *
 *   st_bench <file> [megabytes]
 *
 * The file is read whole (a .dz or .gz file through gzip -dc), and its first
 * 12 MiB (or the given size) form the block; with dict-gcide installed:
 *   st_bench /usr/share/dictd/gcide.dict.dz
 * For each order it prints the serial forward, the two-thread forward and
 * its speed-up over the serial one, and the inverse, each the best of five
 * runs, and checks that the inverse gives the block back.
 */
#include "st/st.h"
#include "st/st_internal.h"
#include "libvlx/vlx.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> read_all(const std::string &path)
{
    const bool packed = path.size() > 3 && (path.compare(path.size() - 3, 3, ".dz") == 0 ||
                                            path.compare(path.size() - 3, 3, ".gz") == 0);
    FILE *f = packed ? popen(("gzip -dc '" + path + "'").c_str(), "r") : fopen(path.c_str(), "rb");
    std::vector<uint8_t> data;
    if (!f) return data;
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + got);
    if (packed) pclose(f);
    else fclose(f);
    return data;
}

struct Order {
    int k;
    int32_t (*forward)(uint8_t *, int32_t, int32_t);
    int32_t (*inverse)(uint8_t *, int32_t, int32_t);
};

/* Best of five runs of op on a fresh copy of input, in MB/s (10^6 bytes). */
template <typename Op>
double best_rate(const std::vector<uint8_t> &input, std::vector<uint8_t> &work, Op op)
{
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        memcpy(work.data(), input.data(), input.size());
        const auto t0 = Clock::now();
        op(work.data());
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
    }
    return double(input.size()) / best / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: st_bench <file> [megabytes]\n");
        return 1;
    }
    const size_t want = size_t(argc > 2 ? atoi(argv[2]) : 12) << 20;
    std::vector<uint8_t> block = read_all(argv[1]);
    if (block.size() < want) {
        fprintf(stderr, "%s: only %zu bytes, %zu needed\n", argv[1], block.size(), want);
        return 1;
    }
    block.resize(want);
    const int32_t n = int32_t(want);
    printf("block: %s, %d bytes\n", argv[1], n);
    printf("order  serial fwd MB/s  2-thread fwd MB/s  speed-up  inverse MB/s  round trip\n");

    const Order orders[] = {{3, vlx_st3_forward, vlx_st3_inverse},
                            {4, vlx_st4_forward, vlx_st4_inverse},
                            {5, vlx_st5_forward, vlx_st5_inverse}};
    std::vector<uint8_t> work(want + VLX_ST_WRAP);
    for (const Order &o : orders) {
        int32_t index = 0;
        const double serial = best_rate(block, work, [&](uint8_t *b) { index = o.forward(b, n, 0); });
        const double two = best_rate(block, work, [&](uint8_t *b) { index = o.forward(b, n, FEATURE_MULTITHREADING); });
        /* The transformed block is the inverse's input. */
        std::vector<uint8_t> transformed(work.begin(), work.begin() + n);
        int32_t result = 0;
        const double inv = best_rate(transformed, work, [&](uint8_t *b) { result = o.inverse(b, n, index); });
        const bool ok = result == CODEC_OK && memcmp(work.data(), block.data(), want) == 0;
        printf("  %d    %14.1f  %17.1f  %8.2f  %12.1f  %s\n", o.k, serial, two, two / serial, inv,
               ok ? "ok" : "FAILED");
    }
    return 0;
}
