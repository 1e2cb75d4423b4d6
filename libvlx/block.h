/*
 * block.h - the block format in one place: where each header field sits, how
 * the mode word packs its three bytes, the checksums, and the header writers
 * of the two pipelines.  Internal to the core; the tests and the fuzzers that
 * take blocks apart use it too, so no second description of the layout
 * exists.
 *
 * The field offsets come from BlockHeader (vlx.h), whose six 32-bit fields
 * have no padding; the bytes are little-endian at any alignment, so a header
 * is always read and written field by field through bytes.h, never by
 * copying the record.
 */
#ifndef VLX_BLOCK_H
#define VLX_BLOCK_H

#include "libvlx/bytes.h"
#include "libvlx/vlx.h"

#include <cstddef>

namespace vlx {

static_assert(sizeof(BlockHeader) == BLOCK_HEADER_SIZE, "BlockHeader has no padding");

constexpr size_t kBlockSizeAt = offsetof(BlockHeader, block_size);
constexpr size_t kDataSizeAt = offsetof(BlockHeader, data_size);
constexpr size_t kModeAt = offsetof(BlockHeader, mode);
constexpr size_t kPrimaryIndexAt = offsetof(BlockHeader, primary_index);
constexpr size_t kPayloadCrcAt = offsetof(BlockHeader, payload_crc);
constexpr size_t kHeaderCrcAt = offsetof(BlockHeader, header_crc);
/* The header checksum covers every byte before it, payload_crc included. */
constexpr size_t kHeaderCrcCovers = kHeaderCrcAt;

/* The sampled BWT indexes of one block: the count byte allows 255. */
constexpr int32_t kIndexTableSize = 256;

/* Mode word: sorter code in bits 0-7, LZP minimum match length in 8-15,
 * LZP hash bits in 16-23, bits 24-31 reserved (0).  Both LZP bytes are 0
 * when LZP was not applied; a stored block's whole word is 0. */
constexpr uint32_t pack_mode(uint32_t sorter, uint32_t min_length, uint32_t hash_bits)
{
    return sorter | min_length << 8 | hash_bits << 16;
}
constexpr uint32_t mode_sorter(uint32_t mode) { return mode & 0xFF; }
constexpr uint32_t mode_min_length(uint32_t mode) { return mode >> 8 & 0xFF; }
constexpr uint32_t mode_hash_bits(uint32_t mode) { return mode >> 16 & 0xFF; }
/* The same word with both LZP bytes cleared, or another sorter code. */
constexpr uint32_t mode_without_lzp(uint32_t mode) { return mode_sorter(mode); }
constexpr uint32_t mode_with_sorter(uint32_t mode, uint32_t sorter) { return (mode & ~0xFFu) | sorter; }

inline uint32_t crc32(const uint8_t *bytes, size_t len)
{
    return ~crc32_update(VLX_CRC32_INIT, bytes, len);
}

inline BlockHeader load_header(const uint8_t *block)
{
    BlockHeader h;
    h.block_size = load_le_i32(block + kBlockSizeAt);
    h.data_size = load_le_i32(block + kDataSizeAt);
    h.mode = load_le_u32(block + kModeAt);
    h.primary_index = load_le_i32(block + kPrimaryIndexAt);
    h.payload_crc = load_le_u32(block + kPayloadCrcAt);
    h.header_crc = load_le_u32(block + kHeaderCrcAt);
    return h;
}

/* Writes all six fields as given, checksums included. */
inline void store_header(uint8_t *block, const BlockHeader &h)
{
    store_le_u32(block + kBlockSizeAt, uint32_t(h.block_size));
    store_le_u32(block + kDataSizeAt, uint32_t(h.data_size));
    store_le_u32(block + kModeAt, h.mode);
    store_le_u32(block + kPrimaryIndexAt, uint32_t(h.primary_index));
    store_le_u32(block + kPayloadCrcAt, h.payload_crc);
    store_le_u32(block + kHeaderCrcAt, h.header_crc);
}

inline uint32_t header_checksum(const uint8_t *block) { return crc32(block, kHeaderCrcCovers); }

inline void seal_header(uint8_t *block) { store_le_u32(block + kHeaderCrcAt, header_checksum(block)); }

/* Makes both checksums hold for the payload_size bytes behind the header.
 * The header checksum covers payload_crc, so it is computed last. */
inline void seal_block(uint8_t *block, size_t payload_size)
{
    store_le_u32(block + kPayloadCrcAt, crc32(block + BLOCK_HEADER_SIZE, payload_size));
    seal_header(block);
}

/* Fills the header in front of a payload that is already in place. */
inline void write_header(uint8_t *block, int32_t block_size, int32_t data_size,
                         uint32_t mode, int32_t primary_index)
{
    store_header(block, BlockHeader{block_size, data_size, mode, primary_index, 0, 0});
    seal_block(block, size_t(block_size) - BLOCK_HEADER_SIZE);
}

/* Header of a stored block whose n data bytes already sit at block + 24. */
inline int32_t write_stored_header(uint8_t *block, int32_t n)
{
    write_header(block, n + BLOCK_HEADER_SIZE, n, 0, 0);
    return n + BLOCK_HEADER_SIZE;
}

} // namespace vlx

#endif
