/*
 * bwt.cpp - Burrows-Wheeler Transform, forward direction.
 *
 * vlx_suffix_sort orders the suffixes (on a team or through libdivsufsort,
 * suffix_sort.cpp and the files beside it); everything else is one pass over
 * that order.  The pass reads the suffix array front to back and writes each
 * row's preceding byte into the same array, viewed as bytes, behind the read
 * position, so the transform needs no second block-sized buffer and touches
 * the suffix array exactly once.  The same pass notes where the sampled
 * suffixes landed, which is what lets the inverse rebuild independent chunks
 * on several threads.  On a large block a team shares the pass out: its cost
 * is one scattered text read per byte, which one thread cannot hide.  The
 * team sorter can spare the pass those reads: its last scan reads every
 * suffix's preceding byte anyway and leaves it in the entry's top byte
 * (vlx_suffix_sort_bytes), and the pass then streams.
 *
 * Rows: row 0 is the empty suffix (the terminator), row r >= 1 the suffix
 * SA[r - 1].  The primary index is the row of suffix 0; the sampled index of
 * the suffix j * step is its row minus one.
 */
#include "bwt/bwt.h"
#include "bwt/bwt_internal.h"
#include "libvlx/pool.h"
#include "libvlx/team.h"
#include "libvlx/vlx.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kPrefetchDistance = 16;
/* Blocks from this size on derive their output on a team of up to
 * kDeriveTeam threads (smaller ones on the calling thread): the pass is bound
 * by the scattered text reads. */
constexpr int32_t kParallelDerive = 1 << 20;
constexpr int32_t kDeriveTeam = 16;

/* Turns the suffix array into the bytes before each row, on a team of
 * `threads` (one for small blocks): each thread turns its own range of the
 * suffix array into bytes packed at the front of that range (a write at byte
 * 4 a + (i - a) never passes entry i, which has been read), and once every
 * thread has read its text, copies them to the destination around the row of
 * suffix 0, which has no byte: U[0] is the last text byte, then the bytes of
 * the rows before it, then those after.  Returns the position of suffix 0 in
 * SA.  The same destination and indexes come out for any team.  kBytes: the
 * entries carry their bytes (vlx_suffix_sort_bytes). */
template <bool kSample, bool kBytes>
int32_t derive_output(const uint8_t *text, int32_t *sa, int32_t n, int32_t step, int32_t *indexes,
                      uint8_t *destination, uint8_t last, int32_t threads)
{
    const uint32_t mask = uint32_t(step) - 1;
    int32_t zero_at = -1;
#pragma omp parallel num_threads(threads)
    {
        const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
        const int32_t a = int32_t(int64_t(n) * id / nt), b = int32_t(int64_t(n) * (id + 1) / nt);
        uint8_t *const packed = reinterpret_cast<uint8_t *>(sa + a);
        for (int32_t i = a; i < b; ++i) {
            const uint32_t v = uint32_t(sa[i]);
            const int32_t s = int32_t(kBytes ? v & 0xFFFFFF : v);
            /* The text reads are the only scattered accesses of the pass;
             * entries that carry their byte need none. */
            if (!kBytes && i + kPrefetchDistance < b) __builtin_prefetch(text + sa[i + kPrefetchDistance]);
            if (s == 0) {
                zero_at = i; /* one thread, one entry */
                packed[i - a] = 0;
                continue;
            }
            packed[i - a] = kBytes ? uint8_t(v >> 24) : text[s - 1];
            if constexpr (kSample) {
                /* s <= n - 1, so s / step <= count: every slot written is in the table. */
                if ((uint32_t(s) & mask) == 0) indexes[uint32_t(s) / uint32_t(step) - 1] = i;
            }
        }
#pragma omp barrier
        /* Every text byte has been read: the destination may be the source. */
        const int32_t before = std::min(b, zero_at);
        if (a < before) memcpy(destination + a + 1, packed, size_t(before - a));
        const int32_t after = std::max(a, zero_at + 1);
        if (after < b) memcpy(destination + after, packed + (after - a), size_t(b - after));
        if (id == 0) destination[0] = last;
    }
    return zero_at;
}

} // namespace

extern "C" int32_t vlx_bwt_forward(const uint8_t *source, uint8_t *destination, int32_t n,
                                   uint8_t *index_count, int32_t *indexes, int32_t multithreading)
{
    if (!source || !destination || n < 0) return CODEC_ERR_PARAMETER;
    if (n <= 1) {
        if (n == 1) destination[0] = source[0];
        return n;
    }

    /* The team of the passes over the whole array around the sort. */
    const auto array_team = [&] {
        return multithreading && n >= kParallelDerive ? vlx_team_take(kDeriveTeam) : VlxTeam{1, 0};
    };
    /* The sorters take the array cleared.  A used one (a block's recycled
     * area, libvlx/pool.h) is cleared by a team when large. */
    const size_t sa_bytes = (size_t(n) + 1) * sizeof(int32_t);
    bool used = false;
    int32_t *const sa = static_cast<int32_t *>(vlx_pool_alloc_used(sa_bytes, &used));
    if (!sa) return CODEC_ERR_MEMORY;
    if (used) {
        const VlxTeam clear = array_team();
        constexpr size_t kSlice = size_t(1) << 20;
        const int64_t slices = int64_t((sa_bytes + kSlice - 1) / kSlice);
#pragma omp parallel for num_threads(clear.size) schedule(static) if (clear.size > 1)
        for (int64_t k = 0; k < slices; ++k)
            memset(reinterpret_cast<uint8_t *>(sa) + size_t(k) * kSlice, 0,
                   std::min(kSlice, sa_bytes - size_t(k) * kSlice));
        vlx_team_give(clear);
    }
    const int32_t sorted = vlx_suffix_sort_bytes(source, sa, n, multithreading);
    if (sorted < 0) {
        vlx_pool_free(sa);
        return sorted;
    }
    const bool bytes = sorted == 1;

    const bool sample = index_count && indexes;
    /* A block sorted for parallel work is also sampled for it. */
    const bool dense = multithreading && n >= VLX_BWT_DENSE_MIN;
    const int32_t step = dense ? vlx_bwt_dense_index_step(n) : vlx_bwt_index_step(n);
    if (sample) *index_count = uint8_t(dense ? vlx_bwt_dense_index_count(n) : vlx_bwt_index_count(n));
    const uint8_t last = source[n - 1];
    const VlxTeam team = array_team();
    const auto derive = bytes ? (sample ? derive_output<true, true> : derive_output<false, true>)
                              : (sample ? derive_output<true, false> : derive_output<false, false>);
    const int32_t zero_at = derive(source, sa, n, step, sample ? indexes : nullptr, destination, last, team.size);
    vlx_team_give(team);
    vlx_pool_free(sa);
    return zero_at + 1;
}
