/*
 * st.cpp - placeholder until the Sort Transform stage lands.
 */
#include "st/st.h"
#include "libvlx/vlx.h"

int32_t vlx_st3_forward(uint8_t *, int32_t, int32_t) { return 0; }
int32_t vlx_st4_forward(uint8_t *, int32_t, int32_t) { return 0; }
int32_t vlx_st5_forward(uint8_t *, int32_t, int32_t) { return 0; }
int32_t vlx_st3_inverse(uint8_t *, int32_t, int32_t) { return CODEC_ERR_CORRUPT; }
int32_t vlx_st4_inverse(uint8_t *, int32_t, int32_t) { return CODEC_ERR_CORRUPT; }
int32_t vlx_st5_inverse(uint8_t *, int32_t, int32_t) { return CODEC_ERR_CORRUPT; }
