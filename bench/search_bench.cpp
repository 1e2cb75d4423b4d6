/*
 * search_bench.cpp - throughput of the search mode's scanners on real text.
 *
 * Usage: search_bench <text file> [megabytes]
 * The text is read into memory and repeated up to the given size (default
 * 48 MB) when it is shorter.  Real English text comes from Debian's
 * dict-gcide: gunzip -c /usr/share/dictd/gcide.dict.dz > gcide.txt
 *
 * Prints, best of five runs each: Lodestar in GB/s for exact patterns, and
 * the line search in MB/s for wildcard patterns (nothing logged), each on
 * the calling thread alone (one chunk) and as the public call runs it (in
 * chunks on a team of the default size, OMP_NUM_THREADS).
 */
#include "search/matchers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

template <class Scan>
double bestSeconds(Scan scan, uint64_t *result)
{
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        const double t0 = now();
        *result = scan();
        const double t = now() - t0;
        if (t < best) best = t;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <text file> [megabytes]\n", argv[0]);
        return 1;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> text;
    uint8_t chunk[1 << 16];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, f)) > 0;) text.insert(text.end(), chunk, chunk + got);
    fclose(f);
    if (text.empty()) {
        fprintf(stderr, "%s is empty\n", argv[1]);
        return 1;
    }
    const size_t want = size_t(argc > 2 ? atol(argv[2]) : 48) << 20;
    const size_t original = text.size();
    while (text.size() < want) text.insert(text.end(), text.begin(), text.begin() + long(std::min(original, want - text.size())));
    const int64_t n = int64_t(text.size());
    printf("data: %s, %zu bytes (%.1f MB in memory)\n", argv[1], original, double(n) / 1e6);

    const char *exact[] = {"Quillfen", "zyzzyvas", "the", "e"};
    printf("%-15s %-12s %9s %12s %12s\n", "", "pattern", "hits", "one thread", "team");
    for (const char *p : exact) {
        uint64_t hits = 0;
        const uint8_t *pattern = reinterpret_cast<const uint8_t *>(p);
        const int32_t len = int32_t(strlen(p));
        const double serial = bestSeconds([&] { return LodestarChunked(pattern, len, text.data(), n, 1); }, &hits);
        const double team = bestSeconds([&] { return Lodestar(pattern, len, text.data(), n); }, &hits);
        printf("Lodestar        %-12s %9llu %7.2f GB/s %7.2f GB/s\n", p, static_cast<unsigned long long>(hits), double(n) / serial / 1e9,
               double(n) / team / 1e9);
    }

    const char *wild[] = {"*word*", "*zyzzyva*", "*the*", "*e*", "$$$$*", "*", "*a*b*c*d*"};
    for (const char *p : wild) {
        uint64_t hits = 0;
        const uint8_t *pattern = reinterpret_cast<const uint8_t *>(p);
        const int32_t len = int32_t(strlen(p));
        const double serial =
            bestSeconds([&] { return TrawlnetSearchChunked(pattern, len, text.data(), n, nullptr, 1); }, &hits);
        const double team = bestSeconds([&] { return TrawlnetSearch(pattern, len, text.data(), n, nullptr); }, &hits);
        printf("TrawlnetSearch  %-12s %9llu %7.0f MB/s %7.0f MB/s\n", p, static_cast<unsigned long long>(hits), double(n) / serial / 1e6,
               double(n) / team / 1e6);
    }
    return 0;
}
