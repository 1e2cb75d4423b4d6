/*
 * repetitive.cpp - the suffix sort's cheap test for blocks that lie mostly in
 * long repeats, which the dispatch then sends past the comparison stage.
 *
 * Half of 1024 evenly spaced 256-byte windows occurring again in the block
 * is the mark.  The test is one pass of the team over the block, two loads
 * and a bitmap probe a position, and it stops as soon as one thread has
 * seen enough repeats; text after LZP and a tar without it repeat few
 * windows or none, the blocks that defeat the comparison sort nearly all.
 */
#include "bwt/bwt_internal.h"
#include "libvlx/bytes.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

/* The repetitiveness test: windows of this many bytes at this many
 * positions. */
constexpr int32_t kRepeatWindow = 256;
constexpr int32_t kRepeatSamples = 1024;

} // namespace

extern "C" int32_t vlx_suffix_sort_is_repetitive(const uint8_t *text, int32_t n, int32_t threads)
{
    /* Samples: the kRepeatWindow bytes at kRepeatSamples evenly spaced
     * positions, as fingerprints in an open-addressed table, and their first
     * and last 8 bytes in a bitmap of 32 KiB.  Every position of the block is tested against
     * the bitmap (two loads and two multiplies); only a hit fingerprints the
     * window and looks it up.  A collision can only change the path taken,
     * never the result. */
    if (n < 2 * kRepeatWindow) return 0;
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    constexpr int32_t kSlots = 4 * kRepeatSamples;
    constexpr int32_t kFilterBits = 1 << 18;
    /* The filter key: the first and the last 8 bytes of the window (markup
     * and common phrases make the first bytes alone match often in text). */
    const auto filter_at = [&](int32_t p) {
        const uint64_t x = vlx::load_word64(text + p), y = vlx::load_word64(text + p + kRepeatWindow - 8);
        return uint32_t((((x * kMul) ^ y) * kMul) >> 46);
    };
    const auto hash_at = [&](int32_t p) {
        uint64_t h = 0;
        for (int32_t k = 0; k < kRepeatWindow; k += 8) {
            h = (h ^ vlx::load_word64(text + p + k)) * kMul;
            h ^= h >> 29;
        }
        return h | 1; /* never 0: 0 marks a free slot */
    };
    const auto slot_of = [&](const uint64_t *table, uint64_t h) {
        uint32_t s = uint32_t(h >> 52) & (kSlots - 1);
        while (table[s] != 0 && table[s] != h) s = (s + 1) & (kSlots - 1);
        return s;
    };
    const int32_t last = n - kRepeatWindow; /* the last window start */
    uint64_t table[kSlots] = {};
    int32_t weight[kSlots] = {}; /* samples with this fingerprint */
    uint64_t filter[kFilterBits / 64] = {};
    for (int32_t i = 0; i < kRepeatSamples; ++i) {
        const int32_t p = int32_t(int64_t(last) * i / kRepeatSamples);
        const uint64_t h = hash_at(p);
        const uint32_t s = slot_of(table, h);
        table[s] = h;
        ++weight[s];
        const uint32_t f = filter_at(p);
        filter[f >> 6] |= uint64_t(1) << (f & 63);
    }
    /* A fingerprint shared by several samples is repeated already. */
    int32_t known = 0;
    for (int32_t s = 0; s < kSlots; ++s) known += weight[s] > 1 ? weight[s] : 0;
    const int32_t needed = kRepeatSamples / 2;
    if (known >= needed) return 1;

    int32_t seen[kSlots] = {};
    std::atomic<bool> proved{false};
    /* The call's own lock for joining the counts: a named critical section
     * would be one lock for every block of the process at once. */
    std::mutex joining;
#pragma omp parallel num_threads(std::max(1, threads))
    {
        const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
        const int32_t a = int32_t(int64_t(last + 1) * id / nt), b = int32_t(int64_t(last + 1) * (id + 1) / nt);
        /* Counted per thread, so that a block made of one window does not
         * make the team fight over one counter.  A thread that alone sees
         * enough samples twice has proved the answer and stops the team:
         * the full count could only be larger. */
        int32_t hits[kSlots] = {};
        int32_t twice = known;
        for (int32_t p = a; p < b && !proved.load(std::memory_order_relaxed);) {
            const int32_t stop = std::min(b, p + 4096);
            for (; p < stop; ++p) {
                const uint32_t f = filter_at(p);
                if (!((filter[f >> 6] >> (f & 63)) & 1)) continue;
                const uint32_t s = slot_of(table, hash_at(p));
                if (table[s] == 0 || ++hits[s] != 2 || weight[s] > 1) continue;
                twice += weight[s];
            }
            if (twice >= needed) proved.store(true, std::memory_order_relaxed);
        }
        const std::lock_guard<std::mutex> hold(joining);
        for (int32_t s = 0; s < kSlots; ++s) seen[s] += hits[s];
    }
    if (proved.load()) return 1;
    int32_t repeated = known;
    for (int32_t s = 0; s < kSlots; ++s) repeated += weight[s] == 1 && seen[s] > 1 ? 1 : 0;
    return repeated >= needed ? 1 : 0;
}
