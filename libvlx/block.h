/*
 * block.h - helpers the two pipelines share: little-endian field access and
 * the header writer.  Internal to the core.
 */
#ifndef VLX_BLOCK_H
#define VLX_BLOCK_H

#include "libvlx/vlx.h"

#include <cstring>

namespace vlx {

inline uint32_t load_u32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline int32_t load_i32(const uint8_t *p) { return int32_t(load_u32(p)); }

inline void store_u32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t crc32(const uint8_t *bytes, size_t len)
{
    return ~crc32_update(VLX_CRC32_INIT, bytes, len);
}

/* Fills the header in front of a payload that is already in place.  The
 * header checksum covers payload_crc, so it is computed last. */
inline void write_header(uint8_t *block, int32_t block_size, int32_t data_size,
                         uint32_t mode, int32_t primary_index)
{
    store_u32(block + 0, uint32_t(block_size));
    store_u32(block + 4, uint32_t(data_size));
    store_u32(block + 8, mode);
    store_u32(block + 12, uint32_t(primary_index));
    store_u32(block + 16, crc32(block + BLOCK_HEADER_SIZE, size_t(block_size) - BLOCK_HEADER_SIZE));
    store_u32(block + 20, crc32(block, 20));
}

/* Header of a stored block whose n data bytes already sit at block + 24. */
inline int32_t write_stored_header(uint8_t *block, int32_t n)
{
    write_header(block, n + BLOCK_HEADER_SIZE, n, 0, 0);
    return n + BLOCK_HEADER_SIZE;
}

} // namespace vlx

#endif
