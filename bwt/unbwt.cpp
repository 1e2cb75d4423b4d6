/*
 * unbwt.cpp - Burrows-Wheeler Transform, inverse direction.
 *
 * The walk table keeps a row's byte and its occurrence number in one 32-bit
 * entry (merged form), so each step of the walk costs one table read and one
 * byte start read.  Only when one byte value fills 2^24 rows or more does the
 * walk switch to the position form (one row number per entry, the byte found
 * by an 8-step search over the 256 range ends).  Large blocks carry sampled
 * rows that cut the walk into independent chunks, rebuilt on all threads.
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
#include "libvlx/vlx.h"

#include <omp.h>

namespace {

constexpr uint32_t kFail = UINT32_MAX; /* never a row: rows are at most n <= 2^31 - 1 */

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

/* Merged form, last-to-first: fills positions last down to first from `row`
 * and returns the row reached after the first position, or kFail when the
 * primary row is met earlier (a block that is not a transform). */
uint32_t walk_merged(uint8_t *out, const uint32_t *table, const uint32_t *starts,
                     uint32_t row, int32_t first, int32_t last, uint32_t primary)
{
    for (int32_t i = last; i > first; --i) {
        const uint32_t e = table[row];
        out[i] = uint8_t(e);
        row = (e >> 8) + starts[e & 0xFF];
        if (row == primary) return kFail;
    }
    const uint32_t e = table[row];
    out[first] = uint8_t(e);
    return (e >> 8) + starts[e & 0xFF];
}

/* The byte of a row: the smallest value whose range ends at or after it.
 * ends[] is non-decreasing and ends[255] = n >= row. */
inline uint8_t byte_of_row(const uint32_t *ends, uint32_t row)
{
    uint32_t c = 0;
    for (uint32_t bit = 128; bit; bit >>= 1)
        if (ends[c + bit - 1] < row) c += bit;
    return uint8_t(c);
}

/* Position form, first-to-last: fills positions first up to last from `row`
 * (>= 1) and returns the row reached after the last one, or kFail when the
 * terminator row is met earlier. */
uint32_t walk_position(uint8_t *out, const uint32_t *table, const uint32_t *ends,
                       uint32_t row, int32_t first, int32_t last)
{
    for (int32_t i = first; i < last; ++i) {
        out[i] = byte_of_row(ends, row);
        row = table[row - 1];
        if (row == 0) return kFail;
    }
    out[last] = byte_of_row(ends, row);
    return table[row - 1];
}

/* Rewrites the table in the position form: entry x, for row x + 1, holds the
 * row whose byte opens it.  Reads the transformed bytes, so it runs before
 * any walk writes the buffer.  ends[c] is the last row of byte value c. */
void build_position_table(const uint8_t *in, uint32_t *table, const uint32_t *starts,
                          int32_t n, int32_t primary, uint32_t *ends)
{
    for (int32_t c = 0; c < 256; ++c) ends[c] = starts[c] - 1;
    for (int32_t j = 0; j < primary; ++j) table[ends[in[j]]++] = uint32_t(j);
    for (int32_t j = primary; j < n; ++j) table[ends[in[j]]++] = uint32_t(j) + 1;
}

/* One chunk in either form: starts on its own boundary and must end on the
 * next one in walking direction. */
template <bool kWide>
bool decode_chunk(uint8_t *out, const uint32_t *table, const uint32_t *lookup,
                  const Chunks &ch, int32_t p)
{
    if constexpr (kWide) {
        const uint32_t end = walk_position(out, table, lookup, ch.boundary(p), ch.first(p), ch.last(p));
        return end == ch.boundary(p + 1);
    } else {
        const uint32_t end = walk_merged(out, table, lookup, ch.boundary(p + 1), ch.first(p), ch.last(p),
                                         ch.primary);
        return end == ch.boundary(p);
    }
}

template <bool kWide>
int32_t reconstruct(uint8_t *buffer, uint32_t *table, const uint32_t *starts, int32_t n,
                    int32_t primary, const int32_t *indexes, bool parallel)
{
    Chunks ch{indexes, n, vlx_bwt_index_step(n), indexes ? vlx_bwt_index_count(n) : 0, uint32_t(primary)};
    if (indexes && !indexes_valid(indexes, ch.count, n, primary)) return CODEC_ERR_CORRUPT;

    uint32_t ends[256];
    const uint32_t *lookup = starts;
    if constexpr (kWide) {
        build_position_table(buffer, table, starts, n, primary, ends);
        lookup = ends;
    }

    if (!parallel) {
        for (int32_t p = 0; p <= ch.count; ++p)
            if (!decode_chunk<kWide>(buffer, table, lookup, ch, p)) return CODEC_ERR_CORRUPT;
        return CODEC_OK;
    }

    /* One verdict slot per chunk, read after the region: no lock, no atomic. */
    bool ok[16];
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t p = 0; p <= ch.count; ++p) ok[p] = decode_chunk<kWide>(buffer, table, lookup, ch, p);
    for (int32_t p = 0; p <= ch.count; ++p)
        if (!ok[p]) return CODEC_ERR_CORRUPT;
    return CODEC_OK;
}

} // namespace

extern "C" int32_t vlx_unbwt_build_table(const uint8_t *buffer, int32_t n, int32_t primary_index,
                                         uint32_t *table, uint32_t *starts)
{
    /* Counting and filling in one pass; the counter is the occurrence number.
     * In the wide case the entries wrap, but that form is rewritten anyway. */
    uint32_t count[256] = {};
    for (int32_t j = 0; j < primary_index; ++j) {
        const uint8_t c = buffer[j];
        table[j] = count[c]++ << 8 | c;
    }
    for (int32_t j = primary_index; j < n; ++j) {
        const uint8_t c = buffer[j];
        table[j + 1] = count[c]++ << 8 | c;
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
                                                const int32_t *indexes)
{
    return wide ? reconstruct<true>(buffer, table, starts, n, primary_index, indexes, false)
                : reconstruct<false>(buffer, table, starts, n, primary_index, indexes, false);
}

extern "C" int32_t vlx_unbwt_reconstruct_parallel(uint8_t *buffer, uint32_t *table, const uint32_t *starts,
                                                  int32_t n, int32_t primary_index, int32_t wide,
                                                  const int32_t *indexes)
{
    return wide ? reconstruct<true>(buffer, table, starts, n, primary_index, indexes, true)
                : reconstruct<false>(buffer, table, starts, n, primary_index, indexes, true);
}

extern "C" int32_t vlx_bwt_inverse(uint8_t *buffer, int32_t n, int32_t primary_index,
                                   uint8_t index_count, const int32_t *indexes, int32_t features)
{
    if (!buffer || n < 0 || primary_index <= 0 || primary_index > n) return CODEC_ERR_PARAMETER;
    if (n <= 1) return CODEC_OK;

    uint32_t *const table = static_cast<uint32_t *>(page_alloc((size_t(n) + 1) * sizeof(uint32_t)));
    if (!table) return CODEC_ERR_MEMORY;
    uint32_t starts[256];
    const int32_t wide = vlx_unbwt_build_table(buffer, n, primary_index, table, starts);

    /* Sampled indexes that fit the block are checked on either path, so the
     * multithreading flag never changes which blocks are accepted. */
    const bool sampled = indexes && n >= VLX_UNBWT_MIN_PARALLEL && index_count == uint8_t(vlx_bwt_index_count(n));
    const int32_t *const use = sampled ? indexes : nullptr;
    const int32_t result = sampled && (features & FEATURE_MULTITHREADING)
                               ? vlx_unbwt_reconstruct_parallel(buffer, table, starts, n, primary_index, wide, use)
                               : vlx_unbwt_reconstruct_serial(buffer, table, starts, n, primary_index, wide, use);
    page_free(table);
    return result;
}
