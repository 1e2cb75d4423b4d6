/*
 * bwt_internal.h - what the forward and the inverse transform share (the
 * spacing of the sampled indexes) and the inverse's two reconstruction walks,
 * declared here so that tests can drive each walk and each table form on its
 * own.  Not part of the codec's public interface.
 */
#ifndef VLX_BWT_INTERNAL_H
#define VLX_BWT_INTERNAL_H

#include "libvlx/internal.h"

#include <stdint.h>


/* One value of a byte that occurs this often no longer fits the 24 occurrence
 * bits of a merged walk entry; the position form takes over. */
#define VLX_UNBWT_WIDE_COUNT 16777216

/* Distance between sampled suffixes: the largest power of two not above
 * n / 8, and 1 below n = 16.  Stored blocks depend on this exact rule. */
static inline int32_t vlx_bwt_index_step(int32_t n)
{
    uint32_t x = n > 0 ? uint32_t(n) / 8 : 0;
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    return int32_t((x >> 1) + 1);
}

/* Sampled suffixes step, 2 step, ... below n: 1 to 15 for n >= 2. */
static inline int32_t vlx_bwt_index_count(int32_t n)
{
    return n >= 2 ? (n - 1) / vlx_bwt_index_step(n) : 0;
}

/* Dense sampling, written by the forward transform with the multithreading
 * flag for blocks of VLX_BWT_DENSE_MIN bytes or more (the size from which a
 * block's work is shared among threads): the largest power of two not above
 * n / 128, so 127 to 255 sampled suffixes.  Each step of the inverse walk
 * waits for a load from memory; 16 chunks keep at most 16 of them in flight
 * for a whole block, while up to 256 chunks let every thread of a team keep
 * its own dozen going.  The two spacings give different counts for every
 * n >= 16, so the count byte tells which one a block uses. */
#define VLX_BWT_DENSE_MIN VLX_MIN_PARALLEL_BLOCK

static inline int32_t vlx_bwt_dense_index_step(int32_t n)
{
    return vlx_bwt_index_step(n > 0 ? n / 16 : 0);
}

static inline int32_t vlx_bwt_dense_index_count(int32_t n)
{
    return n >= 2 ? (n - 1) / vlx_bwt_dense_index_step(n) : 0;
}

/* The spacing of a block of n bytes that carries `count` sampled indexes:
 * either rule, or 0 when the count fits neither. */
static inline int32_t vlx_bwt_step_of_count(int32_t n, int32_t count)
{
    if (n < 2 || count <= 0) return 0;
    if (count == vlx_bwt_index_count(n)) return vlx_bwt_index_step(n);
    if (count == vlx_bwt_dense_index_count(n)) return vlx_bwt_dense_index_step(n);
    return 0;
}

/* Blocks below this size are suffix-sorted by libdivsufsort on the calling
 * thread: a team costs more than it saves there. */
#define VLX_SUFFIX_SORT_MIN_PARALLEL 262144

/* Work budget of the parallel sorter's comparison stage, in units per byte of
 * the block; past it the block goes to libdivsufsort. */
#define VLX_SUFFIX_SORT_WORK_PER_BYTE 24


#ifdef __cplusplus
extern "C" {
#endif

/* Sorts the suffixes of text[0..n) into sa[0..n) (the order of the BWT
 * forward) on a team of up to `threads` threads.  Returns 0 when sa holds the
 * order, 1 when the comparison stage needed more than work_limit units (sa
 * then holds arbitrary values), CODEC_ERR_MEMORY when its counters could not
 * be had.  The order does not depend on the team size. */
int32_t vlx_suffix_sort_parallel(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads,
                                 int64_t work_limit);

/* 1 when at least half of evenly spaced positions of the block start 256
 * bytes that occur again somewhere in it, else 0: a cheap test for blocks
 * that lie mostly in long repeats, where the parallel sorter's comparisons
 * grow with the repeats' lengths and it would give up after wasting its
 * budget.  Runs on a team of `threads`; the answer does not depend on it. */
int32_t vlx_suffix_sort_is_repetitive(const uint8_t *text, int32_t n, int32_t threads);

/* Sorts text[0..n) by one reduction step of induced sorting on a team of
 * up to `threads`: the LMS suffixes in the order of the string of names of
 * their LMS substrings, which goes through the same dispatch as a block of
 * its own when the names fit a byte and is sorted by prefix doubling
 * otherwise.  Returns 0 when sa holds the order, 1 when the doubling's
 * counters do not fit beside the string of names (sa then holds arbitrary
 * values), CODEC_ERR_MEMORY.  For blocks that lie in long repeats, where the
 * comparison sort gives up; the order does not depend on the team size. */
int32_t vlx_suffix_sort_reduced(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads);

/* The suffix sort of the BWT forward: for a block large enough, the team
 * sorter on the runtime's team for this call when the flag is set (else on
 * one thread), and where the block lies in long repeats or the sorter gives
 * up, the reduction on a team of several threads; libdivsufsort for small
 * blocks and whatever neither sorts.  0, CODEC_ERR_MEMORY or
 * CODEC_ERR_PARAMETER. */
int32_t vlx_suffix_sort(const uint8_t *text, int32_t *sa, int32_t n, int32_t multithreading);

/* Blocks below this many bytes can have their preceding bytes left in the
 * suffix array's entries (vlx_suffix_sort_bytes): positions fit 24 bits. */
#define VLX_SUFFIX_SORT_BYTES_BELOW (1 << 24)

/* vlx_suffix_sort for the BWT forward: returns 1 when every entry but suffix
 * 0's holds its suffix in bits 0 to 23 and the byte before it in bits 24 to
 * 31 (the team sorter on a block below VLX_SUFFIX_SORT_BYTES_BELOW bytes, so
 * the BWT reads no text), 0 when sa is plain, or a negative result code. */
int32_t vlx_suffix_sort_bytes(const uint8_t *text, int32_t *sa, int32_t n, int32_t multithreading);

/* Fills the merged walk table (n + 1 entries, zero-filled by the caller) and
 * the byte starts (256 entries, the first row of each byte value) from the
 * transformed block, on a team of threads when parallel is set (same table).
 * Returns 1 when some byte value occurs 2^24 times or more (the wide flag),
 * else 0.  The caller has checked 1 <= primary_index <= n. */
int32_t vlx_unbwt_build_table(const uint8_t *buffer, int32_t n, int32_t primary_index,
                              uint32_t *table, uint32_t *starts, int32_t parallel);

/* Blocks below this many bytes use the pair form: the rows 0..n and the trap
 * row n + 1 fit the 24 upper bits of an entry. */
#define VLX_UNBWT_PAIRS_BELOW 16777215

/* Fills the pair form (n + 2 entries, which need no clearing: entry r holds
 * the row two last-to-first steps on and row r's byte, the primary row and
 * the trap row n + 1 lead to the trap) and the byte starts from the
 * transformed block, on a team of threads when parallel is set (same table).
 * Returns 0, CODEC_ERR_MEMORY, or CODEC_ERR_PARAMETER when n is below 2 or
 * not below VLX_UNBWT_PAIRS_BELOW or the primary index is outside 1..n. */
int32_t vlx_unbwt_build_pairs(const uint8_t *buffer, int32_t n, int32_t primary_index,
                              uint32_t *table, uint32_t *starts, int32_t parallel);

/* Table forms of the reconstruction walks. */
#define VLX_UNBWT_MERGED 0   /* vlx_unbwt_build_table, no byte value 2^24 times */
#define VLX_UNBWT_POSITION 1 /* vlx_unbwt_build_table, rewritten by the walk */
#define VLX_UNBWT_PAIRS 2    /* vlx_unbwt_build_pairs */

/* Rebuild the block in place from a table of the given form; the position
 * form is first rewritten from the merged table of vlx_unbwt_build_table,
 * which still needs the transformed bytes in the buffer, and is the one to
 * use when that returned 1.  With sampled indexes (index_count of them, a
 * count of either spacing, n >= 2) the block is walked in chunks that start
 * and end at the sampled rows: the serial walk takes them side by side on the
 * calling thread, the parallel one shares them out over a team of the
 * default size.  Both check the same chunk boundaries, so both accept exactly
 * the same blocks.  The pair form takes no odd spacing of indexes
 * (CODEC_ERR_PARAMETER).  0 or CODEC_ERR_CORRUPT: the buffer then holds
 * arbitrary bytes. */
int32_t vlx_unbwt_reconstruct_serial(uint8_t *buffer, uint32_t *table, const uint32_t *starts,
                                     int32_t n, int32_t primary_index, int32_t form,
                                     int32_t index_count, const int32_t *indexes);
int32_t vlx_unbwt_reconstruct_parallel(uint8_t *buffer, uint32_t *table, const uint32_t *starts,
                                       int32_t n, int32_t primary_index, int32_t form,
                                       int32_t index_count, const int32_t *indexes);

#ifdef __cplusplus
}
#endif

#endif
