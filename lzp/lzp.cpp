/*
 * lzp.cpp - placeholder until the LZP stage lands: the encoder always gives
 * up (the pipeline absorbs that), the decoder refuses every stream.
 */
#include "lzp/lzp.h"
#include "libvlx/vlx.h"

int32_t vlx_lzp_forward(const uint8_t *, uint8_t *, int32_t, int32_t, int32_t)
{
    return CODEC_ERR_TRUNCATED;
}

int32_t vlx_lzp_reverse(const uint8_t *, int32_t, uint8_t *, int32_t, int32_t, int32_t)
{
    return CODEC_ERR_CORRUPT;
}
