/*
 * st_inverse.cpp - Sort Transform inverse of order 3, 4 and 5.
 *
 * Rows whose contexts agree in their first k-1 bytes form a group, and the
 * rows of one group that hold byte c lead to one order-k context group in
 * the rows starting with c, whose rows are in position order.  So the
 * inverse marks the group starts from the transformed bytes alone (a pair
 * count, then one refinement pass per extra order), gives each (group, byte)
 * one owner word with a counter, and walks the block backwards from the
 * index: every visit of an order-k group takes its highest untaken row.
 *
 * One word per row serves first for the marks and then for the walk entries;
 * beside it there is one bit per row telling where each order-k group
 * starts, which lets the walk notice a counter that would leave its group.
 * The walk takes the byte from the word (or, in packing C, from the row) and
 * never reads the buffer, which it overwrites as it goes.
 *
 * Hostile input: everything the walk follows is built from the bytes
 * themselves, so every counter starts inside its own group and every
 * reference points at an owner.  A counter is retired (its owner turned into
 * a reference to itself) when it hands out its group's first row, so no row
 * outside 0..n-1 is ever read and a counter can never leave its group: a
 * visit to a retired owner is CODEC_ERR_CORRUPT.  A walk that does not end
 * back at the index row is CODEC_ERR_CORRUPT as well; with both checks
 * passed, the walk has visited every row exactly once.
 */
#include "st/st.h"
#include "st/st_internal.h"
#include "libvlx/vlx.h"

#include <cstring>

namespace {

constexpr int32_t kBig = 1 << 23;
constexpr uint32_t kRef23 = 1u << 23;   /* reference bit of packings A and B */
constexpr uint32_t kLow23 = kRef23 - 1;
constexpr uint32_t kRef31 = 1u << 31;   /* reference bit of packing C */
constexpr uint32_t kLow31 = kRef31 - 1;

/* Byte counts, F-range starts (C[256] = n) and the pair table, then the
 * group starts of order k-1 as non-zero marks in R.  Returns the largest
 * count of one byte value. */
template <int K>
int32_t mark_groups(const uint8_t *U, int32_t n, uint32_t *R, int32_t *pairs, int32_t *C)
{
    int32_t count[256] = {0};
    for (int32_t r = 0; r < n; ++r) ++count[U[r]];
    int32_t largest = 0, sum = 0;
    for (int c = 0; c < 256; ++c) {
        C[c] = sum;
        sum += count[c];
        if (count[c] > largest) largest = count[c];
    }
    C[256] = n;
    /* Row r of F-range c belongs to a position holding c preceded by U[r]:
     * this counts every cyclic pair of the block. */
    for (int c = 0; c < 256; ++c)
        for (int32_t r = C[c]; r < C[c + 1]; ++r) ++pairs[uint32_t(U[r]) << 8 | uint32_t(c)];

    if (K == 3) {
        int32_t row = 0;
        for (int32_t key = 0; key < 65536; ++key)
            if (pairs[key] != 0) {
                R[row] = 1;
                row += pairs[key];
            }
        return largest;
    }

    /* The 3-byte groups starting with c follow each other in F-range c in the
     * order of their last two bytes, so walking the 2-byte groups in order
     * and each F-range with a pointer finds where each one begins. */
    int32_t P[256], last[256];
    memcpy(P, C, sizeof P);
    for (int c = 0; c < 256; ++c) last[c] = -1;
    int32_t row = 0;
    for (int32_t key = 0; key < 65536; ++key) {
        const int32_t end = row + pairs[key];
        for (int32_t r = row; r < end; ++r) {
            const uint8_t c = U[r];
            if (last[c] != key) {
                last[c] = key;
                R[P[c]] = 2;
            }
            ++P[c];
        }
        row = end;
    }
    if (K == 4) return largest;

    /* Once more for the 4-byte groups.  Every 3-byte start is also a 4-byte
     * start and ends at 3; new starts get 1, below the 2 this pass reads. */
    memcpy(P, C, sizeof P);
    for (int c = 0; c < 256; ++c) last[c] = -1;
    int32_t g = 0;
    for (int32_t r = 0; r < n; ++r) {
        if (R[r] >= 2) g = r;
        const uint8_t c = U[r];
        if (last[c] != g) {
            last[c] = g;
            ++R[P[c]];
        }
        ++P[c];
    }
    return largest;
}

inline void set_bit(uint64_t *bits, uint32_t i) { bits[i >> 6] |= uint64_t(1) << (i & 63); }
inline bool get_bit(const uint64_t *bits, uint32_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }

/* Overwrites the marks with walk entries and sets the bit of the first row
 * of every order-k group.  Each owner's counter ends at its group's last row. */
template <int F>
void build_entries(const uint8_t *U, int32_t n, uint32_t *R, uint64_t *first, const int32_t *C)
{
    int32_t owner[256];
    uint32_t P[256];
    for (int c = 0; c < 256; ++c) {
        owner[c] = -1;
        P[c] = F == VLX_ST_PACKING_B ? 0 : uint32_t(C[c]);
    }
    int32_t g = 0;
    for (int32_t r = 0; r < n; ++r) {
        if (R[r] != 0) g = r;
        const uint32_t c = U[r];
        if (owner[c] < g) {
            owner[c] = r;
            R[r] = F == VLX_ST_PACKING_C ? P[c] : c << 24 | P[c];
            set_bit(first, F == VLX_ST_PACKING_B ? uint32_t(C[c]) + P[c] : P[c]);
        } else {
            ++R[owner[c]];
            if (F == VLX_ST_PACKING_A) R[r] = c << 24 | kRef23 | uint32_t(owner[c]);
            else if (F == VLX_ST_PACKING_B) R[r] = c << 24 | kRef23 | uint32_t(r - owner[c]);
            else R[r] = kRef31 | uint32_t(owner[c]);
        }
        ++P[c];
    }
}

/* The byte whose F-range holds row a: the last c with C[c] <= a (bytes that
 * do not occur share their successor's start and are passed over). */
inline uint8_t byte_of_row(const int32_t *C, uint32_t a)
{
    uint32_t lo = 0;
    for (uint32_t step = 128; step != 0; step >>= 1)
        if (uint32_t(C[lo + step]) <= a) lo += step;
    return uint8_t(lo);
}

template <int F>
int32_t walk(uint8_t *T, int32_t n, int32_t index, uint32_t *R, const uint64_t *first, const int32_t *C)
{
    constexpr uint32_t kRef = F == VLX_ST_PACKING_C ? kRef31 : kRef23;
    constexpr uint32_t kLow = F == VLX_ST_PACKING_C ? kLow31 : kLow23;
    uint32_t a = uint32_t(index);
    for (int32_t p = n - 1; p >= 0; --p) {
        uint32_t w = R[a], o = a;
        if (w & kRef) {
            o = F == VLX_ST_PACKING_B ? a - (w & kLow) : w & kLow;
            w = R[o];
            if (w & kRef) return CODEC_ERR_CORRUPT; /* retired: its group is used up */
        }
        uint32_t next, retired;
        if (F == VLX_ST_PACKING_C) {
            /* The row's own byte, which is the next one up in the block. */
            T[p == n - 1 ? 0 : p + 1] = byte_of_row(C, a);
            next = w;
            retired = kRef31 | o;
        } else {
            const uint32_t c = w >> 24;
            T[p] = uint8_t(c);
            next = (w & kLow) + (F == VLX_ST_PACKING_B ? uint32_t(C[c]) : 0);
            retired = (w & 0xFF000000u) | kRef23 | (F == VLX_ST_PACKING_B ? 0 : o);
        }
        R[o] = get_bit(first, next) ? retired : w - 1;
        a = next;
    }
    /* The last step leads to position 0, which is the index row. */
    return a == uint32_t(index) ? CODEC_OK : CODEC_ERR_CORRUPT;
}

template <int K>
int32_t st_inverse(uint8_t *T, int32_t n, int32_t index)
{
    if (!T || n < 0 || index < 0 || index >= n) return CODEC_ERR_PARAMETER;
    if (n <= 1) return CODEC_OK;
    const size_t words = (size_t(n) + 63) / 64;
    uint32_t *R = static_cast<uint32_t *>(page_alloc(sizeof(uint32_t) * size_t(n)));
    int32_t *pairs = static_cast<int32_t *>(page_alloc(sizeof(int32_t) * 65536));
    uint64_t *first = static_cast<uint64_t *>(page_alloc(sizeof(uint64_t) * words));
    if (!R || !pairs || !first) {
        page_free(R);
        page_free(pairs);
        page_free(first);
        return CODEC_ERR_MEMORY;
    }
    int32_t C[257];
    const int32_t largest = mark_groups<K>(T, n, R, pairs, C);
    page_free(pairs);

    int32_t result;
    switch (vlx_st_inverse_packing(n, largest)) {
    case VLX_ST_PACKING_A:
        build_entries<VLX_ST_PACKING_A>(T, n, R, first, C);
        result = walk<VLX_ST_PACKING_A>(T, n, index, R, first, C);
        break;
    case VLX_ST_PACKING_B:
        build_entries<VLX_ST_PACKING_B>(T, n, R, first, C);
        result = walk<VLX_ST_PACKING_B>(T, n, index, R, first, C);
        break;
    default:
        build_entries<VLX_ST_PACKING_C>(T, n, R, first, C);
        result = walk<VLX_ST_PACKING_C>(T, n, index, R, first, C);
        break;
    }
    page_free(first);
    page_free(R);
    return result;
}

} // namespace

int32_t vlx_st_inverse_packing(int32_t n, int32_t largest_byte_count)
{
    if (n < kBig) return VLX_ST_PACKING_A;
    return largest_byte_count >= kBig ? VLX_ST_PACKING_C : VLX_ST_PACKING_B;
}

extern "C" int32_t vlx_st3_inverse(uint8_t *buffer, int32_t n, int32_t index) { return st_inverse<3>(buffer, n, index); }
extern "C" int32_t vlx_st4_inverse(uint8_t *buffer, int32_t n, int32_t index) { return st_inverse<4>(buffer, n, index); }
extern "C" int32_t vlx_st5_inverse(uint8_t *buffer, int32_t n, int32_t index) { return st_inverse<5>(buffer, n, index); }
