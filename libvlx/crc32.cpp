/*
 * crc32.cpp - CRC-32 (the reflected polynomial 0xEDB88320), the checksum of
 * every block header, payload and archive record.
 *
 * It runs slicing-by-8: eight tables built at compile time let one step
 * consume eight bytes with eight independent lookups, several times faster
 * than the byte-wise loop and bit-identical to it.
 */
#include "libvlx/bytes.h"
#include "libvlx/vlx.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables()
{
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) t[s][i] = t[0][t[s - 1][i] & 0xFF] ^ (t[s - 1][i] >> 8);
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();

} // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t len)
{
    while (len >= 8) {
        const uint32_t lo = crc ^ vlx::load_le_u32(p);
        const uint32_t hi = vlx::load_le_u32(p + 4);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^
              kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xFF] ^ kCrc[2][(hi >> 8) & 0xFF] ^
              kCrc[1][(hi >> 16) & 0xFF] ^ kCrc[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--) crc = kCrc[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

