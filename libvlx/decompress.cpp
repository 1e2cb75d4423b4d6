/*
 * decompress.cpp - the block decompression pipeline: checksums, coder
 * decode, inverse sorter, LZP decode, and the final size check.
 *
 * A block is hostile until proven otherwise: both checksums can hold on
 * crafted bytes, so every size read from the payload (the index count, the
 * coder stream's extent) is bounded against block_size before use, and every
 * stage is given the exact room it may write.  Every value a stage is given
 * comes from the block, so once the checksums hold, a stage that refuses one
 * (an impossible primary index, an LZP stream too short for its head) has
 * met a damaged or crafted block: that is CODEC_ERR_CORRUPT, the user's data,
 * never a parameter fault of the program.  Only a refused work area keeps its
 * own code.
 */
#include "libvlx/block.h"
#include "libvlx/pool.h"

#include "bwt/bwt.h"
#include "lzp/lzp.h"
#include "qlfc/qlfc.h"
#include "st/st.h"

#include <cstring>

namespace {

int32_t stage_failure(int32_t result)
{
    return result == CODEC_ERR_MEMORY ? result : CODEC_ERR_CORRUPT;
}

int32_t run_inverse(uint8_t *buf, int32_t m, int32_t sorter, int32_t primary,
                    uint8_t k, const int32_t *indexes, int32_t features)
{
    switch (sorter) {
    case SORTER_ST3: return vlx_st3_inverse(buf, m, primary);
    case SORTER_ST4: return vlx_st4_inverse(buf, m, primary);
    case SORTER_ST5: return vlx_st5_inverse(buf, m, primary);
    case SORTER_BWT: return vlx_bwt_inverse(buf, m, primary, k, indexes, features);
    default: return CODEC_ERR_CORRUPT;
    }
}

/* Both variants in one body: `out` equals `block` in place. */
int32_t decompress_block(const uint8_t *block, int32_t available, uint8_t *out,
                         int32_t capacity, int32_t features)
{
    int32_t block_size = 0, data_size = 0;
    const int32_t info = vlx_block_info(block, available, &block_size, &data_size);
    if (info != CODEC_OK) return info;
    if (available < block_size || capacity < data_size) return CODEC_ERR_TRUNCATED;

    const BlockHeader header = vlx::load_header(block);
    const uint8_t *payload = block + BLOCK_HEADER_SIZE;
    const int32_t payload_size = block_size - BLOCK_HEADER_SIZE;
    if (vlx::crc32(payload, size_t(payload_size)) != header.payload_crc) return CODEC_ERR_CORRUPT;

    const uint32_t mode = header.mode;
    if (mode == 0) {
        /* A stored block holds exactly its data; anything else is crafted. */
        if (payload_size != data_size) return CODEC_ERR_CORRUPT;
        if (data_size > 0) memmove(out, payload, size_t(data_size));
        return CODEC_OK;
    }

    /* Sampled indexes and their count byte sit at the end of the payload and
     * are read before the coder overwrites an in-place block. */
    if (payload_size < 1) return CODEC_ERR_CORRUPT;
    const uint8_t k = payload[payload_size - 1];
    const int32_t stream_size = payload_size - 1 - 4 * int32_t(k);
    if (stream_size < 0) return CODEC_ERR_CORRUPT;
    int32_t indexes[vlx::kIndexTableSize];
    for (int32_t i = 0; i < k; ++i) indexes[i] = vlx::load_le_i32(payload + stream_size + 4 * i);
    const int32_t primary = header.primary_index;

    int32_t m;
    if (out == block) {
        uint8_t *scratch = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size_t(block_size)));
        if (!scratch) return CODEC_ERR_MEMORY;
        memcpy(scratch, block, size_t(block_size));
        m = vlx_qlfc_decompress(scratch + BLOCK_HEADER_SIZE, stream_size, out, data_size, features);
        vlx_pool_free(scratch);
    } else {
        m = vlx_qlfc_decompress(payload, stream_size, out, data_size, features);
    }
    if (m < 0) return stage_failure(m);
    if (m > data_size) return CODEC_ERR_CORRUPT;

    /* LZP reads its stream from a copy while it writes the block: after the
     * BWT inverse, the copy goes into the walk's table, which is already
     * faulted in, rather than into a fresh area. */
    const int32_t sorter = int32_t(vlx::mode_sorter(mode));
    const bool lzp = vlx::mode_min_length(mode) != 0;
    void *area = nullptr;
    const int32_t inv = lzp && sorter == SORTER_BWT
                            ? vlx_bwt_inverse_keep(out, m, primary, k, indexes, features, &area)
                            : run_inverse(out, m, sorter, primary, k, indexes, features);
    if (inv < 0) return stage_failure(inv);

    if (!lzp) return m == data_size ? CODEC_OK : CODEC_ERR_CORRUPT;

    uint8_t *scratch = static_cast<uint8_t *>(area ? area : vlx_pool_alloc_unzeroed(size_t(m) + 1));
    if (!scratch) return CODEC_ERR_MEMORY;
    memcpy(scratch, out, size_t(m));
    const int32_t decoded = vlx_lzp_reverse(scratch, m, out, data_size, int32_t(vlx::mode_min_length(mode)),
                                            int32_t(vlx::mode_hash_bits(mode)));
    vlx_pool_free(scratch);
    if (decoded < 0) return stage_failure(decoded);
    return decoded == data_size ? CODEC_OK : CODEC_ERR_CORRUPT;
}

} // namespace

extern "C" int32_t vlx_decompress(const uint8_t *block, int32_t available, uint8_t *output,
                                  int32_t capacity, int32_t features)
{
    if (block == output) return vlx_decompress_inplace(output, available, capacity, features);
    return decompress_block(block, available, output, capacity, features);
}

extern "C" int32_t vlx_decompress_inplace(uint8_t *buffer, int32_t available, int32_t capacity,
                                          int32_t features)
{
    return decompress_block(buffer, available, buffer, capacity, features);
}
