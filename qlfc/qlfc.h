/*
 * qlfc.h - entropy coder for sorted blocks: runs and move-to-front ranks coded
 * as binary decisions with adaptive counters, mixing and a range coder.
 */
#ifndef VLX_QLFC_H
#define VLX_QLFC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room vlx_qlfc_compress needs in its output beyond the input length. */
#define QLFC_OUTPUT_SLACK 4096

/* Codes n >= 1 bytes into output (room for n + QLFC_OUTPUT_SLACK bytes);
 * returns the stream length or a negative result code: CODEC_ERR_NO_GAIN
 * (libvlx/internal.h) when a sub-block encoder gives up early,
 * CODEC_ERR_INCOMPRESSIBLE when the split stream as a whole would not be
 * shorter than n, CODEC_ERR_MEMORY. */
int32_t vlx_qlfc_compress(const uint8_t *input, uint8_t *output, int32_t n, int32_t features);

/* Decodes a stream of input_size readable bytes into output (capacity bytes);
 * returns the number of bytes decoded or a negative result code.  Nothing is
 * read past input_size nor written past capacity, whatever the stream holds. */
int32_t vlx_qlfc_decompress(const uint8_t *input, int32_t input_size,
                            uint8_t *output, int32_t capacity, int32_t features);

#ifdef __cplusplus
}
#endif

#endif
