/*
 * lzp.h - LZP: removes long repeats before the block sorter.
 */
#ifndef VLX_LZP_H
#define VLX_LZP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the stream length m (4 <= m < n - 16) or a negative result code:
 * CODEC_ERR_NO_GAIN (libvlx/internal.h) once the output reaches n - 16 bytes,
 * CODEC_ERR_PARAMETER below 16 bytes, CODEC_ERR_MEMORY.  The output needs
 * room for n bytes.  The caller validates hash_bits and min_length. */
int32_t vlx_lzp_forward(const uint8_t *input, uint8_t *output, int32_t n,
                        int32_t hash_bits, int32_t min_length);

/* The same stream, parsed in chunks on a team of the calling thread's share
 * (or as its tasks where the caller asked for tasks) when the block is large
 * enough; the chunks' tables take at most twice the block's size. */
int32_t vlx_lzp_forward_team(const uint8_t *input, uint8_t *output, int32_t n,
                             int32_t hash_bits, int32_t min_length);

/* The same stream, parsed in `chunks` chunks (at most 64) on a team of
 * `threads`, each chunk warmed on the `warmup` bytes before it: the team
 * encoder with its choices made by the caller (tests and benchmarks). */
int32_t vlx_lzp_forward_chunked(const uint8_t *input, uint8_t *output, int32_t n, int32_t hash_bits,
                                int32_t min_length, int32_t chunks, int32_t warmup, int32_t threads);

/* Decodes m stream bytes into output (separate buffer, capacity bytes);
 * returns the decoded length or a negative result code: CODEC_ERR_TRUNCATED
 * for fewer than 4 stream bytes, CODEC_ERR_CORRUPT for a stream that breaks
 * off inside a token or would pass the capacity. */
int32_t vlx_lzp_reverse(const uint8_t *input, int32_t m, uint8_t *output,
                        int32_t capacity, int32_t min_length, int32_t hash_bits);

#ifdef __cplusplus
}
#endif

#endif
