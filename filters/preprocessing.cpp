/*
 * preprocessing.cpp - the two block rewrites the archive driver wraps around
 * the codec: gathering bytes of equal position within fixed-size records
 * into planes (and back), and reversing a block for preceding contexts.
 *
 * Both are one pass over a private copy or over the block itself, split into
 * contiguous ranges by a static parallel loop when the caller allows threads;
 * every iteration writes bytes no other iteration touches, so the result is
 * the same with any team size.  The common record sizes 2, 3 and 4 get
 * loops with the size known at compile time.  Only whole records move: a
 * partial record at the end stays where it is, so any record size from 2 to
 * 127 is safe on any length, as a crafted archive may ask.
 */
#include "filters/preprocessing.h"
#include "libvlx/bytes.h"
#include "libvlx/internal.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

/* Forward: data[j k + i] = scratch[i r + j]; backward the other way round;
 * R is the record size when known at compile time, 0 otherwise. */
template <bool Forward, int R>
void move_records(uint8_t *data, const uint8_t *scratch, int32_t k, int32_t r_runtime, bool parallel)
{
    const size_t r = R ? size_t(R) : size_t(r_runtime);
    const size_t planes = size_t(k);
#pragma omp parallel for schedule(static) if (parallel)
    for (int32_t i = 0; i < k; ++i)
        for (size_t j = 0; j < r; ++j) {
            if constexpr (Forward) data[j * planes + size_t(i)] = scratch[size_t(i) * r + j];
            else data[size_t(i) * r + j] = scratch[j * planes + size_t(i)];
        }
}

template <bool Forward>
int32_t reorder(uint8_t *data, int32_t n, int32_t record_size, int32_t features)
{
    if (record_size <= 0 || record_size > VLX_MAX_RECORD_SIZE || n < 0) return CODEC_ERR_PARAMETER;
    const int32_t k = n / record_size;
    if (record_size == 1 || k == 0) return CODEC_OK;
    const size_t whole = size_t(k) * size_t(record_size);
    uint8_t *scratch = static_cast<uint8_t *>(page_alloc(whole));
    if (!scratch) return CODEC_ERR_MEMORY;
    memcpy(scratch, data, whole);
    const bool parallel = (features & FEATURE_MULTITHREADING) && n >= VLX_MIN_PARALLEL_BLOCK;
    switch (record_size) {
    case 2: move_records<Forward, 2>(data, scratch, k, 2, parallel); break;
    case 3: move_records<Forward, 3>(data, scratch, k, 3, parallel); break;
    case 4: move_records<Forward, 4>(data, scratch, k, 4, parallel); break;
    default: move_records<Forward, 0>(data, scratch, k, record_size, parallel); break;
    }
    page_free(scratch);
    return CODEC_OK;
}

/* Swaps bytes lo .. hi - 1 with their mirror images n - 1 - i; hi <= n / 2,
 * so the two ends never overlap. */
void reverse_range(uint8_t *data, int32_t n, int32_t lo, int32_t hi)
{
    int32_t i = lo;
    for (; i + 8 <= hi; i += 8) {
        uint8_t *front = data + i, *back = data + (n - 8 - i);
        /* Reversing the bytes of a machine word is the same in either order. */
        const uint64_t a = vlx::load_word64(front), b = vlx::load_word64(back);
        vlx::store_word64(front, vlx::byte_swap64(b));
        vlx::store_word64(back, vlx::byte_swap64(a));
    }
    std::swap_ranges(data + i, data + hi, std::make_reverse_iterator(data + (n - i)));
}

constexpr int32_t kReverseChunk = 1 << 15;

} // namespace

extern "C" int32_t vlx_reorder_forward(uint8_t *data, int32_t n, int32_t record_size, int32_t features)
{
    return reorder<true>(data, n, record_size, features);
}

extern "C" int32_t vlx_reorder_reverse(uint8_t *data, int32_t n, int32_t record_size, int32_t features)
{
    return reorder<false>(data, n, record_size, features);
}

extern "C" int32_t vlx_reverse_block(uint8_t *data, int32_t n, int32_t features)
{
    if (n < 2) return CODEC_OK;
    const int32_t half = n / 2;
    const int32_t chunks = (half + kReverseChunk - 1) / kReverseChunk;
    const bool parallel = (features & FEATURE_MULTITHREADING) && n >= VLX_MIN_PARALLEL_BLOCK;
#pragma omp parallel for schedule(static) if (parallel)
    for (int32_t c = 0; c < chunks; ++c)
        reverse_range(data, n, c * kReverseChunk, std::min(half, (c + 1) * kReverseChunk));
    return CODEC_OK;
}
