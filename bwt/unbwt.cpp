/*
 * unbwt.cpp - Burrows-Wheeler Transform, inverse direction.
 *
 * Every step of the walk is a load that depends on the previous one and, on
 * a large block, misses the cache: the walk runs at the speed of memory
 * latency, not of the core.  So the table of a block below 2^24 - 1 bytes
 * (the pair form) lets one load place two bytes: the entry of a row holds
 * the row two steps on and the row's own byte, and the second byte is the
 * first byte of the row it lands on, which a small table of 256-row
 * segments gives (about n / 256 bytes, in cache).  The one row whose double
 * step would pass the end of text, and the primary row itself, lead to a
 * trap row that leads to itself, so a walk that meets the end too early is
 * caught where its chunk ends.  Larger blocks keep a row's byte and its
 * occurrence number in one entry (merged form: one table read and one byte
 * start read a byte), and when one byte value fills 2^24 rows or more, one
 * row number per entry (position form, the byte found by an 8-step search
 * over the 256 range ends).
 *
 * Large blocks carry sampled rows that cut the walk into independent chunks
 * (8 to 16, or 128 to 256 in blocks written for parallel decoding); a thread
 * walks up to 16 of them side by side, keeping that many loads in flight,
 * and a team of threads shares the groups out, so that the machine has as
 * many loads in flight as its threads can carry.  The tables are filled by
 * the team in fixed slices; the pair form is built straight from the
 * transformed bytes (see build_pairs), with no second block-sized array.
 *
 * Hostile input.  Whatever the transformed bytes, every table entry names a
 * row inside the table (an occurrence number is below its byte's count), so
 * the walk cannot leave the table.  What a crafted block can do is describe
 * no block at all: the walk then meets the row where it must end (the
 * primary row in the merged and pair forms, the terminator row in the
 * position form) before it has placed every byte.  Each chunk stops at that
 * row (or, in the pair form, falls into the trap), and must end exactly on
 * the row where the next chunk starts; the chunk boundaries are the sampled
 * rows, checked against 1..n first.  A block passes all of this only if the
 * walk is the single cycle through all n + 1 rows that the forward transform
 * produces, so an accepted block is one that the forward transform maps back
 * to the same bytes, primary index and sampled indexes.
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

/* The row every double step that passes the end of text lands on, and the
 * primary row's entry: it leads to itself, so a walk that falls into it
 * stays there, inside the table, and ends on no chunk boundary. */
inline uint32_t trap_row(int32_t n) { return uint32_t(n) + 1; }

/* The first byte of a row in the pair form: the segment table gives the
 * byte of the segment's first row, and the few segments in which a byte
 * value's range begins are finished by the range ends (next[255] is
 * UINT32_MAX, so the loop stops on every row, the trap row included). */
struct FirstBytes {
    const uint8_t *segment;
    const uint32_t *next; /* next[c]: the first row after the range of c */

    uint8_t of(uint32_t row) const
    {
        uint32_t c = segment[row >> 8];
        while (row >= next[c]) ++c;
        return uint8_t(c);
    }
};

enum class Form { kMerged, kPosition, kPairs };

/* One step of the walk from `row`: places its bytes (one, or two in the pair
 * form) and moves the row on.  Merged and pair forms: last-to-first, the
 * bytes precede the next row's suffix, filled downwards.  Position form:
 * first-to-last, the byte opens the current row.  The row where the whole
 * walk must end (`stop`) is never stepped from in the merged and position
 * forms; in the pair form it leads to the trap. */
template <Form kForm>
struct Walk {
    const uint32_t *table;
    const uint32_t *lookup; /* byte starts (merged, pairs) or range ends (position) */
    uint32_t stop;          /* the primary row, or the terminator row 0 (position) */
    FirstBytes first;       /* pair form only */
    static constexpr int32_t kDirection = kForm == Form::kPosition ? 1 : -1;
    static constexpr int32_t kBytes = kForm == Form::kPairs ? 2 : 1;

    void step(uint8_t *out, int32_t pos, uint32_t &row) const
    {
        if constexpr (kForm == Form::kPosition) {
            out[pos] = byte_of_row(lookup, row);
            row = table[row - 1];
        } else if constexpr (kForm == Form::kMerged) {
            const uint32_t e = table[row];
            row = (e >> 8) + lookup[e & 0xFF];
            out[pos] = uint8_t(e);
        } else {
            const uint32_t e = table[row];
            row = e >> 8;
            out[pos] = uint8_t(e);
            out[pos - 1] = first.of(row);
        }
    }
};

/* Chains one thread walks side by side: about what a core keeps in flight. */
constexpr int32_t kGroup = 16;

struct Chain {
    uint32_t row, end;   /* current row; the row the chunk must end on */
    int32_t pos, left;   /* next position to fill; steps still to take */
};

/* Rebuilds chunks [begin, end) at once, one step of each in turn: each step
 * is a dependent load that misses the cache, so walking several chunks side
 * by side keeps that many loads in flight on one thread.  Each chunk starts
 * on its own boundary and must end exactly on the next one in walking
 * direction without meeting the stop row on the way.  In the pair form a
 * chunk of odd length takes one single step first; only a chunk that starts
 * at row 0, whose single step is known (row 0's byte is the first of its
 * value), may have one (the caller sees to it). */
template <Form kForm>
bool walk_group(uint8_t *out, const Walk<kForm> &w, const Chunks &ch, int32_t begin, int32_t end)
{
    constexpr bool kPairs = kForm == Form::kPairs;
    constexpr bool kForward = kForm == Form::kPosition;
    Chain chains[kGroup];
    int32_t k = 0;
    for (int32_t p = begin; p < end; ++p) {
        Chain &c = chains[k++];
        c.row = kForward ? ch.boundary(p) : ch.boundary(p + 1);
        c.end = kForward ? ch.boundary(p + 1) : ch.boundary(p);
        c.pos = kForward ? ch.first(p) : ch.last(p);
        c.left = ch.last(p) - ch.first(p) + 1;
        if (kPairs && (c.left & 1)) {
            if (c.row != 0) return false;
            const uint8_t byte = uint8_t(w.table[0]);
            out[c.pos--] = byte;
            c.row = w.lookup[byte];
            if (--c.left == 0) {
                if (c.row != c.end) return false;
                --k;
                continue;
            }
        }
        c.left /= Walk<kForm>::kBytes;
    }
    while (k > 0) {
        int32_t len = chains[0].left;
        for (int32_t j = 1; j < k; ++j) len = std::min(len, chains[j].left);
        /* len - 1 steps that must not reach the stop row (in the pair form
         * the trap keeps such a walk off its end row), then the last step of
         * this round, after which finished chains are checked. */
        for (int32_t s = 1; s < len; ++s)
            for (int32_t j = 0; j < k; ++j) {
                Chain &c = chains[j];
                w.step(out, c.pos, c.row);
                c.pos += Walk<kForm>::kDirection * Walk<kForm>::kBytes;
                if (!kPairs && c.row == w.stop) return false;
            }
        int32_t kept = 0;
        for (int32_t j = 0; j < k; ++j) {
            Chain c = chains[j];
            w.step(out, c.pos, c.row);
            c.pos += Walk<kForm>::kDirection * Walk<kForm>::kBytes;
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
template <Form kForm>
bool walk_chunks(uint8_t *out, const Walk<kForm> &w, const Chunks &ch, int32_t begin, int32_t end)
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

/* body(0) .. body(count - 1): as tasks when the caller has asked for them,
 * on a team of up to `count` threads when parallel, else in turn. */
template <class Body>
void for_slices(int32_t count, bool parallel, const Body &body)
{
    if (!parallel || count <= 1) {
        for (int32_t s = 0; s < count; ++s) body(s);
    } else if (vlx_tasks_on()) {
        vlx_task_for(count, body, true);
    } else {
        const VlxTeam team = vlx_team_take(count);
#pragma omp parallel for num_threads(team.size) schedule(static)
        for (int32_t s = 0; s < count; ++s) body(s);
        vlx_team_give(team);
    }
}

/* The segment table of the pair form: the first byte of every 256th row. */
void build_segments(uint8_t *segment, const uint32_t *next, int32_t n)
{
    uint32_t c = 0;
    for (uint32_t i = 0; i <= uint32_t(n + 1) >> 8; ++i) {
        while (next[c] <= i << 8) ++c;
        segment[i] = uint8_t(c);
    }
}

template <Form kForm>
int32_t reconstruct(uint8_t *buffer, uint32_t *table, const uint32_t *starts, int32_t n,
                    int32_t primary, int32_t count, const int32_t *indexes, bool parallel)
{
    const int32_t step = indexes ? vlx_bwt_step_of_count(n, count) : 0;
    if (step == 0) indexes = nullptr;
    Chunks ch{indexes, n, indexes ? step : n, indexes ? count : 0, uint32_t(primary)};
    if (indexes && !indexes_valid(indexes, ch.count, n, primary)) return CODEC_ERR_CORRUPT;

    uint32_t ends[256];
    Walk<kForm> w{table, starts, uint32_t(primary), {}};
    uint8_t *segment = nullptr;
    if constexpr (kForm == Form::kPosition) {
        build_position_table(buffer, table, starts, n, primary, ends);
        w = Walk<kForm>{table, ends, 0, {}};
    } else if constexpr (kForm == Form::kPairs) {
        /* Only the chunk that starts at row 0 may be odd. */
        if (n >= VLX_UNBWT_PAIRS_BELOW || (indexes && (step & 1))) return CODEC_ERR_PARAMETER;
        for (int32_t c = 0; c < 255; ++c) ends[c] = starts[c + 1];
        ends[255] = UINT32_MAX;
        segment = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed((size_t(n + 1) >> 8) + 1));
        if (!segment) return CODEC_ERR_MEMORY;
        build_segments(segment, ends, n);
        w.first = FirstBytes{segment, ends};
    }
    const auto verdict = [segment](bool ok) {
        vlx_pool_free(segment);
        return ok ? CODEC_OK : CODEC_ERR_CORRUPT;
    };

    /* One thread walks all chunks, kGroup at a time.  A team cuts them into
     * runs of neighbouring chunks, a whole number of rounds of runs for every
     * thread and no run longer than kGroup, handed out one at a time; each
     * thread walks its run side by side.  Every cut checks the same chunks
     * against the same rows. */
    const int32_t chunks = ch.count + 1;
    if (!parallel) return verdict(walk_chunks(buffer, w, ch, 0, chunks));

    bool ok[256];
    if (vlx_tasks_on()) {
        /* As tasks of the team: runs of kGroup / 4 to kGroup chunks, about
         * two for every thread of the team, so that a block walked alone
         * ends about as soon as one run of the team's share. */
        const int32_t share = (chunks + 2 * omp_get_num_threads() - 1) / (2 * omp_get_num_threads());
        const int32_t per = std::min(kGroup, std::max(kGroup / 4, share));
        const int32_t runs = (chunks + per - 1) / per;
        vlx_task_for(
            runs, [&](int32_t g) { ok[g] = walk_group(buffer, w, ch, g * per, std::min(chunks, (g + 1) * per)); },
            true);
        return verdict(std::all_of(ok, ok + runs, [](bool b) { return b; }));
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
        if (!std::all_of(ok, ok + runs, [](bool b) { return b; })) return verdict(false);
        done = std::min(chunks, done + runs * per);
    }
    return verdict(true);
}

/* The pair form, straight from the transformed bytes.  Entry r (r != the
 * primary row) is LF(LF(r)) << 8 | L(r), where L(r) is row r's byte and
 * LF(r) = C[L(r)] + (occurrences of L(r) in the rows before r).
 *
 * Walk the rows j in order, as the merged form is filled: s = LF(j) comes
 * from the byte counters.  Within the range of one byte value c, the rows s
 * are met in ascending order, one for each c among the rows j; so a set of
 * 256 counters per value c, started at the ranks of every byte at the first
 * s that the walk meets for c and advanced by L(s) at each s, gives the
 * rank of L(s) at s, and with it LF(s).  The rows s of one value are read in
 * order, so the bytes L(s) come from about as many streams as there are
 * byte values, in cache; the entries are written in order.
 *
 * In fixed slices of the rows j, on a team: (1) count the bytes of every
 * slice, which gives C and the occurrence numbers each slice starts from,
 * and so the first row s0 it meets for each value; (2) the ranks of every
 * byte at each s0, by counting up to it from the start of the slice of rows
 * it lies in; (3) fill.  Positions in U (the transformed bytes, no byte for
 * the primary row) stand for rows: row r holds U[r] below the primary row
 * and U[r - 1] above it. */
struct PairBuild {
    const uint8_t *u;
    int32_t n, primary, slices; /* kSlices */
    uint32_t starts[256];
    uint32_t before[kSlices][256]; /* occurrences of each byte before slice q */
    uint16_t slot[kSlices][256];   /* where the counters of slice q for value c are */
    uint32_t *ranks;               /* [slot][x], for the values each slice holds */

    int32_t bound(int32_t q) const { return int32_t(int64_t(n) * q / slices); }
    /* The U position where the ranks of row s are counted: U[0..v) holds
     * exactly the bytes of the rows before s (the primary row has none). */
    int32_t position_of(uint32_t s) const { return int32_t(s) - (int32_t(s) > primary); }
    uint32_t *counters(int32_t q, int32_t c) const { return ranks + size_t(slot[q][c]) * 256; }
};

struct RankPoint {
    int32_t at;     /* U position */
    int32_t q, c;   /* the slice and value whose counters start there */
};

/* Byte counts kept in four tables, one for each position modulo 4, so that
 * runs of one byte value do not wait on their own increments. */
struct Histogram {
    uint32_t part[4][256];

    void clear() { std::fill(&part[0][0], &part[0][0] + 4 * 256, 0u); }
    void add(const uint8_t *p, int32_t len)
    {
        int32_t j = 0;
        for (; j + 4 <= len; j += 4) {
            ++part[0][p[j]];
            ++part[1][p[j + 1]];
            ++part[2][p[j + 2]];
            ++part[3][p[j + 3]];
        }
        for (; j < len; ++j) ++part[0][p[j]];
    }
    void sum(const uint32_t *base, uint32_t *into) const
    {
        for (int32_t c = 0; c < 256; ++c) into[c] = base[c] + part[0][c] + part[1][c] + part[2][c] + part[3][c];
    }
};

/* One slice's fill state: its occurrence counters and, for each value it
 * holds, the counters that give LF of that value's rows. */
struct FillLane {
    uint32_t occ[256];
    uint32_t *counters[256];
};

inline uint32_t pair_entry(const uint8_t *u, const uint32_t *starts, FillLane &lane, uint32_t c,
                           uint32_t primary, uint32_t trap)
{
    const uint32_t s = starts[c] + lane.occ[c]++;
    if (s == primary) return trap | c;
    const uint32_t x = u[s - (s > primary)];
    return (starts[x] + lane.counters[c][x]++) << 8 | c;
}

/* Slices q and q + 1 side by side: each fill step waits on its counters (the
 * same value comes in runs), so two independent slices in one loop keep the
 * core busy (four were slower: their counters crowd the cache).  Each loop
 * runs where neither slice crosses the primary row, so that the row of each
 * byte is its position plus a constant. */
void fill_pairs(const PairBuild &b, int32_t q, uint32_t *table)
{
    FillLane lane[2];
    uint32_t starts[256];
    std::copy(b.starts, b.starts + 256, starts);
    for (int32_t l = 0; l < 2; ++l) {
        std::copy(b.before[q + l], b.before[q + l] + 256, lane[l].occ);
        for (int32_t c = 0; c < 256; ++c) lane[l].counters[c] = b.counters(q + l, c);
    }
    const int32_t primary = b.primary;
    const uint32_t trap = trap_row(b.n) << 8;
    const uint8_t *const u = b.u;
    const int32_t lo0 = b.bound(q), lo1 = b.bound(q + 1), hi1 = b.bound(q + 2);
    const int32_t both = std::min(lo1 - lo0, hi1 - lo1);
    /* Steps i where lane 0 or lane 1 reaches the primary row's position. */
    const int32_t cut0 = std::min(both, std::max(0, primary - lo0));
    const int32_t cut1 = std::min(both, std::max(0, primary - lo1));
    const int32_t cuts[4] = {0, std::min(cut0, cut1), std::max(cut0, cut1), both};
    for (int32_t k = 0; k < 3; ++k) {
        const int32_t from = cuts[k], to = cuts[k + 1];
        uint32_t *const d0 = table + lo0 + (lo0 + from >= primary);
        uint32_t *const d1 = table + lo1 + (lo1 + from >= primary);
        for (int32_t i = from; i < to; ++i) {
            d0[i] = pair_entry(u, starts, lane[0], u[lo0 + i], uint32_t(primary), trap);
            d1[i] = pair_entry(u, starts, lane[1], u[lo1 + i], uint32_t(primary), trap);
        }
    }
    for (int32_t j = lo0 + both; j < lo1; ++j)
        table[j + (j >= primary)] = pair_entry(u, starts, lane[0], u[j], uint32_t(primary), trap);
    for (int32_t j = lo1 + both; j < hi1; ++j)
        table[j + (j >= primary)] = pair_entry(u, starts, lane[1], u[j], uint32_t(primary), trap);
}

} // namespace

extern "C" int32_t vlx_unbwt_build_pairs(const uint8_t *buffer, int32_t n, int32_t primary_index,
                                         uint32_t *table, uint32_t *starts, int32_t parallel)
{
    if (n < 2 || n >= VLX_UNBWT_PAIRS_BELOW || primary_index < 1 || primary_index > n) return CODEC_ERR_PARAMETER;
    PairBuild b;
    b.u = buffer;
    b.n = n;
    b.primary = primary_index;
    b.slices = kSlices;
    uint32_t(*const before)[256] = b.before;

    /* (1) Bytes of every slice, then C and where every slice starts. */
    uint32_t counted[kSlices][256];
    for_slices(kSlices, parallel, [&](int32_t q) {
        Histogram h;
        h.clear();
        h.add(buffer + b.bound(q), b.bound(q + 1) - b.bound(q));
        const uint32_t zero[256] = {};
        h.sum(zero, counted[q]);
    });
    uint32_t total[256] = {};
    for (int32_t q = 0; q < kSlices; ++q)
        for (int32_t c = 0; c < 256; ++c) {
            before[q][c] = total[c];
            total[c] += counted[q][c];
        }
    for (uint32_t c = 0, start = 1; c < 256; ++c) {
        b.starts[c] = start;
        start += total[c];
    }

    /* (2) The first row each slice meets for each value it holds, and the
     * ranks there, counted within the slice of U that holds it. */
    RankPoint points[kSlices * 256];
    int32_t count = 0;
    /* Every slot is set, so that a lane may take the counters of any value. */
    std::fill(&b.slot[0][0], &b.slot[0][0] + kSlices * 256, uint16_t(0));
    for (int32_t q = 0; q < kSlices; ++q)
        for (int32_t c = 0; c < 256; ++c)
            if (counted[q][c]) {
                b.slot[q][c] = uint16_t(count);
                points[count++] = RankPoint{b.position_of(b.starts[c] + before[q][c]), q, c};
            }
    std::sort(points, points + count, [](const RankPoint &x, const RankPoint &y) { return x.at < y.at; });
    b.ranks = static_cast<uint32_t *>(vlx_pool_alloc_unzeroed(size_t(count) * 256 * sizeof(uint32_t)));
    if (!b.ranks) return CODEC_ERR_MEMORY;
    for_slices(kSlices, parallel, [&](int32_t r) {
        /* Points at n (past the last byte) belong to the last slice. */
        const int32_t lo = b.bound(r), hi = r + 1 == kSlices ? n + 1 : b.bound(r + 1);
        const RankPoint *p = std::lower_bound(points, points + count, lo,
                                              [](const RankPoint &x, int32_t at) { return x.at < at; });
        Histogram h;
        h.clear();
        for (int32_t j = lo; p < points + count && p->at < hi; ++p) {
            h.add(buffer + j, p->at - j);
            j = p->at;
            h.sum(before[r], b.counters(p->q, p->c));
        }
    });

    /* (3) Fill; the primary row and the trap lead to the trap. */
    for_slices(kSlices / 2, parallel, [&](int32_t g) { fill_pairs(b, 2 * g, table); });
    table[primary_index] = trap_row(n) << 8;
    table[trap_row(n)] = trap_row(n) << 8;
    vlx_pool_free(b.ranks);
    std::copy(b.starts, b.starts + 256, starts);
    return 0;
}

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
            vlx_task_for(kSlices, count_slice, true);
            prefix();
            vlx_task_for(kSlices, fill, true);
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

namespace {

int32_t reconstruct_form(uint8_t *buffer, uint32_t *table, const uint32_t *starts, int32_t n, int32_t primary,
                         int32_t form, int32_t count, const int32_t *indexes, bool parallel)
{
    switch (form) {
    case VLX_UNBWT_MERGED:
        return reconstruct<Form::kMerged>(buffer, table, starts, n, primary, count, indexes, parallel);
    case VLX_UNBWT_POSITION:
        return reconstruct<Form::kPosition>(buffer, table, starts, n, primary, count, indexes, parallel);
    case VLX_UNBWT_PAIRS:
        return reconstruct<Form::kPairs>(buffer, table, starts, n, primary, count, indexes, parallel);
    default: return CODEC_ERR_PARAMETER;
    }
}

} // namespace

extern "C" int32_t vlx_unbwt_reconstruct_serial(uint8_t *buffer, uint32_t *table, const uint32_t *starts,
                                                int32_t n, int32_t primary_index, int32_t form,
                                                int32_t index_count, const int32_t *indexes)
{
    return reconstruct_form(buffer, table, starts, n, primary_index, form, index_count, indexes, false);
}

extern "C" int32_t vlx_unbwt_reconstruct_parallel(uint8_t *buffer, uint32_t *table, const uint32_t *starts,
                                                  int32_t n, int32_t primary_index, int32_t form,
                                                  int32_t index_count, const int32_t *indexes)
{
    return reconstruct_form(buffer, table, starts, n, primary_index, form, index_count, indexes, true);
}

namespace {

/* A table of n + 1 entries or more outlives the walk as the caller's area
 * of at least n + 1 bytes, already faulted in; a failed walk's is released. */
void hand_over(uint32_t *table, int32_t result, void **keep)
{
    if (keep && result == 0) *keep = table;
    else vlx_pool_free(table);
}

} // namespace

namespace {

/* The table is released, or handed to the caller through keep. */
int32_t bwt_inverse(uint8_t *buffer, int32_t n, int32_t primary_index, uint8_t index_count,
                    const int32_t *indexes, int32_t features, void **keep)
{
    if (keep) *keep = nullptr;
    if (!buffer || n < 0 || primary_index <= 0 || primary_index > n) return CODEC_ERR_PARAMETER;
    if (n <= 1) return CODEC_OK;

    /* Sampled indexes that fit the block are checked on either path, so the
     * multithreading flag never changes which blocks are accepted. */
    const int32_t step = vlx_bwt_step_of_count(n, index_count);
    const bool sampled = indexes && n >= VLX_MIN_PARALLEL_BLOCK && step != 0;
    const int32_t *const use = sampled ? indexes : nullptr;
    const bool parallel = sampled && (features & FEATURE_MULTITHREADING);
    /* The pair form for every block whose rows fit its entries and whose
     * chunks are even but for the one that starts at row 0. */
    const bool pairs = n < VLX_UNBWT_PAIRS_BELOW && (!use || step % 2 == 0);
    uint32_t starts[256];
    int32_t result;
    if (pairs) {
        /* Every entry is written before it is read. */
        uint32_t *const table =
            static_cast<uint32_t *>(vlx_pool_alloc_unzeroed((size_t(n) + 2) * sizeof(uint32_t)));
        if (!table) return CODEC_ERR_MEMORY;
        result = vlx_unbwt_build_pairs(buffer, n, primary_index, table, starts, parallel);
        if (result == 0)
            result = parallel ? vlx_unbwt_reconstruct_parallel(buffer, table, starts, n, primary_index,
                                                               VLX_UNBWT_PAIRS, index_count, use)
                              : vlx_unbwt_reconstruct_serial(buffer, table, starts, n, primary_index,
                                                             VLX_UNBWT_PAIRS, index_count, use);
        hand_over(table, result, keep);
        return result;
    }
    uint32_t *const table = static_cast<uint32_t *>(vlx_pool_alloc((size_t(n) + 1) * sizeof(uint32_t)));
    if (!table) return CODEC_ERR_MEMORY;
    const int32_t wide = vlx_unbwt_build_table(buffer, n, primary_index, table, starts, parallel);
    const int32_t form = wide ? VLX_UNBWT_POSITION : VLX_UNBWT_MERGED;
    result = parallel ? vlx_unbwt_reconstruct_parallel(buffer, table, starts, n, primary_index, form, index_count, use)
                      : vlx_unbwt_reconstruct_serial(buffer, table, starts, n, primary_index, form, index_count, use);
    hand_over(table, result, keep);
    return result;
}

} // namespace

extern "C" int32_t vlx_bwt_inverse(uint8_t *buffer, int32_t n, int32_t primary_index,
                                   uint8_t index_count, const int32_t *indexes, int32_t features)
{
    return bwt_inverse(buffer, n, primary_index, index_count, indexes, features, nullptr);
}

extern "C" int32_t vlx_bwt_inverse_keep(uint8_t *buffer, int32_t n, int32_t primary_index, uint8_t index_count,
                                        const int32_t *indexes, int32_t features, void **area)
{
    return bwt_inverse(buffer, n, primary_index, index_count, indexes, features, area);
}
