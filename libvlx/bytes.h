/*
 * bytes.h - loads and stores of multi-byte values in a fixed byte order, the
 * one place that knows the build's own order.
 *
 * Every field of an archive, a block and a coder stream is little-endian;
 * LZP's context and the Sort Transform's keys read bytes as big-endian
 * numbers; the word-at-a-time scans of the coder and LZP find a byte in a
 * little-endian word by counting its trailing zero bits.  All of them go
 * through the functions below, so each is correct on any machine: where the
 * compiler says the order, a load is one unaligned move (plus a byte swap
 * when the orders differ); where it does not, nothing is assumed and the
 * bytes are assembled one by one.
 *
 * Freestanding: it includes nothing of the codec, so the tool's archive
 * code shares it with the library instead of keeping a second copy.
 */
#ifndef VLX_BYTES_H
#define VLX_BYTES_H

#include <cstdint>
#include <cstring>

namespace vlx {

enum class ByteOrder { Little, Big, Unknown };

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr ByteOrder kByteOrder = ByteOrder::Little;
#elif defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline constexpr ByteOrder kByteOrder = ByteOrder::Big;
#else
inline constexpr ByteOrder kByteOrder = ByteOrder::Unknown;
#endif

inline uint32_t byte_swap32(uint32_t v)
{
#if defined(__GNUC__)
    return __builtin_bswap32(v);
#else
    return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
#endif
}

inline uint64_t byte_swap64(uint64_t v)
{
#if defined(__GNUC__)
    return __builtin_bswap64(v);
#else
    return uint64_t(byte_swap32(uint32_t(v))) << 32 | byte_swap32(uint32_t(v >> 32));
#endif
}

/* Raw machine words, for code that only compares, copies or byte-reverses
 * them and so does not care about the order. */
inline uint32_t load_word32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint64_t load_word64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline void store_word64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

/* p[0] is the lowest byte. */
inline uint32_t load_le_u32(const uint8_t *p)
{
    if constexpr (kByteOrder == ByteOrder::Little) return load_word32(p);
    else if constexpr (kByteOrder == ByteOrder::Big) return byte_swap32(load_word32(p));
    else return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t load_le_u64(const uint8_t *p)
{
    if constexpr (kByteOrder == ByteOrder::Little) return load_word64(p);
    else if constexpr (kByteOrder == ByteOrder::Big) return byte_swap64(load_word64(p));
    else return uint64_t(load_le_u32(p)) | uint64_t(load_le_u32(p + 4)) << 32;
}

inline int32_t load_le_i32(const uint8_t *p) { return int32_t(load_le_u32(p)); }
inline int64_t load_le_i64(const uint8_t *p) { return int64_t(load_le_u64(p)); }

inline void store_le_u32(uint8_t *p, uint32_t v)
{
    if constexpr (kByteOrder == ByteOrder::Little) {
        memcpy(p, &v, 4);
    } else if constexpr (kByteOrder == ByteOrder::Big) {
        const uint32_t s = byte_swap32(v);
        memcpy(p, &s, 4);
    } else {
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
    }
}

inline void store_le_u64(uint8_t *p, uint64_t v)
{
    if constexpr (kByteOrder == ByteOrder::Little) {
        store_word64(p, v);
    } else if constexpr (kByteOrder == ByteOrder::Big) {
        store_word64(p, byte_swap64(v));
    } else {
        store_le_u32(p, uint32_t(v));
        store_le_u32(p + 4, uint32_t(v >> 32));
    }
}

/* p[0] is the highest byte. */
inline uint32_t load_be_u32(const uint8_t *p)
{
    if constexpr (kByteOrder == ByteOrder::Big) return load_word32(p);
    else if constexpr (kByteOrder == ByteOrder::Little) return byte_swap32(load_word32(p));
    else return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint64_t load_be_u64(const uint8_t *p)
{
    if constexpr (kByteOrder == ByteOrder::Big) return load_word64(p);
    else if constexpr (kByteOrder == ByteOrder::Little) return byte_swap64(load_word64(p));
    else return uint64_t(load_be_u32(p)) << 32 | load_be_u32(p + 4);
}

} // namespace vlx

#endif
