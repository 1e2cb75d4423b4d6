/*
 * unbwt.cpp - Burrows-Wheeler Transform, inverse direction.
 *
 * The walk table keeps a row's byte and its occurrence number in one 32-bit
 * entry (merged form), so each step of the walk costs one table read and one
 * byte start read.  Only when one byte value fills 2^24 rows or more does the
 * walk switch to the position form (one row number per entry, the byte found
 * by an 8-step search over the 256 range ends).
 *
 * Every step of the walk is a load that depends on the previous one and, on
 * a large block, misses the cache: the walk runs at the speed of memory
 * latency, not of the core.  Large blocks carry sampled rows that cut the
 * walk into independent chunks (8 to 16, or 128 to 256 in blocks written for
 * parallel decoding); a thread walks up to 16 of them side by side, keeping
 * that many loads in flight, and a team of threads shares the groups out, so
 * that the machine has as many loads in flight as its threads can carry.
 * The table itself is filled by the team in fixed slices.
 *
 * Hostile input.  Whatever the transformed bytes, every table entry names a
 * row inside the table (an occurrence number is below its byte's count), so
 * the walk cannot leave the table.  What a crafted block can do is describe
 * no block at all: the walk then meets the row where it must end (the
 * primary row in the merged form, the terminator row in the position form)
 * before it has placed every byte.  Each chunk stops at that row, and must
 * end exactly on the row where the next chunk starts; the chunk boundaries
 * are the sampled rows, checked against 1..n first.  A block passes all of
 * this only if the walk is the single cycle through all n + 1 rows that the
 * forward transform produces, so an accepted block is one that the forward
 * transform maps back to the same bytes, primary index and sampled indexes.
 */
#include "bwt/bwt.h"
#include "bwt/bwt_internal.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"
#include "libvlx/team.h"

#include <omp.h>

#include <algorithm>

namespace {

/* The sampled rows, in text order: boundary q is the row of the suffix that
 * starts at q * step, with the two ends of the text as boundaries 0 (suffix 0,
 * the primary row) and count + 1 (the terminator, row 0). */
struct Chunks {
    const int32_t *indexes;
    int32_t n, step, count;
    uint32_t primary;

    uint32_t boundary(int32_t q) const
    {
        if (q == 0) return primary;
        if (q > count) return 0;
        return uint32_t(indexes[q - 1]) + 1;
    }
    int32_t first(int32_t p) const { return p * step; }
    int32_t last(int32_t p) const { return p == count ? n - 1 : (p + 1) * step - 1; }
};

/* Rows 1..n, and never the primary row, which only the end of text reaches. */
bool indexes_valid(const int32_t *indexes, int32_t count, int32_t n, int32_t primary)
{
    for (int32_t j = 0; j < count; ++j)
        if (indexes[j] < 0 || indexes[j] >= n || indexes[j] + 1 == primary) return false;
    return true;
}

/* The byte of a row in the position form: the smallest value whose range
 * ends at or after it.  ends[] is non-decreasing and ends[255] = n >= row. */
inline uint8_t byte_of_row(const uint32_t *ends, uint32_t row)
{
    uint32_t c = 0;
    for (uint32_t bit = 128; bit; bit >>= 1)
        if (ends[c + bit - 1] < row) c += bit;
    return uint8_t(c);
}

/* One step of the walk from `row`: returns the byte it places and moves the
 * row on.  Merged form: last-to-first, the byte precedes the next row's
 * suffix.  Position form: first-to-last, the byte opens the current row.
 * The row where the whole walk must end (`stop`) is never stepped from. */
template <bool kWide>
struct Walk {
    const uint32_t *table;
    const uint32_t *lookup; /* byte starts (merged) or range ends (position) */
    uint32_t stop;          /* the primary row (merged) or the terminator row 0 (position) */
    static constexpr int32_t kDirection = kWide ? 1 : -1;

    uint8_t step(uint32_t &row) const
    {
        if constexpr (kWide) {
            const uint8_t c = byte_of_row(lookup, row);
            row = table[row - 1];
            return c;
        } else {
            const uint32_t e = table[row];
            row = (e >> 8) + lookup[e & 0xFF];
            return uint8_t(e);
        }
    }
};

/* Chains one thread walks side by side: about what a core keeps in flight. */
constexpr int32_t kGroup = 16;

struct Chain {
    uint32_t row, end;   /* current row; the row the chunk must end on */
    int32_t pos, left;   /* next position to fill; positions still to fill */
};

/* Rebuilds chunks [begin, end) at once, one step of each in turn: each step
 * is a dependent load that misses the cache, so walking several chunks side
 * by side keeps that many loads in flight on one thread.  Each chunk starts
 * on its own boundary and must end exactly on the next one in walking
 * direction without meeting the stop row on the way. */
template <bool kWide>
bool walk_group(uint8_t *out, const Walk<kWide> &w, const Chunks &ch, int32_t begin, int32_t end)
{
    Chain chains[kGroup];
    int32_t k = 0;
    for (int32_t p = begin; p < end; ++p) {
        Chain &c = chains[k++];
        c.row = kWide ? ch.boundary(p) : ch.boundary(p + 1);
        c.end = kWide ? ch.boundary(p + 1) : ch.boundary(p);
        c.pos = kWide ? ch.first(p) : ch.last(p);
        c.left = ch.last(p) - ch.first(p) + 1;
    }
    while (k > 0) {
        int32_t len = chains[0].left;
        for (int32_t j = 1; j < k; ++j) len = std::min(len, chains[j].left);
        /* len - 1 steps that must not reach the stop row, then the last step
         * of this round, after which finished chains are checked. */
        for (int32_t s = 1; s < len; ++s)
            for (int32_t j = 0; j < k; ++j) {
                Chain &c = chains[j];
                out[c.pos] = w.step(c.row);
                c.pos += Walk<kWide>::kDirection;
                if (c.row == w.stop) return false;
            }
        int32_t kept = 0;
        for (int32_t j = 0; j < k; ++j) {
            Chain c = chains[j];
            out[c.pos] = w.step(c.row);
            c.pos += Walk<kWide>::kDirection;
            c.left -= len;
            if (c.left == 0) {
                if (c.row != c.end) return false;
            } else {
                if (c.row == w.stop) return false;
                chains[kept++] = c;
            }
        }
        k = kept;
    }
    return true;
}

/* Chunks [begin, end) in groups of at most kGroup neighbours, one group after
 * the other. */
template <bool kWide>
bool walk_chunks(uint8_t *out, const Walk<kWide> &w, const Chunks &ch, int32_t begin, int32_t end)
{
    for (int32_t p = begin; p < end; p += kGroup)
        if (!walk_group(out, w, ch, p, std::min(end, p + kGroup))) return false;
    return true;
}

/* Rewrites the table in the position form: entry x, for row x + 1, holds the
 * row whose byte opens it.  Reads the transformed bytes, so it runs before
 * any walk writes the buffer.  ends[c] becomes the last row of byte value c. */
void build_position_table(const uint8_t *in, uint32_t *table, const uint32_t *starts,
                          int32_t n, int32_t primary, uint32_t *ends)
{
    for (int32_t c = 0; c < 256; ++c) ends[c] = starts[c] - 1;
    for (int32_t j = 0; j < primary; ++j) table[ends[in[j]]++] = uint32_t(j);
    for (int32_t j = primary; j < n; ++j) table[ends[in[j]]++] = uint32_t(j) + 1;
}

/* Merged entries of the bytes in [lo, hi): occ[c] is the occurrence number of
 * the next c and is advanced past the slice. */
void fill_slice(const uint8_t *in, int32_t lo, int32_t hi, int32_t primary, uint32_t *table, uint32_t *occ)
{
    const int32_t mid = std::min(std::max(primary, lo), hi);
    for (int32_t j = lo; j < mid; ++j) {
        const uint8_t c = in[j];
        table[j] = occ[c]++ << 8 | c;
    }
    for (int32_t j = mid; j < hi; ++j) {
        const uint8_t c = in[j];
        table[j + 1] = occ[c]++ << 8 | c;
    }
}

constexpr int32_t kSlices = 16;

template <bool kWide>
int32_t reconstruct(uint8_t *buffer, uint32_t *table, const uint32_t *starts, int32_t n,
                    int32_t primary, int32_t count, const int32_t *indexes, bool parallel)
{
    const int32_t step = indexes ? vlx_bwt_step_of_count(n, count) : 0;
    if (step == 0) indexes = nullptr;
    Chunks ch{indexes, n, indexes ? step : n, indexes ? count : 0, uint32_t(primary)};
    if (indexes && !indexes_valid(indexes, ch.count, n, primary)) return CODEC_ERR_CORRUPT;

    uint32_t ends[256];
    Walk<kWide> w{table, starts, uint32_t(primary)};
    if constexpr (kWide) {
        build_position_table(buffer, table, starts, n, primary, ends);
        w = Walk<kWide>{table, ends, 0};
    }

    /* One thread walks all chunks, kGroup at a time.  A team cuts them into
     * runs of neighbouring chunks, a whole number of rounds of runs for every
     * thread and no run longer than kGroup, handed out one at a time; each
     * thread walks its run side by side.  Every cut checks the same chunks
     * against the same rows. */
    const int32_t chunks = ch.count + 1;
    if (!parallel) return walk_chunks(buffer, w, ch, 0, chunks) ? CODEC_OK : CODEC_ERR_CORRUPT;

    bool ok[256];
    if (vlx_tasks_on()) {
        /* As tasks of the team: runs of kGroup / 4 to kGroup chunks, about
         * two for every thread of the team, so that a block walked alone
         * ends about as soon as one run of the team's share. */
        const int32_t share = (chunks + 2 * omp_get_num_threads() - 1) / (2 * omp_get_num_threads());
        const int32_t per = std::min(kGroup, std::max(kGroup / 4, share));
        const int32_t runs = (chunks + per - 1) / per;
        vlx_task_for(runs, [&](int32_t g) {
            ok[g] = walk_group(buffer, w, ch, g * per, std::min(chunks, (g + 1) * per));
        });
        for (int32_t g = 0; g < runs; ++g)
            if (!ok[g]) return CODEC_ERR_CORRUPT;
        return CODEC_OK;
    }

    /* Rounds: each takes the team it can get now (libvlx/team.h) and walks
     * the fewest runs of at most kGroup chunks that leave every thread the
     * same number of rounds, then as many chunks as one round of this team
     * covers; a block whose walk started on few threads grows onto those
     * that other blocks have finished with.  One verdict per run, read after
     * the region: no lock, no atomic. */
    for (int32_t done = 0; done < chunks;) {
        const int32_t left = chunks - done;
        const VlxTeam team = vlx_team_take((left + kGroup / 4 - 1) / (kGroup / 4));
        const int32_t rounds = (left + team.size * kGroup - 1) / (team.size * kGroup);
        const int32_t per = (left + team.size * rounds - 1) / (team.size * rounds);
        const int32_t runs = std::min(team.size, (left + per - 1) / per);
#pragma omp parallel for num_threads(team.size) schedule(dynamic, 1)
        for (int32_t g = 0; g < runs; ++g)
            ok[g] = walk_group(buffer, w, ch, done + g * per, std::min(chunks, done + (g + 1) * per));
        vlx_team_give(team);
        for (int32_t g = 0; g < runs; ++g)
            if (!ok[g]) return CODEC_ERR_CORRUPT;
        done = std::min(chunks, done + runs * per);
    }
    return CODEC_OK;
}


} // namespace

extern "C" int32_t vlx_unbwt_build_table(const uint8_t *buffer, int32_t n, int32_t primary_index,
                                         uint32_t *table, uint32_t *starts, int32_t parallel)
{
    /* Serially, counting and filling are one pass: the counter is the
     * occurrence number.  In parallel, fixed slices are counted first so that
     * each slice knows the occurrence numbers it starts from.  In the wide
     * case the entries wrap, but that form is rewritten anyway. */
    uint32_t count[256] = {};
    if (!parallel) {
        fill_slice(buffer, 0, n, primary_index, table, count);
    } else {
        uint32_t occ[kSlices][256] = {};
        const auto bound = [n](int32_t s) { return int32_t(int64_t(n) * s / kSlices); };
        const auto count_slice = [&](int32_t s) {
            for (int32_t j = bound(s); j < bound(s + 1); ++j) ++occ[s][buffer[j]];
        };
        const auto prefix = [&occ, &count]() {
            for (int32_t c = 0; c < 256; ++c)
                for (int32_t s = 0; s < kSlices; ++s) {
                    const uint32_t k = occ[s][c];
                    occ[s][c] = count[c];
                    count[c] += k;
                }
        };
        const auto fill = [&](int32_t s) { fill_slice(buffer, bound(s), bound(s + 1), primary_index, table, occ[s]); };
        if (vlx_tasks_on()) {
            vlx_task_for(kSlices, count_slice);
            prefix();
            vlx_task_for(kSlices, fill);
        } else {
            const VlxTeam team = vlx_team_take(kSlices);
#pragma omp parallel num_threads(team.size)
            {
#pragma omp for schedule(static)
                for (int32_t s = 0; s < kSlices; ++s) count_slice(s);
#pragma omp single
                prefix();
#pragma omp for schedule(static)
                for (int32_t s = 0; s < kSlices; ++s) fill(s);
            }
            vlx_team_give(team);
        }
    }
    uint32_t start = 1;
    int32_t wide = 0;
    for (int32_t c = 0; c < 256; ++c) {
        starts[c] = start;
        start += count[c];
        wide |= count[c] >= VLX_UNBWT_WIDE_COUNT;
    }
    return wide;
}

extern "C" int32_t vlx_unbwt_reconstruct_serial(uint8_t *buffer, uint32_t *table, const uint32_t *starts,
                                                int32_t n, int32_t primary_index, int32_t wide,
                                                int32_t index_count, const int32_t *indexes)
{
    return wide ? reconstruct<true>(buffer, table, starts, n, primary_index, index_count, indexes, false)
                : reconstruct<false>(buffer, table, starts, n, primary_index, index_count, indexes, false);
}

extern "C" int32_t vlx_unbwt_reconstruct_parallel(uint8_t *buffer, uint32_t *table, const uint32_t *starts,
                                                  int32_t n, int32_t primary_index, int32_t wide,
                                                  int32_t index_count, const int32_t *indexes)
{
    return wide ? reconstruct<true>(buffer, table, starts, n, primary_index, index_count, indexes, true)
                : reconstruct<false>(buffer, table, starts, n, primary_index, index_count, indexes, true);
}

extern "C" int32_t vlx_bwt_inverse(uint8_t *buffer, int32_t n, int32_t primary_index,
                                   uint8_t index_count, const int32_t *indexes, int32_t features)
{
    if (!buffer || n < 0 || primary_index <= 0 || primary_index > n) return CODEC_ERR_PARAMETER;
    if (n <= 1) return CODEC_OK;

    uint32_t *const table = static_cast<uint32_t *>(vlx_pool_alloc((size_t(n) + 1) * sizeof(uint32_t)));
    if (!table) return CODEC_ERR_MEMORY;
    /* Sampled indexes that fit the block are checked on either path, so the
     * multithreading flag never changes which blocks are accepted. */
    const bool sampled = indexes && n >= VLX_MIN_PARALLEL_BLOCK && vlx_bwt_step_of_count(n, index_count) != 0;
    const int32_t *const use = sampled ? indexes : nullptr;
    const bool parallel = sampled && (features & FEATURE_MULTITHREADING);
    uint32_t starts[256];
    const int32_t wide = vlx_unbwt_build_table(buffer, n, primary_index, table, starts, parallel);
    const int32_t result = parallel ? vlx_unbwt_reconstruct_parallel(buffer, table, starts, n, primary_index, wide,
                                                                   index_count, use)
                                    : vlx_unbwt_reconstruct_serial(buffer, table, starts, n, primary_index, wide,
                                                                   index_count, use);
    vlx_pool_free(table);
    return result;
}
