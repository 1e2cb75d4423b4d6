/*
 * bwt.h - Burrows-Wheeler Transform with sampled indexes for a parallel inverse.
 */
#ifndef VLX_BWT_H
#define VLX_BWT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Transforms n bytes (source may equal destination) and returns the primary
 * index or a negative result code.  When both index_count and indexes are
 * given, stores the count and the sampled indexes: at most 15, or with
 * multithreading on a block of 64 KiB or more at most 255 (room for 255). */
int32_t vlx_bwt_forward(const uint8_t *source, uint8_t *destination, int32_t n,
                        uint8_t *index_count, int32_t *indexes, int32_t multithreading);

/* Rebuilds the block in place; 0 or a negative result code. */
int32_t vlx_bwt_inverse(uint8_t *buffer, int32_t n, int32_t primary_index,
                        uint8_t index_count, const int32_t *indexes, int32_t features);

/* The same, and on success the walk's table is not released but handed to
 * the caller in *area (null when n <= 1): a work area of at least n + 1
 * bytes, every page of it touched, contents arbitrary, for the caller's
 * next stage to use and give back with vlx_pool_free.  On failure *area is
 * null. */
int32_t vlx_bwt_inverse_keep(uint8_t *buffer, int32_t n, int32_t primary_index, uint8_t index_count,
                             const int32_t *indexes, int32_t features, void **area);

#ifdef __cplusplus
}
#endif

#endif
