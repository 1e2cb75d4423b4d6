/*
 * block.cpp - CRC-32, the page allocator, header validation and stored blocks.
 *
 * The CRC runs slicing-by-8: eight tables built at compile time let one step
 * consume eight bytes with eight independent lookups, several times faster
 * than the byte-wise loop and bit-identical to it.
 */
#include "libvlx/block.h"
#include "libvlx/internal.h"

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstring>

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

/* Page allocations carry their length in a leading page so that page_free
 * needs only the pointer; the caller's region starts one page in. */
constexpr size_t kPage = 4096;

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

extern "C" void *page_alloc(size_t size)
{
    if (size > SIZE_MAX - 2 * kPage) return nullptr;
    const size_t total = (size + 2 * kPage - 1) / kPage * kPage;
    void *base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    *static_cast<size_t *>(base) = total;
    return static_cast<uint8_t *>(base) + kPage;
}

extern "C" void page_free(void *region)
{
    if (!region) return;
    uint8_t *base = static_cast<uint8_t *>(region) - kPage;
    munmap(base, *reinterpret_cast<size_t *>(base));
}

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
