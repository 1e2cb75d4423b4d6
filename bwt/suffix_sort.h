/*
 * suffix_sort.h - what the files of the suffix sort share: the LMS positions
 * found 64 at a time, the team's cut of the text into chunks, the induce
 * scans' entry point and the sorts the dispatch picks from.  Internal to
 * bwt/.
 *
 * The sort is the two-stage scheme of induced sorting.  Call a position S
 * when its suffix is smaller than the next one and L otherwise (the
 * terminator after the block counts as S); an S position right after an L
 * one is a left-most S (LMS) position.  Only the LMS suffixes, about a third
 * of the positions on text, are sorted (by comparison in lms_sort.cpp, by
 * reduction in reduce.cpp); two linear scans (induce.cpp) then induce the
 * order of all others from them: an L suffix is placed from the suffix after
 * it, left to right; an S suffix right to left.
 */
#ifndef VLX_BWT_SUFFIX_SORT_H
#define VLX_BWT_SUFFIX_SORT_H

#include <omp.h>

#include <cstddef>
#include <cstdint>

namespace suffix_sort {

constexpr int32_t kPrefetchDistance = 24;
/* The most threads one sort asks for: more than any team it gets. */
constexpr int32_t kLargestTeam = 64;

/* Calls f(x) for every LMS position x in [a, b), right to left.  s_b is the
 * type of position b (true for S; the terminator at n is S).
 *
 * An LMS position comes about once in three bytes of text at no pattern a
 * branch predictor can learn, so the types go 64 positions at a time without
 * a branch a position: the bytes give the masks "smaller than the next" and
 * "equal to the next", and a position's type (smaller, or equal and the next
 * one S) is a carry that runs from high positions to low ones.  With the
 * highest position in the lowest bit that is a binary addition's carry, so
 * one 65-bit addition types 64 positions; only the LMS positions found then
 * cost a branch each. */
template <class F>
inline void for_each_lms(const uint8_t *t, int32_t n, int32_t a, int32_t b, bool s_b, F &&f)
{
    if (a >= b) return;
    bool s_next = s_b;
    uint32_t c_next = b < n ? t[b] : 0;
    const int32_t lo = a > 0 ? a - 1 : 0;
    const auto step = [&](int32_t x) {
        const uint32_t c = t[x];
        const bool s = x + 1 < n && (c < c_next || (c == c_next && s_next));
        if (!s && s_next && x + 1 < b && x + 1 >= a) f(x + 1);
        s_next = s;
        c_next = c;
    };
    int32_t x = b - 1;
    step(x--);
    /* Words of positions w .. w + 63 (bit k: position w + 63 - k), all below
     * n - 1 and b - 1, so every byte has a next one and every LMS position
     * w + 1 .. w + 64 lies in [a, b). */
    for (; x - 63 >= lo; x -= 64) {
        const int32_t w = x - 63;
        uint64_t lt = 0, eq = 0;
        for (int k = 0; k < 64; ++k) {
            const uint32_t c = t[x - k], c1 = t[x - k + 1];
            lt |= uint64_t(c < c1) << k;
            eq |= uint64_t(c == c1) << k;
        }
        /* Generate lt, propagate eq, carry in: the type of position w + 64.
         * The carry into bit k + 1 is the type of position w + 63 - k. */
        const uint64_t in = s_next ? 1 : 0, either = lt | eq;
        const uint64_t part = either + lt, sum = part + in;
        const uint64_t out = uint64_t(part < lt) | uint64_t(sum < part);
        const uint64_t types = ((sum ^ either ^ lt) >> 1) | (out << 63);
        /* Bit k: position w + 64 - k is S and the one before it L. */
        uint64_t lms = ((types << 1) | in) & ~types;
        while (lms) {
            f(w + 64 - __builtin_ctzll(lms));
            lms &= lms - 1;
        }
        s_next = (types >> 63) != 0;
        c_next = t[w];
    }
    for (; x >= lo; --x) step(x);
}

/* The type of position a found without scanning the whole chunk: the first
 * position at or after a whose byte differs from the next decides it.
 * Returns 1 (S), 0 (L), or -1 when every byte of [a, b) equals t[b]. */
inline int chunk_start_type(const uint8_t *t, int32_t n, int32_t a, int32_t b)
{
    for (int32_t x = a; x < b; ++x) {
        if (x + 1 == n) return 0;
        if (t[x] != t[x + 1]) return t[x] < t[x + 1] ? 1 : 0;
    }
    return -1;
}

/* Inside a parallel region: this thread's chunk [a, b) of the text and
 * whether position b is S.  start_type has room for a type per thread and
 * one more; every thread of the team must call it. */
struct TextChunk {
    int32_t a, b;
    bool s_b;
};

inline TextChunk text_chunk(const uint8_t *t, int32_t n, int8_t *start_type)
{
    const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
    const int32_t a = int32_t(int64_t(n) * id / nt), b = int32_t(int64_t(n) * (id + 1) / nt);
    start_type[id] = int8_t(chunk_start_type(t, n, a, b));
#pragma omp barrier
#pragma omp single
    {
        /* Right to left: a chunk of one repeated byte takes the type of the
         * next chunk's start. */
        int8_t next = 1;
        for (int32_t k = nt - 1; k >= 0; --k) {
            if (start_type[k] < 0) start_type[k] = next;
            next = start_type[k];
        }
        start_type[nt] = 1;
    }
    return {a, b, start_type[id + 1] != 0};
}

/* Suffixes a team's induce scan classifies at a time. */
constexpr int32_t kInduceBlock = 1 << 18;
/* Room the induce scans take, in 32-bit words. */
constexpr size_t kInduceWords = size_t(kInduceBlock) * 3 / 2 + size_t(kLargestTeam) * 256 + 1;

/* What the right scan leaves in the entries: the plain positions, or the
 * LMS suffixes marked, or every entry with its preceding byte. */
enum Leave { kPlain, kMarkLms, kWithBytes };

/* Places the sorted LMS suffixes of sa[0..m) at the tails of their buckets
 * and induces the order of all the others.  counts holds the byte counts of
 * the text, lms_counts those of the LMS suffixes by first byte; room has
 * kInduceWords words for the scans' buffers.  The entries end as `leave`
 * says (see scanned). */
void induce(const uint8_t *t, int32_t *sa, int32_t n, int32_t m, const int32_t *counts,
            const int32_t *lms_counts, int32_t team, int32_t *room, Leave leave = kPlain);

/* vlx_suffix_sort_parallel, its entries left as `leave` says. */
int32_t sort_parallel(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads, int64_t work_limit, Leave leave);

/* The team's sorts of text[0..n): the comparison sort unless the block lies
 * in long repeats, the reduction where that does not pay or gives up.  On one
 * thread such blocks are left to the library, which sorts them faster there
 * (the reduction's doubling reads a rank at random per suffix and round).
 * With `bytes`, the comparison sort of a block below 2^24 bytes leaves every
 * entry with its preceding byte (see scanned), and *bytes tells whether it
 * did.  0, 1 when neither sorted the block, or a negative result code. */
int32_t sort_on_team(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads, bool *bytes = nullptr);

/* libdivsufsort on the calling thread: 0, CODEC_ERR_MEMORY or
 * CODEC_ERR_PARAMETER. */
int32_t sort_with_library(const uint8_t *text, int32_t *sa, int32_t n);

} // namespace suffix_sort

#endif
