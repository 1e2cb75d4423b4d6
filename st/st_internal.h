/*
 * st_internal.h - the bodies below the Sort Transform operations, for the
 * operations themselves and for the tests that compare them.
 *
 * Each forward body takes the block (n >= 2, n + 24 bytes writable), an
 * entry array of n words and a zero-filled count table of the order's size,
 * and returns the index (or CODEC_ERR_MEMORY from a parallel body that
 * cannot get its extra tables).  The parallel bodies open a region of two
 * threads and give exactly the serial result.
 */
#ifndef VLX_ST_INTERNAL_H
#define VLX_ST_INTERNAL_H

#include <stdint.h>

/* Count table entries per order: digits of 12, 16 and 20 bits. */
#define VLX_ST3_COUNTS 4096
#define VLX_ST4_COUNTS 65536
#define VLX_ST5_COUNTS 1048576

/* Bytes after the block that the forward transform fills with T[0..23]. */
#define VLX_ST_WRAP 24


int32_t vlx_st3_transform_serial(uint8_t *buffer, int32_t n, uint32_t *entries, int32_t *counts);
int32_t vlx_st4_transform_serial(uint8_t *buffer, int32_t n, uint32_t *entries, int32_t *counts);
int32_t vlx_st5_transform_serial(uint8_t *buffer, int32_t n, uint32_t *entries, int32_t *counts);
int32_t vlx_st3_transform_parallel(uint8_t *buffer, int32_t n, uint32_t *entries, int32_t *counts);
int32_t vlx_st4_transform_parallel(uint8_t *buffer, int32_t n, uint32_t *entries, int32_t *counts);
int32_t vlx_st5_transform_parallel(uint8_t *buffer, int32_t n, uint32_t *entries, int32_t *counts);

/* How the inverse packs its walk entries, from the block length and the
 * largest count of one byte value:
 *   A  n < 2^23: byte, reference bit, absolute row;
 *   B  larger, every byte below 2^23 rows: byte, reference bit, offsets;
 *   C  some byte fills 2^23 rows or more: reference bit, absolute row; the
 *      byte is found from the row. */
enum VlxStPacking { VLX_ST_PACKING_A = 0, VLX_ST_PACKING_B = 1, VLX_ST_PACKING_C = 2 };
int32_t vlx_st_inverse_packing(int32_t n, int32_t largest_byte_count);

/* The inverse of the given order (3, 4, 5) with the walk entries always in
 * the row words (packings A, B, C), never in an owner table.  The public
 * inverse picks the owner table whenever it takes at most one byte per row. */
int32_t vlx_st_inverse_rows(uint8_t *buffer, int32_t n, int32_t index, int32_t order);

#endif
