/*
 * st.cpp - Sort Transform forward of order 3, 4 and 5.
 *
 * Positions are sorted by their next k bytes (cyclic), equal contexts in
 * position order, and each slot receives the byte before its position.  The
 * k-byte context is cut into a low and a high digit and sorted by two stable
 * counting passes, so the cost is linear and there is not one comparison.
 * The first pass stores for every position one 32-bit word holding the high
 * digit and the output byte, so the second pass streams that array and never
 * goes back to the block; the block is overwritten only by the second pass.
 *
 * Context bytes past the end come from the 24-byte wrap area that follows
 * the block, which holds a copy of its start; every context read is then one
 * unaligned 8-byte load.
 *
 * Blocks of 64 KiB or more may be sorted by two threads (when the caller's
 * team size is two or more): each counts and
 * places one half of the positions, thread 0 filling every bucket from its
 * start in ascending order and thread 1 from its end in descending order, so
 * the buckets come out exactly as the serial passes leave them.
 */
#include "st/st.h"
#include "st/st_internal.h"
#include "libvlx/bytes.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"

#include <omp.h>

#include <cstring>

namespace {

/* Context bytes T[p..p+7] are read as one big-endian number: T[p] is the top byte. */
using vlx::load_be_u64;

/* The digits of one order.  y holds the context bytes from the position on
 * (load_be_u64 at the position); prev is the byte before the position. */
template <int K> struct Digits;

template <> struct Digits<3> {
    static constexpr int32_t kCounts = VLX_ST3_COUNTS;
    static constexpr bool kCountHighDigit = true;
    static uint32_t low(uint64_t y) { return uint32_t(y >> 40) & 0xFFF; }
    static uint32_t high(uint64_t y) { return uint32_t(y >> 52); }
    static uint32_t entry(uint64_t y, uint32_t prev) { return prev << 12 | high(y); }
    static uint32_t entry_high(uint32_t e) { return e & 0xFFF; }
    static uint8_t entry_byte(uint32_t e) { return uint8_t(e >> 12); }
};

/* Both digits are pairs of adjacent bytes, which have the same distribution
 * at every offset of a cyclic block: the first pass leaves every counter at
 * the end of its high-digit bucket, and the block is counted only once. */
template <> struct Digits<4> {
    static constexpr int32_t kCounts = VLX_ST4_COUNTS;
    static constexpr bool kCountHighDigit = false;
    static uint32_t low(uint64_t y) { return uint32_t(y >> 32) & 0xFFFF; }
    static uint32_t high(uint64_t y) { return uint32_t(y >> 48); }
    static uint32_t entry(uint64_t y, uint32_t prev) { return high(y) << 16 | prev; }
    static uint32_t entry_high(uint32_t e) { return e >> 16; }
    static uint8_t entry_byte(uint32_t e) { return uint8_t(e); }
};

template <> struct Digits<5> {
    static constexpr int32_t kCounts = VLX_ST5_COUNTS;
    static constexpr bool kCountHighDigit = true;
    static uint32_t low(uint64_t y) { return uint32_t(y >> 24) & 0xFFFFF; }
    static uint32_t high(uint64_t y) { return uint32_t(y >> 44); }
    static uint32_t entry(uint64_t y, uint32_t prev) { return high(y) << 12 | prev; }
    static uint32_t entry_high(uint32_t e) { return e >> 12; }
    static uint8_t entry_byte(uint32_t e) { return uint8_t(e); }
};

/* The wrap area gets T[0..23] byte by byte in ascending order, so a block
 * shorter than 24 bytes is repeated there cyclically. */
inline void fill_wrap(uint8_t *T, int32_t n)
{
    for (int32_t i = 0; i < VLX_ST_WRAP; ++i) T[size_t(n) + size_t(i)] = T[i];
}

template <int K, bool kHigh>
void count_digits(const uint8_t *T, int32_t lo, int32_t hi, int32_t *C)
{
    for (int32_t l = lo; l < hi; ++l) {
        const uint64_t y = load_be_u64(T + l);
        ++C[kHigh ? Digits<K>::high(y) : Digits<K>::low(y)];
    }
}

/* Exclusive prefix sum. */
inline void bucket_starts(int32_t *C, int32_t keys)
{
    int32_t sum = 0;
    for (int32_t d = 0; d < keys; ++d) {
        const int32_t c = C[d];
        C[d] = sum;
        sum += c;
    }
}

/* Thread 0's counters become bucket starts, thread 1's the last slot of each
 * bucket; both tables hold their half's counts on entry. */
inline void split_buckets(int32_t *C0, int32_t *C1, int32_t keys)
{
    int32_t sum = 0;
    for (int32_t d = 0; d < keys; ++d) {
        const int32_t start = sum;
        sum += C0[d] + C1[d];
        C0[d] = start;
        C1[d] = sum - 1;
    }
}

/* First pass over positions lo..hi-1, ascending from the bucket starts. */
template <int K>
void place_ascending(const uint8_t *T, int32_t n, int32_t lo, int32_t hi, uint32_t *E, int32_t *C)
{
    uint32_t prev = T[lo == 0 ? n - 1 : lo - 1];
    for (int32_t l = lo; l < hi; ++l) {
        const uint64_t y = load_be_u64(T + l);
        E[C[Digits<K>::low(y)]++] = Digits<K>::entry(y, prev);
        prev = uint32_t(y >> 56);
    }
}

/* First pass over positions hi-1 down to lo (lo >= 1), from the bucket ends. */
template <int K>
void place_descending(const uint8_t *T, int32_t lo, int32_t hi, uint32_t *E, int32_t *C)
{
    for (int32_t l = hi - 1; l >= lo; --l) {
        const uint64_t y = load_be_u64(T + l);
        E[C[Digits<K>::low(y)]--] = Digits<K>::entry(y, T[l - 1]);
    }
}

/* Second pass over entries hi-1 down to lo, each counter pre-decremented
 * from its bucket end. */
template <int K>
void emit_descending(uint8_t *U, const uint32_t *E, int32_t lo, int32_t hi, int32_t *C)
{
    for (int32_t x = hi - 1; x >= lo; --x) {
        const uint32_t e = E[x];
        U[--C[Digits<K>::entry_high(e)]] = Digits<K>::entry_byte(e);
    }
}

template <int K>
int32_t transform_serial(uint8_t *T, int32_t n, uint32_t *E, int32_t *C)
{
    using D = Digits<K>;
    fill_wrap(T, n);
    count_digits<K, false>(T, 0, n, C);
    bucket_starts(C, D::kCounts);
    /* Position 0 is the first entry of its bucket. */
    const int32_t s0 = C[D::low(load_be_u64(T))];
    place_ascending<K>(T, n, 0, n, E, C);
    if (D::kCountHighDigit) {
        memset(C, 0, sizeof(int32_t) * size_t(D::kCounts));
        count_digits<K, true>(T, 0, n, C);
        int32_t sum = 0;
        for (int32_t d = 0; d < D::kCounts; ++d) C[d] = sum += C[d];
    }
    /* From here on the block is overwritten; the entries carry all we need. */
    emit_descending<K>(T, E, s0 + 1, n, C);
    const uint32_t high0 = D::entry_high(E[s0]);
    const int32_t index = C[high0] - 1;
    emit_descending<K>(T, E, 0, s0 + 1, C);
    return index;
}

template <int K>
int32_t transform_parallel(uint8_t *T, int32_t n, uint32_t *E, int32_t *C)
{
    using D = Digits<K>;
    const size_t table = sizeof(int32_t) * size_t(D::kCounts);
    /* Orders 3 and 5: thread 0 uses C, thread 1 the extra table.  Order 4:
     * C keeps the shared bucket starts and each thread has an extra table. */
    int32_t *extra0 = static_cast<int32_t *>(vlx_pool_alloc(table));
    int32_t *extra1 = K == 4 && extra0 ? static_cast<int32_t *>(vlx_pool_alloc(table)) : nullptr;
    if (!extra0 || (K == 4 && !extra1)) {
        vlx_pool_free(extra0);
        return CODEC_ERR_MEMORY;
    }
    int32_t *const own[2] = {K == 4 ? extra0 : C, K == 4 ? extra1 : extra0};

    fill_wrap(T, n);
    const int32_t h = n / 2;
    int32_t s0 = 0, index = 0;

#pragma omp parallel num_threads(2)
    {
        if (omp_get_num_threads() < 2) {
            /* C is still untouched and zero. */
            index = transform_serial<K>(T, n, E, C);
        } else {
            const int t = omp_get_thread_num() == 0 ? 0 : 1;
            int32_t *const mine = own[t];
            const int32_t lo = t == 0 ? 0 : h, hi = t == 0 ? h : n;

            count_digits<K, false>(T, lo, hi, mine);
#pragma omp barrier
            if (t == 0) {
                split_buckets(own[0], own[1], D::kCounts);
                if (K == 4) memcpy(C, own[0], table);
                s0 = own[0][D::low(load_be_u64(T))];
            }
#pragma omp barrier
            if (t == 0) place_ascending<K>(T, n, 0, h, E, mine);
            else place_descending<K>(T, h, n, E, mine);

            if (D::kCountHighDigit) {
                /* Only the totals per bucket matter, so each thread may count
                 * the high digit over its own positions. */
                memset(mine, 0, table);
                count_digits<K, true>(T, lo, hi, mine);
#pragma omp barrier
                if (t == 0) split_buckets(own[0], own[1], D::kCounts);
#pragma omp barrier
            } else {
                /* The other thread may still read the block in its first pass. */
#pragma omp barrier
                if (t == 0) memcpy(mine, C, table);
                else {
                    for (int32_t d = 0; d + 1 < D::kCounts; ++d) mine[d] = C[d + 1] - 1;
                    mine[D::kCounts - 1] = n - 1;
                }
            }

            /* Second pass: thread 0 fills each bucket from its start with
             * entries 0..h-1, thread 1 from its end with entries n-1..h. */
            if (t == 0) {
                for (int32_t x = 0; x < h; ++x) {
                    const uint32_t e = E[x];
                    const uint32_t d = D::entry_high(e);
                    if (x == s0) index = mine[d];
                    T[mine[d]++] = D::entry_byte(e);
                }
            } else {
                for (int32_t x = n - 1; x >= h; --x) {
                    const uint32_t e = E[x];
                    const uint32_t d = D::entry_high(e);
                    if (x == s0) index = mine[d];
                    T[mine[d]--] = D::entry_byte(e);
                }
            }
        }
    }

    vlx_pool_free(extra0);
    vlx_pool_free(extra1);
    return index;
}

template <int K>
int32_t st_forward(uint8_t *T, int32_t n, int32_t features)
{
    if (!T || n < 0) return CODEC_ERR_PARAMETER;
    if (n <= 1) return 0;
    uint32_t *E = static_cast<uint32_t *>(vlx_pool_alloc(sizeof(uint32_t) * size_t(n)));
    int32_t *C = E ? static_cast<int32_t *>(vlx_pool_alloc(sizeof(int32_t) * size_t(Digits<K>::kCounts)))
                   : nullptr;
    if (!E || !C) {
        vlx_pool_free(E);
        return CODEC_ERR_MEMORY;
    }
    /* Two threads only when the caller's team size allows them: a block
     * given one thread of a shared budget must not open a second. */
    const bool parallel = (features & FEATURE_MULTITHREADING) && n >= VLX_MIN_PARALLEL_BLOCK && omp_get_max_threads() >= 2;
    const int32_t index = parallel ? transform_parallel<K>(T, n, E, C) : transform_serial<K>(T, n, E, C);
    vlx_pool_free(C);
    vlx_pool_free(E);
    return index;
}

} // namespace

int32_t vlx_st3_transform_serial(uint8_t *b, int32_t n, uint32_t *e, int32_t *c) { return transform_serial<3>(b, n, e, c); }
int32_t vlx_st4_transform_serial(uint8_t *b, int32_t n, uint32_t *e, int32_t *c) { return transform_serial<4>(b, n, e, c); }
int32_t vlx_st5_transform_serial(uint8_t *b, int32_t n, uint32_t *e, int32_t *c) { return transform_serial<5>(b, n, e, c); }
int32_t vlx_st3_transform_parallel(uint8_t *b, int32_t n, uint32_t *e, int32_t *c) { return transform_parallel<3>(b, n, e, c); }
int32_t vlx_st4_transform_parallel(uint8_t *b, int32_t n, uint32_t *e, int32_t *c) { return transform_parallel<4>(b, n, e, c); }
int32_t vlx_st5_transform_parallel(uint8_t *b, int32_t n, uint32_t *e, int32_t *c) { return transform_parallel<5>(b, n, e, c); }

extern "C" int32_t vlx_st3_forward(uint8_t *buffer, int32_t n, int32_t features) { return st_forward<3>(buffer, n, features); }
extern "C" int32_t vlx_st4_forward(uint8_t *buffer, int32_t n, int32_t features) { return st_forward<4>(buffer, n, features); }
extern "C" int32_t vlx_st5_forward(uint8_t *buffer, int32_t n, int32_t features) { return st_forward<5>(buffer, n, features); }
