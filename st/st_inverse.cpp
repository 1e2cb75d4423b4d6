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
 * One word per row serves first for the marks and then for the walk
 * entries, packed three ways by size (A, B, C: st_internal.h).  Real text has few
 * distinct contexts, and for it the words are turned in place into one byte
 * per row plus a small table of owners, whose hot part stays in the core's
 * cache; the walk on that layout is about twice as fast at order 3.  The
 * walk takes the byte from the entries (or, in packing C, from the row) and
 * never reads the buffer, which it overwrites as it goes.
 *
 * Hostile input: everything the walk follows is built from the bytes
 * themselves, so every counter starts inside its own order-k group and
 * every reference points at an owner.  A counter that has handed out its
 * group's first row is spent: in the row words its owner is turned into a
 * reference to itself (a bit per row tells where the groups start), in the
 * owner table the counter drops below the group's first row (and an owner
 * number read from a row is checked against the table's size).  So no row
 * outside 0..n-1 is ever read, and visiting a spent owner, that is a counter
 * leaving its group, is CODEC_ERR_CORRUPT.  A walk that does not end back at
 * the index row is CODEC_ERR_CORRUPT as well; with both checks passed every
 * counter has handed out exactly its group, and every row was visited once.
 */
#include "st/st.h"
#include "st/st_internal.h"
#include "libvlx/pool.h"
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

/* Layout with an owner table, for blocks with few distinct contexts (all
 * real text).  Each row keeps one byte: the rank of its owner among the
 * owners of its group, in order of appearance (a group holds at most 256
 * byte values).  Each owner keeps its counter, the first row of its
 * order-k group, its byte, and the number of the first owner of the group
 * its rows lie in.  A walk step then touches one 16-byte owner and one byte
 * of the row array instead of one or two row words, and the hot owners of a
 * text fit in the core's cache. */
struct Owner {
    int32_t counter, first;
    uint32_t target_base;
    uint32_t byte;
};

struct GroupStart {
    int32_t row;
    uint32_t base;
};

struct Census {
    int32_t owners, groups;
};

Census count_owners(const uint8_t *U, int32_t n, const uint32_t *R)
{
    int32_t owner[256];
    for (int c = 0; c < 256; ++c) owner[c] = -1;
    Census k = {0, 0};
    int32_t g = 0;
    for (int32_t r = 0; r < n; ++r) {
        if (R[r] != 0) {
            g = r;
            ++k.groups;
        }
        const uint8_t c = U[r];
        if (owner[c] < g) {
            owner[c] = r;
            ++k.owners;
        }
    }
    return k;
}

/* Replaces the marks by the rows' owner ranks, in place: byte r of the
 * table is written after word r, and every word below it, has been read.
 * Returns the owner of the index row.  Owners are numbered in order of
 * their rows, so the owners of one group are consecutive. */
uint32_t build_owner_table(const uint8_t *U, int32_t n, int32_t index, uint32_t *R, Owner *own,
                           GroupStart *groups, const int32_t *C)
{
    uint8_t *const rank = reinterpret_cast<uint8_t *>(R);
    int32_t owner_row[256], P[256];
    uint32_t owner_id[256], owner_rank[256];
    for (int c = 0; c < 256; ++c) {
        owner_row[c] = -1;
        owner_id[c] = owner_rank[c] = 0;
        P[c] = C[c];
    }
    int32_t g = 0, group = -1;
    uint32_t next_id = 0, in_group = 0, start = 0;
    for (int32_t r = 0; r < n; ++r) {
        if (R[r] != 0) {
            g = r;
            groups[++group] = {r, next_id};
            in_group = 0;
        }
        const uint32_t c = U[r];
        if (owner_row[c] < g) {
            owner_row[c] = r;
            owner_rank[c] = in_group++;
            owner_id[c] = next_id;
            own[next_id++] = {P[c] - 1, P[c], 0, c};
        }
        ++own[owner_id[c]].counter;
        if (r == index) start = owner_id[c];
        rank[r] = uint8_t(owner_rank[c]);
        ++P[c];
    }
    /* The rows an owner hands out lie in one group: the one holding its first. */
    const int32_t group_count = group + 1;
    for (uint32_t id = 0; id < next_id; ++id) {
        int32_t lo = 0, hi = group_count - 1;
        const int32_t row = own[id].first;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo + 1) / 2;
            if (groups[mid].row <= row) lo = mid;
            else hi = mid - 1;
        }
        own[id].target_base = groups[lo].base;
    }
    return start;
}

int32_t walk_owners(uint8_t *T, int32_t n, int32_t index, const uint32_t *R, Owner *own,
                    uint32_t owners, uint32_t start)
{
    const uint8_t *const rank = reinterpret_cast<const uint8_t *>(R);
    uint32_t x = start;
    int32_t a = index;
    for (int32_t p = n - 1; p >= 0; --p) {
        Owner &o = own[x];
        a = o.counter;
        if (a < o.first) return CODEC_ERR_CORRUPT; /* the group is used up */
        o.counter = a - 1;
        T[p] = uint8_t(o.byte);
        x = o.target_base + rank[a];
        if (x >= owners) return CODEC_ERR_CORRUPT;
    }
    return a == index ? CODEC_OK : CODEC_ERR_CORRUPT;
}

/* The owner table is used when it and its group list take at most one byte
 * per row; returns 1 when it ran, 0 when the caller must use the row words. */
int32_t try_owner_table(uint8_t *T, int32_t n, int32_t index, uint32_t *R, const int32_t *C,
                        int32_t *result)
{
    const Census k = count_owners(T, n, R);
    if (16 * int64_t(k.owners) + 8 * int64_t(k.groups) > n) return 0;
    Owner *own = static_cast<Owner *>(vlx_pool_alloc(sizeof(Owner) * size_t(k.owners)));
    GroupStart *groups = static_cast<GroupStart *>(vlx_pool_alloc(sizeof(GroupStart) * size_t(k.groups)));
    if (!own || !groups) {
        vlx_pool_free(own);
        vlx_pool_free(groups);
        return 0;
    }
    const uint32_t start = build_owner_table(T, n, index, R, own, groups, C);
    vlx_pool_free(groups);
    *result = walk_owners(T, n, index, R, own, uint32_t(k.owners), start);
    vlx_pool_free(own);
    return 1;
}

template <int F>
int32_t rows_walk(uint8_t *T, int32_t n, int32_t index, uint32_t *R, uint64_t *first, const int32_t *C)
{
    build_entries<F>(T, n, R, first, C);
    return walk<F>(T, n, index, R, first, C);
}

template <int K>
int32_t st_inverse(uint8_t *T, int32_t n, int32_t index, bool owner_table)
{
    if (!T || n < 0 || index < 0 || index >= n) return CODEC_ERR_PARAMETER;
    if (n <= 1) return CODEC_OK;
    uint32_t *R = static_cast<uint32_t *>(vlx_pool_alloc(sizeof(uint32_t) * size_t(n)));
    int32_t *pairs = static_cast<int32_t *>(vlx_pool_alloc(sizeof(int32_t) * 65536));
    if (!R || !pairs) {
        vlx_pool_free(R);
        vlx_pool_free(pairs);
        return CODEC_ERR_MEMORY;
    }
    int32_t C[257];
    const int32_t largest = mark_groups<K>(T, n, R, pairs, C);
    vlx_pool_free(pairs);

    int32_t result = CODEC_ERR_MEMORY;
    if (!owner_table || !try_owner_table(T, n, index, R, C, &result)) {
        uint64_t *first = static_cast<uint64_t *>(vlx_pool_alloc(sizeof(uint64_t) * ((size_t(n) + 63) / 64)));
        if (first) {
            switch (vlx_st_inverse_packing(n, largest)) {
            case VLX_ST_PACKING_A: result = rows_walk<VLX_ST_PACKING_A>(T, n, index, R, first, C); break;
            case VLX_ST_PACKING_B: result = rows_walk<VLX_ST_PACKING_B>(T, n, index, R, first, C); break;
            default: result = rows_walk<VLX_ST_PACKING_C>(T, n, index, R, first, C); break;
            }
        }
        vlx_pool_free(first);
    }
    vlx_pool_free(R);
    return result;
}

} // namespace

int32_t vlx_st_inverse_packing(int32_t n, int32_t largest_byte_count)
{
    if (n < kBig) return VLX_ST_PACKING_A;
    return largest_byte_count >= kBig ? VLX_ST_PACKING_C : VLX_ST_PACKING_B;
}

int32_t vlx_st_inverse_rows(uint8_t *buffer, int32_t n, int32_t index, int32_t order)
{
    switch (order) {
    case 3: return st_inverse<3>(buffer, n, index, false);
    case 4: return st_inverse<4>(buffer, n, index, false);
    case 5: return st_inverse<5>(buffer, n, index, false);
    default: return CODEC_ERR_PARAMETER;
    }
}

extern "C" int32_t vlx_st3_inverse(uint8_t *buffer, int32_t n, int32_t index) { return st_inverse<3>(buffer, n, index, true); }
extern "C" int32_t vlx_st4_inverse(uint8_t *buffer, int32_t n, int32_t index) { return st_inverse<4>(buffer, n, index, true); }
extern "C" int32_t vlx_st5_inverse(uint8_t *buffer, int32_t n, int32_t index) { return st_inverse<5>(buffer, n, index, true); }
