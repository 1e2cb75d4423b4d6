/*
 * reduce.cpp - the suffix sort for blocks that lie in long repeats, where the
 * comparison of LMS suffixes grows with the repeats' lengths: one reduction
 * step of induced sorting, on a thread team.
 *
 * The LMS positions are induce-sorted by their LMS substrings only (the same
 * induce scans, from LMS positions in text order), equal substrings are named
 * alike, and the order of the LMS suffixes is that of the suffixes of the
 * string of names in text order, at most half the block's length (a third on
 * text); a second induce finishes from it.  The cost does not grow with the
 * repeats.  When the names fit a byte, the string of names is a block again
 * and goes through the same dispatch (a Fibonacci word is reduced again and
 * again); otherwise (a repeated text has thousands of names) it is sorted by
 * prefix doubling on the team, with its ranks in place of the names and the
 * rest of the suffix array as key buffers, so the reduction needs no more
 * memory than the comparison sort.  The doubling's rounds share one team:
 * inside the tool the sort runs nested in a block's worker, where a team's
 * threads are not kept between regions.
 */
#include "bwt/bwt_internal.h"
#include "bwt/suffix_sort.h"
#include "libvlx/pool.h"
#include "libvlx/vlx.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using namespace suffix_sort;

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
