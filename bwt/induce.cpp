/*
 * induce.cpp - the two induce scans of the suffix sort, which place every
 * suffix from the sorted LMS suffixes, on a thread team.
 *
 * The scans look sequential, but bucket by bucket they are not: all that a
 * scan reads in a bucket is known when it gets there except the run of
 * suffixes that the bucket induces into itself, which comes level by level.
 * So the team classifies each part of a large bucket (one scattered text
 * read an entry) and writes its inductions side by side, every thread at
 * positions that prefix sums over the threads' counts give it; the result is
 * the one-thread scan's, entry for entry.  The scans need kInduceWords of
 * room beside the suffix array, whatever the block's size.
 */
#include "bwt/suffix_sort.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

namespace suffix_sort {

namespace {

constexpr int32_t kEmpty = -1;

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
 * own: the runtime's barrier there sleeps and wakes at each wait (four times
 * the scans' time), and a barrier that only spins loses a scheduler slice
 * whenever two of the fresh threads share a core.  This one spins a few
 * rounds and then yields, which gives that core to the thread being waited
 * for. */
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

} // namespace

void induce(const uint8_t *t, int32_t *sa, int32_t n, int32_t m, const int32_t *counts,
            const int32_t *lms_counts, int32_t team, int32_t *room, Leave leave)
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

} // namespace suffix_sort
