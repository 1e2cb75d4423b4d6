/*
 * block.cpp - a block's header checked before anything of it is used, and
 * stored blocks.
 *
 * The header's layout, mode word and checksums are block.h's; the CRC is
 * crc32.cpp's and the work areas pool.cpp's.
 */
#include "libvlx/block.h"
#include "libvlx/internal.h"

#include <cstring>

extern "C" int32_t vlx_block_info(const uint8_t *block, int32_t available,
                                  int32_t *block_size, int32_t *data_size)
{
    if (available < BLOCK_HEADER_SIZE) return CODEC_ERR_TRUNCATED;
    const BlockHeader h = vlx::load_header(block);
    if (vlx::header_checksum(block) != h.header_crc) return CODEC_ERR_CORRUPT;

    const uint32_t sorter = vlx::mode_sorter(h.mode), min_length = vlx::mode_min_length(h.mode),
                   hash_bits = vlx::mode_hash_bits(h.mode);
    if (sorter > SORTER_BWT) return CODEC_ERR_CORRUPT;
    if (min_length == 0 ? hash_bits != 0 : !vlx_lzp_parameters_valid(int32_t(hash_bits), int32_t(min_length)))
        return CODEC_ERR_CORRUPT;
    if (vlx::pack_mode(sorter, min_length, hash_bits) != h.mode) return CODEC_ERR_CORRUPT;

    /* 64-bit sums: a hostile data_size near INT32_MAX must not overflow. */
    const int64_t bsize = h.block_size, dsize = h.data_size, primary = h.primary_index;
    if (bsize < BLOCK_HEADER_SIZE || bsize > dsize + BLOCK_HEADER_SIZE) return CODEC_ERR_CORRUPT;
    if (primary < 0 || primary > dsize) return CODEC_ERR_CORRUPT;

    if (block_size) *block_size = h.block_size;
    if (data_size) *data_size = h.data_size;
    return CODEC_OK;
}

extern "C" int32_t vlx_store_block(const uint8_t *input, uint8_t *output, int32_t n)
{
    if (n < 0 || n > INT32_MAX - BLOCK_HEADER_SIZE) return CODEC_ERR_PARAMETER;
    /* memmove: in place the data moves 24 bytes up over itself. */
    if (n > 0) memmove(output + BLOCK_HEADER_SIZE, input, size_t(n));
    return vlx::write_stored_header(output, n);
}
