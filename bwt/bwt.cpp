/*
 * bwt.cpp - placeholder until the BWT stage lands: the block is left as it is
 * (primary index 0), which the stored-block rule of the pipeline makes harmless
 * while no coder exists; the inverse refuses every block.
 */
#include "bwt/bwt.h"
#include "libvlx/vlx.h"

int32_t vlx_bwt_forward(const uint8_t *, uint8_t *, int32_t, uint8_t *index_count,
                        int32_t *, int32_t)
{
    if (index_count) *index_count = 0;
    return 0;
}

int32_t vlx_bwt_inverse(uint8_t *, int32_t, int32_t, uint8_t, const int32_t *, int32_t)
{
    return CODEC_ERR_CORRUPT;
}
