/*
 * internal.h - what the codec core and its stages agree on that no caller of
 * the library sees: a result code that never leaves the pipeline, and the
 * block length from which work inside one block is shared among threads.
 */
#ifndef VLX_INTERNAL_H
#define VLX_INTERNAL_H

#include "libvlx/vlx.h"

/* A stage gave up because its output would not be short enough to pay (LZP
 * and the coder's sub-block encoders test this as they write).  The
 * compression pipeline always absorbs it: a block without LZP, or a stored
 * block (CODEC_ERR_INCOMPRESSIBLE in place), so vlx.h's callers never see
 * it.  Kept apart from CODEC_ERR_TRUNCATED, which means a buffer that is
 * shorter than its contents need. */
#define CODEC_ERR_NO_GAIN -6

/* Blocks of this many bytes or more are sorted, coded, rebuilt, reordered
 * and reversed by a thread team when the caller allows threads; below it a
 * team's start-up and a fresh coder model per sub-block cost more than they
 * save.  Sampled BWT indexes are stored only for inputs of this size, since
 * the inverse uses them only for a parallel rebuild.  The coder's split and
 * the stored indexes make this value part of the block format. */
#define VLX_MIN_PARALLEL_BLOCK 65536

/* Both LZP parameters inside their ranges (LZP on). */
static inline bool vlx_lzp_parameters_valid(int32_t hash_bits, int32_t min_length)
{
    return min_length >= VLX_LZP_MIN_LENGTH_LOW && min_length <= VLX_LZP_MIN_LENGTH_HIGH &&
           hash_bits >= VLX_LZP_HASH_BITS_LOW && hash_bits <= VLX_LZP_HASH_BITS_HIGH;
}

#endif
