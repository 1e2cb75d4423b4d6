/*
 * preprocessing.cpp - record reordering and block reversal (placeholder for
 * reordering until it lands; reversal is complete).
 */
#include "filters/preprocessing.h"

#include <algorithm>

int32_t vlx_reorder_forward(uint8_t *, int32_t, int32_t record_size, int32_t)
{
    return record_size <= 0 ? CODEC_ERR_PARAMETER : CODEC_ERR_PARAMETER;
}

int32_t vlx_reorder_reverse(uint8_t *, int32_t, int32_t record_size, int32_t)
{
    return record_size <= 0 ? CODEC_ERR_PARAMETER : CODEC_ERR_PARAMETER;
}

int32_t vlx_reverse_block(uint8_t *data, int32_t n, int32_t)
{
    std::reverse(data, data + n);
    return CODEC_OK;
}
