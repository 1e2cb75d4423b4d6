/*
 * lms_sort.cpp - the comparison stage of the suffix sort: the LMS suffixes
 * sorted by their bytes on a thread team, then handed to the induce scans.
 *
 * The stage splits into independent buckets (the first two bytes of each LMS
 * suffix), which the team sorts side by side, the large buckets first,
 * largest first, so that none starts late and leaves the team waiting on one
 * thread.  A multikey quicksort on four bytes a step splits the large ones;
 * groups of up to 32K suffixes are sorted on 8-byte keys cached in a
 * per-thread buffer, one scattered text read per suffix and round, by
 * byte-wise radix passes from 256 entries up (no unpredictable branch a
 * comparison).  Classification and bucketing are chunked over the team.
 *
 * Memory: the caller's n-entry suffix array plus about 1.3 MiB per thread
 * (bucket counters, the key buffer and its twin for the radix passes) and
 * the induce scans' buffer, so the block and the array stay within 5 n bytes
 * plus a fixed amount per thread.  (Prefix doubling on the whole block needs
 * an inverse array, another 4 n, and was ruled out on memory.)
 *
 * The stage does work proportional to the lengths of the prefixes the LMS
 * suffixes share.  After LZP these are short, but long repeats (one byte
 * repeated is harmless: it has no LMS position; period 2, a text repeated
 * many times, a tar without LZP) make it grow without bound, so the sort
 * keeps count and gives up past a budget proportional to n.  Giving up
 * depends on timing only through how far each thread got, never on the
 * result: the order is unique.
 */
#include "bwt/bwt_internal.h"
#include "bwt/suffix_sort.h"
#include "libvlx/bytes.h"
#include "libvlx/pool.h"
#include "libvlx/vlx.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace suffix_sort {

namespace {

constexpr int32_t kBuckets = 65536;
constexpr int32_t kInsertionLimit = 16;
constexpr int32_t kPrefetchDistance = 24;
/* Entries of the suffix array in a page. */
constexpr int32_t kPageEntries = int32_t(kVlxPageSize / sizeof(int32_t));
/* Work is flushed to the shared count in steps of this many units. */
constexpr int64_t kWorkFlush = 1 << 16;

/* The four bytes of suffix position p (p <= n) as a sort key: the bytes in
 * the high part, missing bytes as zero, and the number of bytes present in
 * the low three bits, so that a suffix that ends inside the key sorts before
 * every longer one that agrees with it. */
inline uint64_t key4(const uint8_t *t, int32_t n, int32_t p)
{
    if (p + 4 <= n) return (uint64_t(vlx::load_be_u32(t + p)) << 3) | 4;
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
            /* Little-endian words: the first differing byte holds the
             * lowest set bit. */
            const uint64_t x = vlx::load_le_u64(a + k), y = vlx::load_le_u64(b + k);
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
        if (at + 8 <= n) return {vlx::load_be_u64(t + at), uint32_t(p), 8};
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

} // namespace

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

} // namespace suffix_sort

extern "C" int32_t vlx_suffix_sort_parallel(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads,
                                            int64_t work_limit)
{
    return suffix_sort::sort_parallel(text, sa, n, threads, work_limit, suffix_sort::kPlain);
}
