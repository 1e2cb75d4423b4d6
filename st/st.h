/*
 * st.h - Sort Transform of order 3, 4 and 5.
 */
#ifndef VLX_ST_H
#define VLX_ST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Transform n bytes in place; n + 24 bytes must be writable (wrap area).
 * Return the index or a negative result code. */
int32_t vlx_st3_forward(uint8_t *buffer, int32_t n, int32_t features);
int32_t vlx_st4_forward(uint8_t *buffer, int32_t n, int32_t features);
int32_t vlx_st5_forward(uint8_t *buffer, int32_t n, int32_t features);

/* Rebuild the block in place; 0 or a negative result code. */
int32_t vlx_st3_inverse(uint8_t *buffer, int32_t n, int32_t index);
int32_t vlx_st4_inverse(uint8_t *buffer, int32_t n, int32_t index);
int32_t vlx_st5_inverse(uint8_t *buffer, int32_t n, int32_t index);

#ifdef __cplusplus
}
#endif

#endif
