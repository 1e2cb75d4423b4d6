/*
 * filters_bench.cpp - time of each detector, of reordering and of reversal on
 * a 12 MiB block, beside the time and size of compressing that block.
 *
 *   filters_bench <text file> [<audio file>]
 *
 * Text: the GNU dictionary (Debian dict-gcide):
 *   gunzip -c /usr/share/dictd/gcide.dict.dz > gcide.txt
 * Audio: 16-bit speech from espeak-ng (Debian espeak-ng), for example
 *   head -c 3000000 gcide.txt | tail -c 40000 | tr -cd 'A-Za-z .,\n' > speech.txt
 *   espeak-ng -f speech.txt -w speech.wav
 * The first 12 MiB of each file make the block (a shorter file is repeated).
 * Every figure is the best of five runs.  The compressed sizes with and
 * without reordering show whether -r pays on the audio.
 */
#include "filters/detectors.h"
#include "libvlx/vlx.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr size_t kBlock = 12u << 20;

std::vector<uint8_t> load_block(const char *path)
{
    std::vector<uint8_t> file;
    if (FILE *f = fopen(path, "rb")) {
        uint8_t chunk[1 << 16];
        size_t got;
        while (file.size() < kBlock && (got = fread(chunk, 1, sizeof chunk, f)) > 0)
            file.insert(file.end(), chunk, chunk + got);
        fclose(f);
    }
    std::vector<uint8_t> block;
    if (file.empty()) return block;
    while (block.size() < kBlock)
        block.insert(block.end(), file.begin(), file.begin() + long(std::min(file.size(), kBlock - block.size())));
    return block;
}

/* Best of five, in milliseconds; setup runs untimed before each call. */
double best_ms(const std::function<void()> &setup, const std::function<void()> &work)
{
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        setup();
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

/* Size of the finished block; a block the codec cannot shrink is stored. */
int32_t block_size_of(int32_t result, int32_t n) { return result == CODEC_ERR_INCOMPRESSIBLE ? n + BLOCK_HEADER_SIZE : result; }

void bench(const char *name, const std::vector<uint8_t> &block)
{
    const int32_t n = int32_t(block.size());
    std::vector<uint8_t> work(block.size() + BLOCK_HEADER_SIZE);
    const auto reset = [&] { std::copy(block.begin(), block.end(), work.begin()); };
    const auto none = [] {};
    printf("%s: %d bytes, %d threads\n", name, n, omp_get_max_threads());

    int32_t *t0 = static_cast<int32_t *>(page_alloc(VLX_SEGMENT_TABLE_BYTES));
    int32_t *t1 = static_cast<int32_t *>(page_alloc(VLX_SEGMENT_TABLE_BYTES));
    std::vector<int32_t> segments(256);
    int32_t count = 0;
    const double seg1 = best_ms(none, [&] { count = vlx_find_segments(t0, t1, block.data(), n, segments.data(), 256, 0); });
    const double seg2 = best_ms(none, [&] {
        count = vlx_find_segments(t0, t1, block.data(), n, segments.data(), 256, FEATURE_MULTITHREADING);
    });
    page_free(t0);
    page_free(t1);
    printf("  segmentation      %8.1f ms serial, %8.1f ms two threads: %d segments\n", seg1, seg2, count);

    int32_t record = 0, direction = 0;
    const double rs = best_ms(none, [&] { record = vlx_guess_record_size(block.data(), n); });
    const double cd = best_ms(none, [&] { direction = vlx_guess_context_direction(block.data(), n); });
    printf("  record size       %8.1f ms: %d\n", rs, record);
    printf("  context direction %8.1f ms: %d\n", cd, direction);

    const int32_t r = record > 1 ? record : 2;
    for (const int32_t features : {0, FEATURE_MULTITHREADING}) {
        const double fwd = best_ms(reset, [&] { vlx_reorder_forward(work.data(), n, r, features); });
        const double rev = best_ms(reset, [&] { vlx_reorder_reverse(work.data(), n, r, features); });
        const double flip = best_ms(reset, [&] { vlx_reverse_block(work.data(), n, features); });
        printf("  %-17s reorder r=%d %6.1f ms, undo %6.1f ms, reverse %6.1f ms\n",
               features ? "multithreaded" : "single thread", r, fwd, rev, flip);
    }

    /* The codec's own time on the same block, for the detectors' share. */
    int32_t size = 0;
    const double codec = best_ms(reset, [&] {
        size = vlx_compress(work.data(), work.data(), n, 16, 128, SORTER_BWT, FEATURE_MULTITHREADING);
    });
    printf("  compression       %8.1f ms: %d bytes%s\n", codec, block_size_of(size, n),
           size == CODEC_ERR_INCOMPRESSIBLE ? " (stored)" : "");
    if (size == CODEC_ERR_INCOMPRESSIBLE)
        printf("  detector share    not measured: the codec stored the block\n");
    else
        printf("  detector share    segmentation %.1f%% (two threads), record size %.1f%%, direction %.1f%%\n",
               100 * seg2 / codec, 100 * rs / codec, 100 * cd / codec);
    if (record > 1) {
        reset();
        vlx_reorder_forward(work.data(), n, record, FEATURE_MULTITHREADING);
        const int32_t reordered = vlx_compress(work.data(), work.data(), n, 16, 128, SORTER_BWT, FEATURE_MULTITHREADING);
        printf("  with reordering   %d bytes, without %d bytes\n", block_size_of(reordered, n), block_size_of(size, n));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <text file> [<audio file>]\n", argv[0]);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::vector<uint8_t> block = load_block(argv[i]);
        if (block.empty()) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        bench(argv[i], block);
    }
    return 0;
}
