/*
 * suffix_sort.cpp - suffix array construction on a thread team, with
 * libdivsufsort for small blocks, for long repeats on one thread and as the
 * fallback.
 *
 * The sort is the two-stage scheme of induced sorting.  Call a position S when
 * its suffix is smaller than the next one and L otherwise (the terminator after
 * the block counts as S); an S position right after an L one is a left-most S
 * (LMS) position.  Only the LMS suffixes, about a third of the positions on
 * text, are sorted by comparison; two linear scans then induce the order of
 * all others from them (an L suffix is placed from the suffix after it, left to
 * right; an S suffix right to left).
 *
 * Why this algorithm: the comparison stage is where the time goes and it
 * splits into independent buckets (the first two bytes of each LMS suffix),
 * which the team sorts side by side: a multikey quicksort on four bytes a
 * step splits the large ones, and groups of up to 32K suffixes are sorted on
 * 8-byte keys cached in a per-thread buffer, one scattered text read per
 * suffix and round, by byte-wise radix passes from 256 entries up (the
 * comparison sort's unpredictable branches made it a quarter of the sort's
 * time; the passes took the sort of 12 MiB of dict-gcide to 0.89 of its time
 * at 15 threads and 0.87 at 4, median of alternated runs of
 * bench/stages_bench).  Classification and bucketing are chunked over the team.
 * The induce scans look sequential, but bucket by bucket they are not: all
 * that a scan reads in a bucket is known when it gets there except the run
 * of suffixes that the bucket induces into itself, which comes level by
 * level.  So the team classifies each part of a large bucket (one scattered
 * text read an entry) and writes its inductions side by side, every thread
 * at positions that prefix sums over the threads' counts give it (see
 * induce_scan).  The whole sort lives in the caller's
 * n-entry suffix array plus about 1.3 MiB per thread (bucket counters, the
 * key buffer and its twin for the radix passes) and a 1.6 MB buffer for the
 * scans, so the block and the array stay
 * within 5 n bytes plus a fixed amount per thread.  Prefix doubling needs an
 * inverse array (another 4 n) and was ruled out on memory.
 *
 * Measured with bench/bwt_bench on 12 MiB blocks (dict-gcide after LZP, and
 * the kernel tar as -p leaves it), alternating with libdivsufsort on a
 * machine shared with other jobs: on one thread the sorter alone took 0.8 to
 * 1.2 times the library's time at first (0.62 on the text and 0.79 on the tar
 * since the radix passes and the split scans, so it is the one-thread path
 * too, but for blocks in long repeats, below); on
 * 4 threads it took 0.30 to 0.38 of it and on 15 threads 0.27 to 0.37 while
 * one thread replayed the induce scans' writes that the team had read ahead
 * (the spread being the machine's load); with the scans split by bucket
 * (text: 0.24 -> 0.12 at 15 threads, the kernel tar 0.24 -> 0.16; on 4
 * threads both stay at 0.29 and 0.39).  Handing out the buckets of
 * 4096 LMS suffixes or more first, largest first, instead of in byte order
 * (where a few large ones started last and left the team waiting on four
 * threads for 40 ms) took 13 to 15 % off on 15 threads (3 to 5 % on 4 and 8).
 *
 * The comparison stage does work proportional to the lengths of the prefixes
 * the LMS suffixes share.  After LZP these are short, but long repeats (one
 * byte repeated is harmless: it has no LMS position; period 2, a text repeated
 * many times, a tar without LZP) make it grow without bound, so the sort keeps
 * count and gives up past a budget proportional to n.
 * Giving up depends on timing only through how far each thread got, never on
 * the result: the order is unique.  Spending the budget first cost about
 * 0.2 to 0.5 s on a 12 MiB block that lies in long repeats (a text repeated
 * 50 times, a Fibonacci word, a short period), so the dispatch first asks a
 * cheap test whether half of 1024 evenly spaced 256-byte windows occur again
 * in the block, and sends such blocks past the comparison stage.  The test is
 * one pass of the team over the block, two loads and a bitmap probe a
 * position (10 to 14 ms on 4 threads of the loaded machine, 2 to 3 % of the
 * sort of text), and stops as soon as one thread has seen enough repeats
 * (under 2 ms on those blocks).  On text after LZP and on the kernel tar
 * without it no window or 6 % of them repeat; on the repetitive blocks all
 * do.
 *
 * Such blocks, and those that exceed the budget, are reduced on a team of
 * several threads.  One thread leaves them to the library: on one thread it
 * takes 0.3 to 0.8 of the reduction's time on periods 3 and 1000 and the
 * text repeated 50 times, 1.9 on a Fibonacci word, and at most 2.3 times
 * the comparison sort of the text itself.  The reduction: the LMS
 * positions are induce-sorted by their LMS substrings only (the same induce
 * scans, from LMS positions in text order), equal substrings are named alike,
 * and the order of the LMS suffixes is that of the suffixes of the string of
 * names in text order, at most half the block's length (a third on text);
 * a second induce finishes from it.  The cost does not grow with the
 * repeats.  When the names fit a byte, the string of names is a block again
 * and goes through the same dispatch (a Fibonacci word is reduced again and
 * again, each string 0.38 of the last); otherwise (a repeated text has
 * thousands of names) it is sorted by prefix doubling on the team, with its
 * ranks in place of the names and the rest of the suffix array as key
 * buffers, so the reduction needs no more memory than the comparison sort.
 * Measured with bench/bwt_bench (worst: 12 MiB made from dict-gcide, time
 * over the sort of the text itself in the same run) at 15 threads, before
 * the reduction (one thread of libdivsufsort) and after: the Fibonacci word
 * 8.1 -> 2.0, period 1000 3.1 -> 1.9, the text repeated 50 times 6.3 -> 2.2;
 * at 4 threads 1.5, 1.6 and 2.5.  Since the scans split by bucket the text
 * sorts twice as fast and the same cases take 1.5 to 1.7, 1.9 to 2.1 and
 * 3.4 to 3.6 times its time (4 threads: 1.4, 1.6, 2.8), measured on a
 * loaded machine.  On a quiet one, with the radix passes and the doubling's
 * first counting sort on the team (17 of the 50-times text's 245 ms on one
 * thread before), they took 1.7 to 1.9, 1.9 to 2.3 and 2.6 to 3.3 (median
 * 2.9) times the text's 67 to 72 ms.  Of the 50-times
 * text's sort the 22 doubling rounds take about half: they read a
 * rank at random for every suffix whose copies
 * still agree, and most groups do not split until the step reaches the
 * distance between the copies.  The rounds share one team: inside the tool
 * the sort runs nested in a block's worker, where a team's threads are not
 * kept between regions, and starting them anew for every round took 0.7 s
 * of the doubling's wall time on that block (the tool's compression of it
 * with -p: 1.11 s with a team per round, 0.99 s with one).
 */
#include "bwt/bwt_internal.h"
#include "libvlx/pool.h"
#include "libvlx/team.h"
#include "libvlx/vlx.h"

#include <divsufsort.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kBuckets = 65536;
constexpr int32_t kEmpty = -1;
constexpr int32_t kInsertionLimit = 16;
constexpr int32_t kPrefetchDistance = 24;
/* Entries of the suffix array in a 4 KiB page. */
constexpr int32_t kPageEntries = 1024;
/* The most threads one sort asks for: more than any team it gets. */
constexpr int32_t kLargestTeam = 64;
/* Work is flushed to the shared count in steps of this many units. */
constexpr int64_t kWorkFlush = 1 << 16;

inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return __builtin_bswap32(w);
}

/* The four bytes of suffix position p (p <= n) as a sort key: the bytes in
 * the high part, missing bytes as zero, and the number of bytes present in
 * the low three bits, so that a suffix that ends inside the key sorts before
 * every longer one that agrees with it. */
inline uint64_t key4(const uint8_t *t, int32_t n, int32_t p)
{
    if (p + 4 <= n) return (uint64_t(load_be32(t + p)) << 3) | 4;
    uint32_t w = 0;
    const int32_t avail = n - p;
    for (int32_t k = 0; k < avail; ++k) w |= uint32_t(t[p + k]) << (24 - 8 * k);
    return (uint64_t(w) << 3) | uint32_t(avail);
}

/* Shared state of one call's comparison stage. */
struct Budget {
    std::atomic<int64_t> used{0};
    std::atomic<bool> exceeded{false};
    int64_t limit = 0;
};

/* Groups up to this size are sorted on cached keys (16 bytes an entry in a
 * per-thread buffer): one scattered text read per entry and 8 bytes of
 * depth, instead of one per quicksort level. */
constexpr int32_t kCachedSort = 1 << 15;
/* Cached groups this large are sorted by radix passes. */
constexpr int32_t kRadixSort = 256;
/* Buckets this large are handed out first, largest first. */
constexpr int32_t kLargeBucket = 1 << 12;
/* Pending groups of a cached sort are disjoint and longer than the
 * insertion limit, so this many always suffice. */
constexpr int32_t kCachedStack = kCachedSort / (kInsertionLimit + 1) + 1;

struct Cached {
    uint64_t key;   /* the next 8 bytes, missing ones as zero */
    uint32_t pos;
    uint32_t avail; /* bytes present, 8 when none is missing */
};

struct Pending {
    int32_t *a;
    int32_t len, d;
};

/* One thread's sorting context: the text, its share of the budget and its
 * buffers. */
struct Sorter {
    const uint8_t *t;
    int32_t n;
    Budget *budget;
    Cached *cache;
    Pending *stack;
    Cached *spare; /* kCachedSort entries for the radix passes */
    int64_t pending = 0;

    bool charge(int64_t units)
    {
        pending += units;
        if (pending >= kWorkFlush) {
            const int64_t total = budget->used.fetch_add(pending, std::memory_order_relaxed) + pending;
            pending = 0;
            if (total > budget->limit) budget->exceeded.store(true, std::memory_order_relaxed);
        }
        return !budget->exceeded.load(std::memory_order_relaxed);
    }

    /* Compares suffixes p and q known to agree on their first d bytes. */
    bool less(int32_t p, int32_t q, int32_t d)
    {
        const int32_t lp = n - p - d, lq = n - q - d;
        const int32_t len = std::min(lp, lq);
        const uint8_t *a = t + p + d, *b = t + q + d;
        int32_t k = 0;
        while (k + 8 <= len) {
            uint64_t x, y;
            memcpy(&x, a + k, 8);
            memcpy(&y, b + k, 8);
            if (x != y) {
                const int32_t at = k + (__builtin_ctzll(x ^ y) >> 3);
                charge(at / 8 + 1);
                return a[at] < b[at];
            }
            k += 8;
        }
        charge(k / 8 + 1);
        for (; k < len; ++k)
            if (a[k] != b[k]) return a[k] < b[k];
        return lp < lq;
    }

    void insertion(int32_t *a, int32_t len, int32_t d)
    {
        for (int32_t i = 1; i < len; ++i) {
            const int32_t v = a[i];
            int32_t j = i;
            while (j > 0 && less(v, a[j - 1], d)) {
                a[j] = a[j - 1];
                --j;
            }
            a[j] = v;
        }
    }

    Cached cached(int32_t p, int32_t d) const
    {
        const int32_t at = p + d;
        if (at + 8 <= n) {
            uint64_t w;
            memcpy(&w, t + at, 8);
            return {__builtin_bswap64(w), uint32_t(p), 8};
        }
        uint64_t w = 0;
        const int32_t avail = n - at;
        for (int32_t k = 0; k < avail; ++k) w |= uint64_t(t[at + k]) << (56 - 8 * k);
        return {w, uint32_t(p), uint32_t(avail)};
    }

    /* Orders cache[0 .. len) by key, then by the bytes present; returns
     * where the order is (cache or spare).  Entries that tie on both are one
     * group, sorted further by the caller, so their order is free.  Large
     * groups whose keys are all whole (every one but those within 8 bytes of
     * the text's end) go through byte-wise radix passes, least significant
     * byte first, skipping the bytes that all keys share: the comparison
     * sort's mispredicted branches cost more than the passes from a few
     * hundred entries on. */
    const Cached *sort_keys(int32_t len)
    {
        bool whole = len >= kRadixSort;
        uint32_t counts[8][256];
        if (whole) {
            memset(counts, 0, sizeof(counts));
            for (int32_t k = 0; k < len; ++k) {
                const uint64_t key = cache[k].key;
                whole = whole && cache[k].avail == 8;
                for (int b = 0; b < 8; ++b) ++counts[b][(key >> (8 * b)) & 0xFF];
            }
        }
        if (!whole) {
            std::sort(cache, cache + len, [](const Cached &x, const Cached &y) {
                return x.key != y.key ? x.key < y.key : x.avail < y.avail;
            });
            return cache;
        }
        Cached *from = cache, *to = spare;
        for (int b = 0; b < 8; ++b) {
            uint32_t *const c = counts[b];
            if (c[(from[0].key >> (8 * b)) & 0xFF] == uint32_t(len)) continue;
            uint32_t sum = 0;
            for (int v = 0; v < 256; ++v) {
                const uint32_t here = c[v];
                c[v] = sum;
                sum += here;
            }
            for (int32_t k = 0; k < len; ++k) to[c[(from[k].key >> (8 * b)) & 0xFF]++] = from[k];
            std::swap(from, to);
        }
        return from;
    }

    /* Sorts a group of at most kCachedSort suffixes that agree on their
     * first d bytes: 8 more bytes of each are read into the buffer, the
     * buffer is sorted, and every run of equal keys that did not reach the
     * end of its suffix is sorted the same way 8 bytes deeper. */
    void cached_sort(int32_t *a0, int32_t len0, int32_t d0)
    {
        if (len0 <= kInsertionLimit) {
            insertion(a0, len0, d0);
            return;
        }
        int32_t top = 0;
        stack[top++] = {a0, len0, d0};
        while (top > 0) {
            const Pending g = stack[--top];
            /* The reads and the sort of the buffer, n log n. */
            if (!charge(int64_t(g.len) * (32 - __builtin_clz(uint32_t(g.len))))) return;
            for (int32_t k = 0; k < g.len; ++k) {
                /* One scattered read a suffix: fetched ahead. */
                if (k + kPrefetchDistance < g.len) __builtin_prefetch(t + g.a[k + kPrefetchDistance] + g.d);
                cache[k] = cached(g.a[k], g.d);
            }
            const Cached *const sorted = sort_keys(g.len);
            for (int32_t k = 0; k < g.len; ++k) g.a[k] = int32_t(sorted[k].pos);
            for (int32_t k = 0; k < g.len;) {
                int32_t e = k + 1;
                while (e < g.len && sorted[e].key == sorted[k].key && sorted[e].avail == sorted[k].avail) ++e;
                /* A key with a missing byte ends its suffix: such a run is
                 * one suffix. */
                if (e - k > kInsertionLimit)
                    stack[top++] = {g.a + k, e - k, g.d + 8};
                else if (e - k > 1)
                    insertion(g.a + k, e - k, g.d + 8);
                k = e;
            }
        }
    }

    /* Multikey quicksort of suffixes that agree on their first d bytes, down
     * to groups that fit the cached sort.  The two smaller of the three parts
     * recurse and the largest is looped on, so the stack stays logarithmic. */
    void sort(int32_t *a, int32_t len, int32_t d)
    {
        while (len > kCachedSort) {
            /* A pass reads and moves every entry: weighed like a cached
             * sort round of a group of 16. */
            if (!charge(int64_t(len) * 4)) return;
            const uint64_t k0 = key4(t, n, a[0] + d), k1 = key4(t, n, a[len / 2] + d),
                           k2 = key4(t, n, a[len - 1] + d);
            const uint64_t pivot = std::max(std::min(k0, k1), std::min(std::max(k0, k1), k2));
            int32_t lt = 0, i = 0, gt = len;
            while (i < gt) {
                if (i + kPrefetchDistance < gt) __builtin_prefetch(t + a[i + kPrefetchDistance] + d);
                const uint64_t k = key4(t, n, a[i] + d);
                if (k < pivot)
                    std::swap(a[lt++], a[i++]);
                else if (k > pivot)
                    std::swap(a[i], a[--gt]);
                else
                    ++i;
            }
            /* A key with fewer than four bytes ends its suffix: the equal
             * part is that one suffix. */
            const bool eq_done = (pivot & 7) != 4;
            Pending parts[3] = {{a, lt, d}, {a + lt, eq_done ? 0 : gt - lt, d + 4}, {a + gt, len - gt, d}};
            std::sort(parts, parts + 3, [](const Pending &x, const Pending &y) { return x.len < y.len; });
            sort(parts[0].a, parts[0].len, parts[0].d);
            sort(parts[1].a, parts[1].len, parts[1].d);
            a = parts[2].a;
            len = parts[2].len;
            d = parts[2].d;
        }
        if (len > 1) cached_sort(a, len, d);
    }

    void flush() { budget->used.fetch_add(pending, std::memory_order_relaxed), pending = 0; }
};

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

/* The induce scans, bucket by bucket in scan order (first bytes up for the
 * left scan, down for the right one).  When the scan reaches bucket c, every
 * entry it will read there is known except the run of suffixes that c
 * induces into itself (cc... in either direction): the left scan finds the L
 * suffixes whose second byte is smaller (induced from lower buckets) and the
 * LMS suffixes at the tail; the right scan the S suffixes whose second byte
 * is larger and the L part.  So a large bucket is scanned in parts whose
 * entries are all filled: the known front, then the self-induced run level by
 * level (each level is what the one before it induced into c, and every level
 * lies wholly before the next in scan order), then the known back.  A part is
 * read and classified by the team, each thread counting what its share
 * induces into each bucket; prefix sums over the threads place every thread's
 * inductions in scan order, and the threads write them side by side.  Small
 * buckets, consecutive ones together, and short levels are scanned by one
 * thread the plain way, which gives the same order. */
constexpr int32_t kInduceBlock = 1 << 18;
/* Buckets of fewer entries are scanned by one thread. */
constexpr int32_t kParallelBucket = 1 << 15;
/* A self-induced level shorter than this ends its run on one thread. */
constexpr int32_t kParallelLevel = 1 << 12;
/* Rounds a barrier spins before it yields. */
constexpr int32_t kBarrierSpins = 16;
constexpr uint16_t kNoInduce = 256;
constexpr int32_t kNotRead = -1;
/* An S slot not yet written by the right-to-left scan; below every ~j. */
constexpr int32_t kVacant = INT32_MIN;

/* The suffix an entry holds, marked (~j) or not; an empty or vacant entry
 * gives some non-positive value. */
inline int32_t unmark(int32_t v) { return v < 0 && v != kVacant ? ~v : v; }

/* What entry value v means for the scan: the suffix j it holds (or kNotRead
 * when the slot is empty) and the byte of the bucket j - 1 is induced into
 * (kNoInduce when j - 1 is not of the scan's type).  The left scan sees L and
 * LMS suffixes, so j - 1 is L exactly when its byte is not smaller than
 * t[j]; the right scan sees L suffixes as ~j and S suffixes as j. */
template <bool kLeft>
inline void classify(const uint8_t *t, int32_t v, int32_t &j, uint16_t &c, uint32_t &before)
{
    if constexpr (kLeft) {
        if (v < 0) {
            j = kNotRead;
            return;
        }
        j = v;
        c = j > 0 && t[j - 1] >= t[j] ? t[j - 1] : kNoInduce;
    } else {
        if (v == kVacant) {
            j = kNotRead;
            return;
        }
        const bool is_l = v < 0;
        j = is_l ? ~v : v;
        before = j > 0 ? t[j - 1] : 0;
        c = j > 0 && (before < t[j] || (before == t[j] && !is_l)) ? uint16_t(before) : kNoInduce;
    }
}

/* What the right scan leaves in the entries: the plain positions, or the
 * LMS suffixes marked, or every entry with its preceding byte. */
enum Leave { kPlain, kMarkLms, kWithBytes };

/* Entry j with its preceding byte in bits 24 to 31; suffix 0 has none. */
inline int32_t with_byte(int32_t j, uint32_t before)
{
    return j > 0 ? int32_t(uint32_t(j) | (before << 24)) : j;
}

/* The form a scan leaves entry v (suffix j, inducing into c; `before` its
 * preceding byte) in: negated by the left scan, the mark of an L or LMS
 * suffix; plain after the right scan, except that a right scan asked to
 * mark the LMS suffixes leaves them negated (an S suffix, read as plain,
 * that induces nothing has an L suffix before it), so that they can be told
 * without reading the text, and one asked for the bytes puts the preceding
 * byte in bits 24 to 31 of every entry but suffix 0's (positions below
 * 2^24): the scan has read that byte anyway, and the BWT then needs no
 * scattered read of its own. */
template <bool kLeft, int kLeave>
inline int32_t scanned(int32_t v, int32_t j, uint16_t c, uint32_t before)
{
    if constexpr (kLeft)
        return ~j;
    else if constexpr (kLeave == kMarkLms)
        return v >= 0 && j > 0 && c == kNoInduce ? ~j : j;
    else if constexpr (kLeave == kWithBytes)
        return with_byte(j, before);
    else
        return j;
}

/* The plain scan of slot i. */
template <bool kLeft, int kLeave>
inline void induce_slot(const uint8_t *t, int32_t *sa, int32_t n, int32_t i, int32_t *next)
{
    const int32_t ahead = unmark(sa[kLeft ? std::min(i + kPrefetchDistance, n - 1) : std::max(i - kPrefetchDistance, 0)]);
    __builtin_prefetch(t + (ahead > 0 ? ahead - 1 : 0));
    int32_t j;
    uint16_t c = kNoInduce;
    uint32_t before = 0;
    const int32_t v = sa[i];
    classify<kLeft>(t, v, j, c, before);
    if (j == kNotRead) return;
    sa[i] = scanned<kLeft, kLeave>(v, j, c, before);
    if (c == kNoInduce) return;
    if constexpr (kLeft)
        sa[next[c]++] = j - 1;
    else
        sa[--next[c]] = j - 1;
}

/* The barrier of the scans' team, some thousand waits a sort.  A block's
 * sort runs nested in its worker, where every region starts threads of its
 * own: the runtime's barrier there slept and woke at each wait (the scans of
 * a 12 MiB block of text took 140 ms nested against 35 ms in a plain
 * program), and a barrier that only spins loses a scheduler slice whenever
 * two of the fresh threads share a core.  This one spins a few rounds and
 * then yields, which gives that core to the thread being waited for. */
struct SpinBarrier {
    std::atomic<int32_t> arrived{0};
    std::atomic<uint32_t> generation{0};
    int32_t size = 1;

    void wait()
    {
        const uint32_t now = generation.load(std::memory_order_acquire);
        if (arrived.fetch_add(1, std::memory_order_acq_rel) == size - 1) {
            arrived.store(0, std::memory_order_relaxed);
            generation.fetch_add(1, std::memory_order_release);
            return;
        }
        for (int32_t spins = 0; generation.load(std::memory_order_acquire) == now; ++spins) {
            if (spins >= kBarrierSpins)
                std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
            else
                __builtin_ia32_pause();
#endif
        }
    }
};

/* The shared state of the team's scans.  Every thread keeps its own copy of
 * the buckets' next positions: after a part each computes the same new ones
 * from the threads' counts; after a stretch that one thread scans alone, the
 * others copy its positions from `published` (two arrays, alternating, so
 * that the next stretch never writes the one a slow thread still reads). */
struct InduceTeam {
    int32_t *j;            /* a part's suffixes, kInduceBlock of them */
    uint16_t *c;           /* and the buckets they induce into */
    int32_t (*count)[256]; /* per thread: what its share induces into each bucket */
    int32_t published[2][256];
    SpinBarrier barrier;
};

/* The team's scan of the `len` filled entries from slot `first` on in scan
 * order, inducing into the positions next[] (this thread's copy).  Every
 * thread calls it with the same arguments and returns the same count: what
 * the part induced into bucket `own`.  Ends on a barrier. */
template <bool kLeft, int kLeave>
int32_t induce_part(const uint8_t *t, int32_t *sa, int32_t first, int32_t len, int32_t own, int32_t *next,
                    InduceTeam *team)
{
    const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
    int32_t *const count = team->count[id];
    int32_t self = 0;
    for (int32_t done = 0; done < len; done += kInduceBlock) {
        const int32_t block = std::min(kInduceBlock, len - done);
        const int32_t lo = int32_t(int64_t(block) * id / nt), hi = int32_t(int64_t(block) * (id + 1) / nt);
        const auto slot = [&](int32_t k) { return kLeft ? first + done + k : first - done - k; };
        std::fill(count, count + 256, 0);
        for (int32_t k = lo; k < hi; ++k) {
            if (k + kPrefetchDistance < hi) {
                const int32_t ahead = unmark(sa[slot(k + kPrefetchDistance)]);
                __builtin_prefetch(t + (ahead > 0 ? ahead - 1 : 0));
            }
            const int32_t i = slot(k);
            int32_t j;
            uint16_t c = kNoInduce;
            uint32_t before = 0;
            const int32_t v = sa[i];
            classify<kLeft>(t, v, j, c, before);
            sa[i] = scanned<kLeft, kLeave>(v, j, c, before);
            team->j[k] = j;
            team->c[k] = c;
            if (c != kNoInduce) ++count[c];
        }
        team->barrier.wait();
        /* This thread's inductions into bucket c follow those of the threads
         * before it; all of them move next[c] on. */
        int32_t at[256];
        for (int c = 0; c < 256; ++c) {
            int32_t before = 0, all = 0;
            for (int32_t q = 0; q < nt; ++q) {
                const int32_t k = team->count[q][c];
                before += q < id ? k : 0;
                all += k;
            }
            at[c] = kLeft ? next[c] + before : next[c] - before;
            next[c] += kLeft ? all : -all;
            if (c == own) self += all;
        }
        for (int32_t k = lo; k < hi; ++k) {
            const uint16_t c = team->c[k];
            if (c == kNoInduce) continue;
            if constexpr (kLeft)
                sa[at[c]++] = team->j[k] - 1;
            else
                sa[--at[c]] = team->j[k] - 1;
        }
        team->barrier.wait();
    }
    return self;
}

/* One scan over sa inside a parallel region, left to right (L suffixes into
 * bucket heads, each entry left negated as the mark of an L or LMS suffix)
 * or right to left (S suffixes into bucket tails, every entry left as its
 * plain position), from and into the positions in shared_next.  start and
 * end bound the byte buckets; the left scan's known back is the LMS tail of
 * lms_count[c] entries, the right scan's the L part ending at l_end[c]. */
template <bool kLeft, int kLeave>
void induce_scan(const uint8_t *t, int32_t *sa, int32_t n, int32_t *shared_next, const int32_t *start,
                 const int32_t *end, const int32_t *lms_count, const int32_t *l_end, InduceTeam *team)
{
    const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
    int32_t next[256];
    std::copy(shared_next, shared_next + 256, next);
    const auto plain = [&](int32_t lo, int32_t hi) {
        if constexpr (kLeft)
            for (int32_t i = lo; i < hi; ++i) induce_slot<true, kLeave>(t, sa, n, i, next);
        else
            for (int32_t i = hi - 1; i >= lo; --i) induce_slot<false, kLeave>(t, sa, n, i, next);
    };
    if (nt == 1) {
        plain(0, n);
        std::copy(next, next + 256, shared_next);
        return;
    }
    /* Work that thread 0 does alone; the others wait and take its positions. */
    int32_t stretches = 0;
    const auto alone = [&](auto &&work) {
        int32_t *const out = team->published[stretches++ & 1];
        if (id == 0) {
            work();
            std::copy(next, next + 256, out);
        }
        team->barrier.wait();
        if (id != 0) std::copy(out, out + 256, next);
    };
    /* Consecutive small buckets, scanned by one thread together. */
    int32_t small_lo = n, small_hi = 0;
    const auto flush_small = [&]() {
        if (small_lo < small_hi) alone([&] { plain(small_lo, small_hi); });
        small_lo = n, small_hi = 0;
    };
    for (int step = 0; step < 256; ++step) {
        const int c = kLeft ? step : 255 - step;
        if (end[c] - start[c] < kParallelBucket) {
            small_lo = std::min(small_lo, start[c]);
            small_hi = std::max(small_hi, end[c]);
            continue;
        }
        flush_small();
        /* The known front, then the levels that c induces into itself. */
        const int32_t front = kLeft ? next[c] - start[c] : end[c] - next[c];
        int32_t at = kLeft ? start[c] : end[c] - 1;
        int32_t level = induce_part<kLeft, kLeave>(t, sa, at, front, c, next, team);
        at += kLeft ? front : -front;
        while (level >= kParallelLevel) {
            const int32_t len = level;
            level = induce_part<kLeft, kLeave>(t, sa, at, len, c, next, team);
            at += kLeft ? len : -len;
        }
        if (level > 0) {
            alone([&] {
                if constexpr (kLeft)
                    for (int32_t i = at; i < next[c]; ++i) induce_slot<true, kLeave>(t, sa, n, i, next);
                else
                    for (int32_t i = at; i >= next[c]; --i) induce_slot<false, kLeave>(t, sa, n, i, next);
            });
        }
        /* The known back. */
        const int32_t back = kLeft ? lms_count[c] : l_end[c] - start[c];
        if (back < kParallelLevel)
            alone([&] { plain(kLeft ? end[c] - back : start[c], kLeft ? end[c] : l_end[c]); });
        else
            induce_part<kLeft, kLeave>(t, sa, kLeft ? end[c] - back : l_end[c] - 1, back, c, next, team);
    }
    flush_small();
    /* Every copy agrees by now. */
    if (id == 0) std::copy(next, next + 256, shared_next);
#pragma omp barrier
}

/* Room the induce scans take, in 32-bit words. */
constexpr size_t kInduceWords = size_t(kInduceBlock) * 3 / 2 + size_t(kLargestTeam) * 256 + 1;

/* Places the sorted LMS suffixes of sa[0..m) at the tails of their buckets
 * and induces the order of all the others.  counts holds the byte counts of
 * the text, lms_counts those of the LMS suffixes by first byte; room has
 * kInduceWords words for the scans' buffers.  The entries end as `leave`
 * says (see scanned). */
void induce(const uint8_t *t, int32_t *sa, int32_t n, int32_t m, const int32_t *counts,
            const int32_t *lms_counts, int32_t team, int32_t *room, Leave leave = kPlain)
{
    if (m == 0 && chunk_start_type(t, n, 0, n) == 0) {
        /* No S position but the terminator (without an LMS position the S
         * positions can only be a prefix, and position 0 is L): the bytes
         * never rise, and every suffix is smaller than the one before it. */
        for (int32_t i = 0; i < n; ++i) {
            const int32_t j = n - 1 - i;
            sa[i] = leave == kWithBytes && j > 0 ? with_byte(j, t[j - 1]) : j;
        }
        return;
    }
    int32_t start[256], head[256], end[256], tail[256], l_end[256];
    int32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        start[c] = head[c] = sum;
        sum += counts[c];
        end[c] = tail[c] = sum;
    }
    /* The sorted LMS suffixes are grouped by first byte; each group moves
     * right to the tail of its bucket, the highest first, so that no group
     * is overwritten before it has moved. */
    for (int c = 255, i = m; c >= 0; --c) {
        const int32_t k = lms_counts[c];
        const int32_t lo = i - k;
        memmove(sa + end[c] - k, sa + lo, size_t(k) * sizeof(int32_t));
        i = lo;
    }
    int32_t *const counters = room, *const suffixes = room + size_t(kLargestTeam) * 256;
    InduceTeam shared;
    shared.j = suffixes;
    shared.c = reinterpret_cast<uint16_t *>(suffixes + kInduceBlock);
    shared.count = reinterpret_cast<int32_t(*)[256]>(counters);

#pragma omp parallel num_threads(std::min(team, kLargestTeam))
    {
        /* Set before the first barrier of the scans: the fills end on one. */
#pragma omp single nowait
        shared.barrier.size = omp_get_num_threads();
#pragma omp for schedule(dynamic, 1)
        for (int c = 0; c < 256; ++c) std::fill(sa + start[c], sa + end[c] - lms_counts[c], kEmpty);
#pragma omp single
        /* Suffix n - 1 follows the terminator: the first L suffix of its
         * bucket. */
        sa[head[t[n - 1]]++] = n - 1;
        induce_scan<true, kPlain>(t, sa, n, head, start, end, lms_counts, nullptr, &shared);
#pragma omp single
        std::copy(head, head + 256, l_end);
#pragma omp for schedule(dynamic, 1)
        for (int c = 0; c < 256; ++c) std::fill(sa + l_end[c], sa + end[c], kVacant);
        if (leave == kMarkLms)
            induce_scan<false, kMarkLms>(t, sa, n, tail, start, end, lms_counts, l_end, &shared);
        else if (leave == kWithBytes)
            induce_scan<false, kWithBytes>(t, sa, n, tail, start, end, lms_counts, l_end, &shared);
        else
            induce_scan<false, kPlain>(t, sa, n, tail, start, end, lms_counts, l_end, &shared);
    }
}

/* The repetitiveness test: windows of this many bytes at this many
 * positions. */
constexpr int32_t kRepeatWindow = 256;
constexpr int32_t kRepeatSamples = 1024;

} // namespace

namespace {

/* vlx_suffix_sort_parallel, its entries left as `leave` says. */
int32_t sort_parallel(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads, int64_t work_limit, Leave leave)
{
    if (n <= 1) {
        if (n == 1) sa[0] = 0;
        return 0;
    }
    const int32_t team = std::max(1, threads);
    /* Per thread: bucket counters, byte counts, the cached-sort buffer, its
     * stack and the radix passes' second buffer (in 32-bit words). */
    const size_t per_thread = size_t(kBuckets) + 256 + 2 * size_t(kCachedSort) * sizeof(Cached) / 4 +
                              size_t(kCachedStack) * sizeof(Pending) / 4 + 4;
    /* The induce scans' buffer reuses the counters' room.  Only the counters
     * need clearing, each thread its own. */
    const size_t words = std::max(per_thread * size_t(team) + kBuckets + 1, kInduceWords);
    int32_t *const work = static_cast<int32_t *>(vlx_pool_alloc_unzeroed(words * sizeof(int32_t)));
    if (!work) return CODEC_ERR_MEMORY;
    int32_t *const starts = work + per_thread * size_t(team);

    Budget budget;
    budget.limit = work_limit;
    int8_t start_type[257];
    int32_t lms_total = 0;
    int32_t byte_counts[256] = {};
    std::vector<int32_t> large; /* buckets of kLargeBucket LMS suffixes or more */

#pragma omp parallel num_threads(team)
    {
        const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
        int32_t *const bucket = work + per_thread * size_t(id);
        int32_t *const bytes = bucket + kBuckets;
        memset(bucket, 0, (size_t(kBuckets) + 256) * sizeof(int32_t));

        const TextChunk chunk = text_chunk(text, n, start_type);
        const int32_t a = chunk.a, b = chunk.b;
        const bool s_b = chunk.s_b;
        /* The first touch of a fresh page costs the kernel's clearing of it;
         * done here by the whole team instead of by the one thread that
         * places the LMS suffixes. */
        for (int32_t p = (a + kPageEntries - 1) / kPageEntries * kPageEntries; p < b; p += kPageEntries) sa[p] = 0;

        for_each_lms(text, n, a, b, s_b, [&](int32_t x) { ++bucket[(text[x] << 8) | text[x + 1]]; });
        for (int32_t x = a; x < b; ++x) ++bytes[text[x]];
#pragma omp barrier
        /* Bucket-major, thread-minor offsets: each thread scatters its LMS
         * positions into its own slice of every bucket. */
#pragma omp for schedule(static)
        for (int32_t k = 0; k < kBuckets; ++k) {
            int32_t run = 0;
            for (int32_t q = 0; q < nt; ++q) {
                int32_t *const slot = work + per_thread * size_t(q) + k;
                const int32_t c = *slot;
                *slot = run;
                run += c;
            }
            starts[k] = run;
        }
#pragma omp single
        {
            int32_t sum = 0;
            for (int32_t k = 0; k < kBuckets; ++k) {
                const int32_t c = starts[k];
                starts[k] = sum;
                sum += c;
            }
            starts[kBuckets] = sum;
            lms_total = sum;
            for (int32_t k = 0; k < kBuckets; ++k)
                if (starts[k + 1] - starts[k] >= kLargeBucket) large.push_back(k);
            std::sort(large.begin(), large.end(), [&](int32_t x, int32_t y) {
                const int32_t lx = starts[x + 1] - starts[x], ly = starts[y + 1] - starts[y];
                return lx != ly ? lx > ly : x < y;
            });
            for (int32_t q = 0; q < nt; ++q)
                for (int c = 0; c < 256; ++c) byte_counts[c] += work[per_thread * size_t(q) + kBuckets + c];
        }
        for (int32_t k = 0; k < kBuckets; ++k) bucket[k] += starts[k];
        for_each_lms(text, n, a, b, s_b, [&](int32_t x) { sa[bucket[(text[x] << 8) | text[x + 1]]++] = x; });
#pragma omp barrier

        int32_t *const cache_words = bytes + 256;
        int32_t *const stack_words = cache_words + size_t(kCachedSort) * sizeof(Cached) / 4;
        Sorter sorter{text, n, &budget, reinterpret_cast<Cached *>(cache_words),
                      reinterpret_cast<Pending *>(stack_words),
                      reinterpret_cast<Cached *>(stack_words + size_t(kCachedStack) * sizeof(Pending) / 4)};
        /* The large buckets first, largest first, so that none of them
         * starts late and leaves the team waiting on one thread; the many
         * small ones fill in behind. */
#pragma omp for schedule(dynamic, 1) nowait
        for (size_t q = 0; q < large.size(); ++q) {
            const int32_t k = large[q];
            sorter.sort(sa + starts[k], starts[k + 1] - starts[k], 2);
        }
#pragma omp for schedule(dynamic, 8)
        for (int32_t k = 0; k < kBuckets; ++k) {
            const int32_t len = starts[k + 1] - starts[k];
            if (len > 1 && len < kLargeBucket) sorter.sort(sa + starts[k], len, 2);
        }
        sorter.flush();
    }

    if (!budget.exceeded.load()) {
        /* Read before the induce scans' buffer takes over the counters' room. */
        int32_t lms_counts[256];
        for (int c = 0; c < 256; ++c) lms_counts[c] = starts[(c + 1) << 8] - starts[c << 8];
        induce(text, sa, n, lms_total, byte_counts, lms_counts, team, work, leave);
    }
    vlx_pool_free(work);
    return budget.exceeded.load() ? 1 : 0;
}

} // namespace

extern "C" int32_t vlx_suffix_sort_parallel(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads,
                                            int64_t work_limit)
{
    return sort_parallel(text, sa, n, threads, work_limit, kPlain);
}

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
        uint64_t x, y;
        memcpy(&x, text + p, 8);
        memcpy(&y, text + p + kRepeatWindow - 8, 8);
        return uint32_t((((x * kMul) ^ y) * kMul) >> 46);
    };
    const auto hash_at = [&](int32_t p) {
        uint64_t h = 0;
        for (int32_t k = 0; k < kRepeatWindow; k += 8) {
            uint64_t w;
            memcpy(&w, text + p + k, 8);
            h = (h ^ w) * kMul;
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
#pragma omp critical(vlx_is_repetitive)
        for (int32_t s = 0; s < kSlots; ++s) seen[s] += hits[s];
    }
    if (proved.load()) return 1;
    int32_t repeated = known;
    for (int32_t s = 0; s < kSlots; ++s) repeated += weight[s] == 1 && seen[s] > 1 ? 1 : 0;
    return repeated >= needed ? 1 : 0;
}

namespace {

/* The team's sorts of text[0..n): the comparison sort unless the block lies
 * in long repeats, the reduction where that does not pay or gives up.  On one
 * thread such blocks are left to the library, which sorts them faster there
 * (the reduction's doubling reads a rank at random per suffix and round).
 * With `bytes`, the comparison sort of a block below 2^24 bytes leaves every
 * entry with its preceding byte (see scanned), and *bytes tells whether it
 * did.  0, 1 when neither sorted the block, or a negative result code. */
int32_t sort_on_team(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads, bool *bytes = nullptr)
{
    const bool with_bytes = bytes && n < VLX_SUFFIX_SORT_BYTES_BELOW;
    if (bytes) *bytes = false;
    if (n < VLX_SUFFIX_SORT_MIN_PARALLEL) return 1;
    int32_t rc = 1;
    if (!vlx_suffix_sort_is_repetitive(text, n, threads)) {
        rc = sort_parallel(text, sa, n, threads, VLX_SUFFIX_SORT_WORK_PER_BYTE * int64_t(n),
                           with_bytes ? kWithBytes : kPlain);
        if (rc == 0 && with_bytes) *bytes = true;
    }
    if (rc == 1 && threads <= 1) return 1;
    return rc == 1 ? vlx_suffix_sort_reduced(text, sa, n, threads) : rc;
}

int32_t sort_with_library(const uint8_t *text, int32_t *sa, int32_t n)
{
    /* The library takes its two bucket tables from the C heap; -2 is its
     * refused allocation. */
    const int32_t sorted = divsufsort(text, sa, n);
    if (sorted == 0) return 0;
    return sorted == -2 ? CODEC_ERR_MEMORY : CODEC_ERR_PARAMETER;
}

/* Inside a parallel region, called by every thread with its count: the
 * counts of the threads before it.  counted (a slot per thread and one more)
 * ends as the running sums, counted[nt] the total. */
inline int32_t threads_before(int32_t *counted, int32_t here)
{
    const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
    counted[id + 1] = here;
#pragma omp barrier
#pragma omp single
    {
        counted[0] = 0;
        for (int32_t q = 1; q <= nt; ++q) counted[q] += counted[q - 1];
    }
    return counted[id];
}

/* Names up to this many make the reduced string a block of bytes. */
constexpr int32_t kByteNames = 256;

constexpr uint32_t kNewName = 0x80000000u;

/* Flags of the doubling's entries: the first of a group, and the first of a
 * group that the current round has split off (its ranks still to be set). */
constexpr uint32_t kGroupStart = 0x80000000u;
constexpr uint32_t kSplitStart = 0x40000000u;
constexpr uint32_t kStarts = kGroupStart | kSplitStart;
constexpr uint32_t kEntry = 0x3FFFFFFFu;

/* The suffix order of the string of names r[0..m) (values below `names`,
 * stored in sa[n - m .. n)) into sa[0..m) by prefix doubling on a team:
 * after the round of step h the groups are the suffixes that agree on their
 * first 2h names, each group split by the rank of the suffix h names on.  The
 * ranks (the index of the group's last entry) replace r in place; the space
 * between serves as counters first and then as the threads' key buffers.
 * Each thread takes the groups that start in its share of the array: it
 * sorts them on keys read from ranks that nobody writes during the sorts,
 * and after a barrier sets the ranks of the groups it split.  The result does
 * not depend on the team.  Returns 1 (nothing done) when the counters do not
 * fit. */
int32_t sort_by_doubling(int32_t *sa, int32_t n, int32_t m, int32_t names, int32_t team)
{
    const int64_t room = int64_t(n) - 2 * int64_t(m);
    if (room < 2 * int64_t(names) || m > int32_t(kEntry)) return 1;
    int32_t *const rank = sa + (n - m);
    /* The first round's groups come from a counting sort by name: a row of
     * `names` counters for each of `slices` ranges of the suffixes, as many
     * rows as the team has threads and the room holds. */
    int32_t *const counts = sa + m;
    const int32_t slices = int32_t(std::min<int64_t>(std::min(team, kLargestTeam), room / names));
    int32_t counted[kLargestTeam + 1];

    /* The key buffers start at the first 8-byte boundary past sa[m]. */
    const size_t skip = (8 - reinterpret_cast<uintptr_t>(sa + m) % 8) % 8 / sizeof(int32_t);
    uint64_t *const keys = reinterpret_cast<uint64_t *>(sa + m + skip);
    const int64_t key_room = (room - int64_t(skip)) / 2;
    int32_t starts[kLargestTeam + 1];
    uint8_t still_open[kLargestTeam];
    bool sorted = false;
    /* One team for every round: a nested team's threads are not kept
     * between regions, and starting them anew each round cost more than
     * the rounds. */
#pragma omp parallel num_threads(team)
    {
        const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
        /* Rows counted side by side, the counters turned into places in
         * name-major, row-minor order (the order of a one-row sort, so the
         * sort is stable whatever the team), then the suffixes placed. */
        const int32_t rows = std::min(slices, nt);
        const auto slice = [&](int32_t r) { return int32_t(int64_t(m) * r / rows); };
        if (id < rows) {
            int32_t *const row = counts + size_t(id) * size_t(names);
            std::fill(row, row + names, 0);
            for (int32_t k = slice(id); k < slice(id + 1); ++k) ++row[rank[k]];
        }
#pragma omp barrier
        const int32_t g0 = int32_t(int64_t(names) * id / nt), g1 = int32_t(int64_t(names) * (id + 1) / nt);
        int32_t here = 0;
        for (int32_t g = g0; g < g1; ++g)
            for (int32_t r = 0; r < rows; ++r) here += counts[size_t(r) * size_t(names) + size_t(g)];
        int32_t place = threads_before(counted, here);
        for (int32_t g = g0; g < g1; ++g)
            for (int32_t r = 0; r < rows; ++r) {
                int32_t &c = counts[size_t(r) * size_t(names) + size_t(g)];
                const int32_t count = c;
                c = place;
                place += count;
            }
#pragma omp barrier
        if (id < rows) {
            int32_t *const row = counts + size_t(id) * size_t(names);
            for (int32_t k = slice(id); k < slice(id + 1); ++k) sa[row[rank[k]]++] = k;
        }
#pragma omp barrier
        /* The last row now holds where each name's group ends. */
        const int32_t *const group_end = counts + size_t(rows - 1) * size_t(names);
#pragma omp for schedule(static)
        for (int32_t g = 0; g < names; ++g) {
            const int32_t begin = g > 0 ? group_end[g - 1] : 0;
            if (group_end[g] > begin) sa[begin] = int32_t(uint32_t(sa[begin]) | kGroupStart);
        }
#pragma omp for schedule(static)
        for (int32_t k = 0; k < m; ++k) rank[k] = group_end[rank[k]] - 1;
        /* The counters are dead from here: the key buffers take their room. */

        uint64_t *const own = keys + key_room * id / nt;
        const int64_t own_room = key_room * (id + 1) / nt - key_room * id / nt;
        for (int64_t h = 1; h < m; h *= 2) {
            bool open = false;
            const auto key_of = [&](int32_t e) {
                const int64_t at = int64_t(uint32_t(e) & kEntry) + h;
                return at < m ? uint32_t(rank[at]) + 1 : 0u;
            };
            int32_t i = int32_t(int64_t(m) * id / nt);
            while (i < m && !(uint32_t(sa[i]) & kStarts)) ++i;
            starts[id] = i;
#pragma omp barrier
            const int32_t from = i, to = id + 1 < nt ? starts[id + 1] : m;
            /* A group ends at the next start or at the next thread's first. */
            const auto group_end = [&](int32_t x) {
                ++x;
                while (x < to && !(uint32_t(sa[x]) & kStarts)) ++x;
                return x;
            };
            for (int32_t g = from; g < to;) {
                const int32_t end = group_end(g), len = end - g;
                if (len > 1) {
                    sa[g] = int32_t(uint32_t(sa[g]) & kEntry);
                    /* Keys and entries sorted together, or the entries on keys
                     * read again where the buffer is too small. */
                    const bool buffered = len <= own_room;
                    if (buffered) {
                        uint32_t differ = 0;
                        for (int32_t x = g; x < end; ++x) {
                            if (x + kPrefetchDistance < end)
                                __builtin_prefetch(rank + std::min<int64_t>(m - 1, (uint32_t(sa[x + kPrefetchDistance]) & kEntry) + h));
                            own[x - g] = uint64_t(key_of(sa[x])) << 32 | uint32_t(sa[x]);
                            differ |= uint32_t(own[x - g] >> 32) ^ uint32_t(own[0] >> 32);
                        }
                        /* In long repeats most groups do not split for many
                         * rounds: their order stays as it is. */
                        if (!differ) {
                            sa[g] = int32_t(uint32_t(sa[g]) | kGroupStart);
                            open = true;
                            g = end;
                            continue;
                        }
                        std::sort(own, own + len);
                        for (int32_t x = 0; x < len; ++x) sa[g + x] = int32_t(uint32_t(own[x]));
                    } else {
                        std::sort(sa + g, sa + end, [&](int32_t x, int32_t y) {
                            const uint32_t kx = key_of(x), ky = key_of(y);
                            return kx != ky ? kx < ky : x < y;
                        });
                    }
                    const auto sorted_key = [&](int32_t x) {
                        return buffered ? uint32_t(own[x - g] >> 32) : key_of(sa[x]);
                    };
                    const bool split = sorted_key(g) != sorted_key(end - 1);
                    uint32_t previous = sorted_key(g);
                    int32_t part = g;
                    sa[g] = int32_t(uint32_t(sa[g]) | (split ? kSplitStart : kGroupStart));
                    for (int32_t x = g + 1; split && x <= end; ++x) {
                        const uint32_t key = x < end ? sorted_key(x) : ~0u;
                        if (x < end && key == previous) continue;
                        if (x - part > 1) open = true;
                        if (x < end) sa[x] = int32_t(uint32_t(sa[x]) | kSplitStart);
                        part = x;
                        previous = key;
                    }
                    if (!split) open = true;
                }
                g = end;
            }
#pragma omp barrier
            for (int32_t g = from; g < to;) {
                const int32_t end = group_end(g);
                if (uint32_t(sa[g]) & kSplitStart) {
                    sa[g] = int32_t((uint32_t(sa[g]) & kEntry) | kGroupStart);
                    for (int32_t x = g; x < end; ++x) rank[uint32_t(sa[x]) & kEntry] = end - 1;
                }
                g = end;
            }
            still_open[id] = open;
#pragma omp barrier
            /* Every thread reads the same flags and takes the same turn; the
             * next round writes them only after its first barrier. */
            bool any = false;
            for (int32_t t = 0; t < nt; ++t) any = any || still_open[t];
            if (!any) {
#pragma omp for schedule(static)
                for (int32_t i = 0; i < m; ++i) sa[i] = int32_t(uint32_t(sa[i]) & kEntry);
#pragma omp single
                sorted = true;
                break;
            }
        }
    }
    return sorted ? 0 : 1; /* 1 cannot happen: the names end in a unique one */
}

} // namespace

/* One reduction step of induced sorting, for blocks that lie in long repeats
 * (where the comparison of LMS suffixes grows with the repeats' lengths):
 * the LMS positions are induce-sorted by their LMS substrings alone (one
 * induce pass over LMS positions left in text order), equal substrings get
 * one name, and the order of the LMS suffixes is the order of the suffixes of
 * the string of their names in text order: sorted by the same dispatch as a
 * block of its own when the names fit a byte, else by doubling.  A last
 * induce pass from the sorted LMS suffixes finishes.  Everything lives in
 * sa: the LMS positions in sa[0..m) (m <= n / 2), a slot per position pair
 * above them for lengths and names, the string of names at the top. */
extern "C" int32_t vlx_suffix_sort_reduced(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads)
{
    if (n < 2) return 1;
    const int32_t team = std::min(std::max(1, threads), kLargestTeam);
    constexpr size_t kCounters = 512; /* a thread's LMS and byte counts by first byte */
    const size_t words = std::max(kCounters * size_t(team), kInduceWords);
    int32_t *work = static_cast<int32_t *>(vlx_pool_alloc(words * sizeof(int32_t)));
    if (!work) return CODEC_ERR_MEMORY;

    int8_t start_type[kLargestTeam + 1];
    int32_t byte_counts[256] = {}, lms_counts[256] = {};
    int32_t lms_total = 0;
    int32_t first_lms[kLargestTeam], last_lms[kLargestTeam], counted[kLargestTeam + 1];

    /* The LMS positions by first byte, in text order within each. */
#pragma omp parallel num_threads(team)
    {
        const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
        int32_t *const lms = work + kCounters * size_t(id);
        int32_t *const bytes = lms + 256;
        std::fill(lms, lms + kCounters, 0);
        const TextChunk chunk = text_chunk(text, n, start_type);
        for_each_lms(text, n, chunk.a, chunk.b, chunk.s_b, [&](int32_t x) { ++lms[text[x]]; });
        for (int32_t x = chunk.a; x < chunk.b; ++x) ++bytes[text[x]];
#pragma omp barrier
#pragma omp single
        {
            int32_t run = 0;
            for (int c = 0; c < 256; ++c) {
                for (int32_t q = 0; q < nt; ++q) {
                    int32_t *const slot = work + kCounters * size_t(q) + c;
                    const int32_t k = *slot;
                    *slot = run + k; /* the end of this thread's slice */
                    run += k;
                    lms_counts[c] += k;
                    byte_counts[c] += work[kCounters * size_t(q) + 256 + c];
                }
            }
            lms_total = run;
        }
        /* Right to left into the slice ends keeps text order. */
        for_each_lms(text, n, chunk.a, chunk.b, chunk.s_b, [&](int32_t x) { sa[--lms[text[x]]] = x; });
    }
    const int32_t m = lms_total;
    induce(text, sa, n, m, byte_counts, lms_counts, team, work, kMarkLms);
    if (m == 0) {
        /* Without LMS positions the induced order is the suffix order. */
        vlx_pool_free(work);
        return 0;
    }

    int32_t names = 0, packed = 0;
    const int32_t top = m + (n - 1) / 2; /* the last slot; m <= n / 2 keeps it below n */
#pragma omp parallel num_threads(team)
    {
        const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
        /* The LMS positions in the order induced (the induce left them
         * negated), each thread packing its own range to its start first. */
        {
            const int32_t a = int32_t(int64_t(n) * id / nt), b = int32_t(int64_t(n) * (id + 1) / nt);
            int32_t w = a;
            for (int32_t i = a; i < b; ++i)
                if (sa[i] < 0) sa[w++] = ~sa[i];
            counted[id] = w - a;
        }
#pragma omp barrier
#pragma omp single
        {
            int32_t to = 0;
            for (int32_t q = 0; q < nt; ++q) {
                memmove(sa + to, sa + int32_t(int64_t(n) * q / nt), size_t(counted[q]) * sizeof(int32_t));
                to += counted[q];
            }
            packed = to;
        }
#pragma omp for schedule(static)
        for (int32_t i = m; i <= top; ++i) sa[i] = 0;

        /* Each LMS substring's length, to the next LMS position inclusive;
         * the last one runs past the block's end. */
        const TextChunk chunk = text_chunk(text, n, start_type);
        int32_t next = -1;
        first_lms[id] = -1;
        for_each_lms(text, n, chunk.a, chunk.b, chunk.s_b, [&](int32_t x) {
            if (next >= 0) sa[m + (x >> 1)] = next - x + 1;
            else last_lms[id] = x;
            next = x;
        });
        first_lms[id] = next;
#pragma omp barrier
        if (first_lms[id] >= 0) {
            int32_t after = n;
            for (int32_t q = id + 1; q < nt; ++q)
                if (first_lms[q] >= 0) {
                    after = first_lms[q];
                    break;
                }
            sa[m + (last_lms[id] >> 1)] = after - last_lms[id] + 1;
        }
#pragma omp barrier

        /* A new name wherever an LMS substring differs from the one before
         * it in the induced order (same length and bytes mean the same
         * types); the flag goes in the top bit once every thread has read
         * the entry before its range. */
        const int32_t a = int32_t(int64_t(m) * id / nt), b = int32_t(int64_t(m) * (id + 1) / nt);
        int32_t before = a > 0 ? sa[a - 1] : -1;
#pragma omp barrier
        int32_t fresh = 0;
        for (int32_t i = a; i < b; ++i) {
            const int32_t p = sa[i];
            bool differs = true;
            if (before >= 0) {
                const int32_t lp = sa[m + (p >> 1)], lq = sa[m + (before >> 1)];
                differs = lp != lq || p + lp > n || before + lq > n || memcmp(text + p, text + before, size_t(lp)) != 0;
            }
            before = p;
            if (differs) {
                sa[i] = int32_t(uint32_t(p) | kNewName);
                ++fresh;
            }
        }
        int32_t name = threads_before(counted, fresh);
        const int32_t all = counted[nt];
        if (id == 0) names = all;
        if (all < m) {
            /* Names 1 .. names in the slots (0 stays "no LMS position"). */
            for (int32_t i = a; i < b; ++i) {
                const uint32_t v = uint32_t(sa[i]);
                if (v & kNewName) ++name;
                sa[m + int32_t((v & ~kNewName) >> 1)] = name;
            }
        } else {
            for (int32_t i = a; i < b; ++i) sa[i] = int32_t(uint32_t(sa[i]) & ~kNewName);
        }
    }

    /* With a name for every LMS substring their induced order is final. */
    int32_t rc = 0;
    if (packed != m) {
        rc = 1; /* cannot happen: the count of the first pass */
    } else if (names < m) {
        /* The names in text order at the top of sa: the team gathers them
         * into sa[0..m), whose LMS positions are no longer needed, and
         * moves them up (m <= n / 2, so the two ranges do not overlap). */
#pragma omp parallel num_threads(team)
        {
            const int32_t nt = omp_get_num_threads(), id = omp_get_thread_num();
            const int32_t lo = m + int32_t(int64_t(top - m + 1) * id / nt);
            const int32_t hi = m + int32_t(int64_t(top - m + 1) * (id + 1) / nt);
            int32_t here = 0;
            for (int32_t i = lo; i < hi; ++i) here += sa[i] != 0;
            int32_t w = threads_before(counted, here);
            for (int32_t i = lo; i < hi; ++i)
                if (sa[i] != 0) sa[w++] = sa[i] - 1;
#pragma omp barrier
#pragma omp for schedule(static)
            for (int32_t k = 0; k < m; ++k) sa[n - m + k] = sa[k];
        }
        if (names <= kByteNames) {
            /* Packed to bytes in place: a block of its own. */
            uint8_t *const reduced = reinterpret_cast<uint8_t *>(sa + (n - m));
            for (int32_t k = 0; k < m; ++k) reduced[k] = uint8_t(sa[n - m + k]);
            /* Each level of the recursion holds only the suffix array. */
            vlx_pool_free(work);
            rc = sort_on_team(reduced, sa, m, team);
            if (rc != 0) rc = sort_with_library(reduced, sa, m);
            work = static_cast<int32_t *>(vlx_pool_alloc(kInduceWords * sizeof(int32_t)));
            if (rc == 0 && !work) rc = CODEC_ERR_MEMORY;
        } else {
            rc = sort_by_doubling(sa, n, m, names, team);
        }
        if (rc == 0) {
            /* Reduced suffix k is the k-th LMS position in text order. */
#pragma omp parallel num_threads(team)
            {
                const TextChunk chunk = text_chunk(text, n, start_type);
                int32_t here = 0;
                for_each_lms(text, n, chunk.a, chunk.b, chunk.s_b, [&](int32_t) { ++here; });
                int32_t at = m + threads_before(counted, here) + here;
                for_each_lms(text, n, chunk.a, chunk.b, chunk.s_b, [&](int32_t x) { sa[--at] = x; });
#pragma omp barrier
#pragma omp for schedule(static)
                for (int32_t i = 0; i < m; ++i) sa[i] = sa[m + sa[i]];
            }
        }
    }
    if (rc == 0) induce(text, sa, n, m, byte_counts, lms_counts, team, work);
    vlx_pool_free(work);
    return rc;
}

namespace {

int32_t dispatch(const uint8_t *text, int32_t *sa, int32_t n, int32_t multithreading, bool *bytes)
{
    /* The team the runtime would give a region here (a block's worker sets
     * its own thread count) and whatever threads are lent now; where no
     * further level of nesting is allowed, a region would get one thread.
     * The library's sort, where it is left to it, runs after the team is
     * given back. */
    VlxTeam team{1, 0};
    if (multithreading && n >= VLX_SUFFIX_SORT_MIN_PARALLEL && omp_get_active_level() < omp_get_max_active_levels())
        team = vlx_team_take(kLargestTeam);
    const int32_t rc = sort_on_team(text, sa, n, team.size, bytes);
    vlx_team_give(team);
    return rc == 0 ? 0 : sort_with_library(text, sa, n);
}

} // namespace

extern "C" int32_t vlx_suffix_sort(const uint8_t *text, int32_t *sa, int32_t n, int32_t multithreading)
{
    return dispatch(text, sa, n, multithreading, nullptr);
}

extern "C" int32_t vlx_suffix_sort_bytes(const uint8_t *text, int32_t *sa, int32_t n, int32_t multithreading)
{
    bool bytes = false;
    const int32_t rc = dispatch(text, sa, n, multithreading, &bytes);
    return rc < 0 ? rc : bytes ? 1 : 0;
}
