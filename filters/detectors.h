/*
 * detectors.h - segmentation, record-size and context-direction detectors.
 * The entry points the archive driver calls are declared in libvlx/vlx.h;
 * these are the pieces below them, kept callable for tests and benchmarks.
 */
#ifndef VLX_DETECTORS_H
#define VLX_DETECTORS_H

#include "libvlx/vlx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed-point log2 in 1/65536 bit, exact below 4096 and cut to 12
 * significant bits above; 0 for x <= 1. */
int32_t vlx_log2_fixed(int32_t x);

/* Code-length estimate, in 1/65536 bit, of rows of non-negative counts:
 * the sum over rows of N * L(N) - sum of c * L(c), N being the row's sum.
 * Row i starts at counts + i * row_stride and holds `symbols` counters. */
int64_t vlx_code_length(const int32_t *counts, int32_t rows, int32_t row_stride,
                        int32_t symbols);

/* Best single split point of data (1 .. n - 1), or n when no split saves
 * more than 1/32 of the estimate plus 12288 bits.  The table holds
 * VLX_SEGMENT_TABLE_BYTES and is overwritten.  Of equal totals the lowest
 * split point wins. */
int32_t vlx_best_split(int32_t *table, const uint8_t *data, int32_t n);

/* The same split point, searched by a team of two threads, one per half
 * (falls back to vlx_best_split when only one thread is granted). */
int32_t vlx_detect_segments_parallel(int32_t *table0, int32_t *table1,
                                     const uint8_t *data, int32_t n);

/* The two estimates the direction detector compares: the rank-class cost of
 * the block sorted on the two bytes that follow each byte (following) and
 * on the two that precede it (preceding).  Works on the 48-piece sample
 * for large blocks, like the detector.  CODEC_OK or CODEC_ERR_MEMORY. */
int32_t vlx_context_estimates(const uint8_t *data, int32_t n, int64_t *following,
                              int64_t *preceding);

#ifdef __cplusplus
}
#endif

#endif
