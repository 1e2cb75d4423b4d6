/*
 * random_read_bench.cpp - what a small read at random costs through the
 * archive handle (libvlx/vlx_archive.h): each round opens the archive anew
 * (walking its entries), reads `length` bytes at a random offset, which
 * decodes the one or two blocks under it, and closes it; against that, one
 * restore of the whole archive through the reader, and the walk alone.
 * Medians of the rounds, wall clock, on the threads of OMP_NUM_THREADS.
 *
 *   random_read_bench ARCHIVE [ROUNDS, default 9] [LENGTH, default 100]
 */
#include "libvlx/vlx_archive.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s ARCHIVE [ROUNDS] [LENGTH]\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    const int rounds = argc > 2 ? atoi(argv[2]) : 9;
    const size_t length = argc > 3 ? size_t(atoll(argv[3])) : 100;
    vlx_archive *a = nullptr;
    int32_t r = vlx_archive_open_file(&a, nullptr, path);
    if (r != CODEC_OK) {
        fprintf(stderr, vlx_result_message(r), path);
        return 1;
    }
    const int64_t size = vlx_archive_data_size(a);
    const int32_t entries = vlx_archive_entry_count(a);
    int32_t largest = 0;
    for (int32_t i = 0; i < entries; ++i) {
        vlx_entry_info e;
        vlx_archive_entry(a, i, &e);
        largest = std::max(largest, e.data_size);
    }
    vlx_archive_free(a);

    std::mt19937_64 rng(39);
    std::vector<uint8_t> bytes(length);
    std::vector<double> walks, reads;
    for (int k = 0; k < rounds; ++k) {
        const int64_t offset = int64_t(rng() % uint64_t(std::max<int64_t>(1, size - int64_t(length))));
        double t = now();
        if (vlx_archive_open_file(&a, nullptr, path) != CODEC_OK) return 1;
        walks.push_back(now() - t);
        if (vlx_archive_pread(a, bytes.data(), length, offset) < 0) return 1;
        reads.push_back(now() - t);
        vlx_archive_free(a);
    }

    std::vector<double> wholes;
    std::vector<uint8_t> buffer(1 << 20);
    for (int k = 0; k < std::max(1, rounds / 3); ++k) {
        vlx_reader *reader = nullptr;
        const double t = now();
        if (vlx_reader_open_file(&reader, nullptr, path) != CODEC_OK) return 1;
        int64_t got;
        while ((got = vlx_reader_read(reader, buffer.data(), buffer.size())) > 0) {
        }
        vlx_reader_free(reader);
        if (got < 0) return 1;
        wholes.push_back(now() - t);
    }
    printf("%s: %lld bytes in %d entries (largest %d)\n", path, static_cast<long long>(size), int(entries),
           int(largest));
    printf("open (walk of the entries): %.2f ms\n", median(walks) * 1e3);
    printf("open + %zu bytes at a random offset: %.1f ms (median of %d)\n", length, median(reads) * 1e3, rounds);
    printf("whole archive through the reader: %.1f ms (median of %zu)\n", median(wholes) * 1e3, wholes.size());
    return 0;
}
