/*
 * qlfc.cpp - placeholder until the entropy coder lands: coding never pays,
 * so every block is stored; no stream decodes.
 */
#include "qlfc/qlfc.h"
#include "libvlx/vlx.h"

int32_t vlx_qlfc_compress(const uint8_t *, uint8_t *, int32_t, int32_t)
{
    return CODEC_ERR_INCOMPRESSIBLE;
}

int32_t vlx_qlfc_decompress(const uint8_t *, int32_t, uint8_t *, int32_t, int32_t)
{
    return CODEC_ERR_CORRUPT;
}
