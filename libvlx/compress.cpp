/*
 * compress.cpp - the block compression pipeline: LZP, one block sorter, the
 * entropy coder, then the header.
 *
 * Every stage works inside the caller's output buffer; the only other
 * block-sized area is the coder's output (and, in place, an LZP scratch that
 * lives only while LZP runs).  A block that does not get smaller is stored,
 * or reported as incompressible by the in-place variant, which no longer has
 * the input to store.
 */
#include "libvlx/block.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"

#include "bwt/bwt.h"
#include "lzp/lzp.h"
#include "qlfc/qlfc.h"
#include "st/st.h"

#include <omp.h>

#include <cstring>

namespace {

/* Inputs of at most this many bytes are stored whatever they hold: the
 * coder's fixed costs (count and mode bytes, length, alphabet, flush) leave
 * no room for a gain on them. */
constexpr int32_t kStoredLimit = 24;

/* Bytes the BWT of a block takes at once, its largest stage: the suffix
 * array (4 per input byte) and the sorter's work areas (per thread of its
 * team). */
constexpr size_t kReserve = 4;
constexpr size_t kReservePerThread = size_t(3) << 19;

int32_t check_parameters(int32_t n, int32_t hash_bits, int32_t min_length, int32_t sorter)
{
    if (n < 0 || sorter < SORTER_ST3 || sorter > SORTER_BWT) return CODEC_ERR_PARAMETER;
    if (min_length == 0 ? hash_bits != 0 : !vlx_lzp_parameters_valid(hash_bits, min_length))
        return CODEC_ERR_PARAMETER;
    return CODEC_OK;
}

int32_t run_sorter(uint8_t *buf, int32_t m, int32_t sorter, int32_t features,
                   uint8_t *index_count, int32_t *indexes)
{
    switch (sorter) {
    case SORTER_ST3: return vlx_st3_forward(buf, m, features);
    case SORTER_ST4: return vlx_st4_forward(buf, m, features);
    case SORTER_ST5: return vlx_st5_forward(buf, m, features);
    default:
        return vlx_bwt_forward(buf, buf, m, index_count, indexes, features & FEATURE_MULTITHREADING);
    }
}

/* Both variants in one body: `input` is null in place, where buf holds the
 * input on entry. */
int32_t compress_block(const uint8_t *input, uint8_t *buf, int32_t n, int32_t hash_bits,
                       int32_t min_length, int32_t sorter, int32_t features)
{
    const int32_t err = check_parameters(n, hash_bits, min_length, sorter);
    if (err != CODEC_OK) return err;
    const bool inplace = input == nullptr;
    VlxOperation operation(vlx_pool_shares(n, features));
    /* Room for the largest stage (the suffix array and its sorter's work
     * areas), in one span that the stages before and after it use too. */
    if (sorter == SORTER_BWT)
        operation.reserve(kReserve * size_t(n) + kReservePerThread * size_t(omp_get_max_threads()));

    if (n <= kStoredLimit) return vlx_store_block(inplace ? buf : input, buf, n);

    uint32_t mode = vlx::pack_mode(uint32_t(sorter), uint32_t(min_length), uint32_t(hash_bits));
    int32_t m = -1;
    if (min_length != 0) {
        const auto lzp = features & FEATURE_MULTITHREADING ? vlx_lzp_forward_team : vlx_lzp_forward;
        if (inplace) {
            /* LZP writes its stream front to back and reads only what it wrote. */
            uint8_t *scratch = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size_t(n)));
            if (!scratch) return CODEC_ERR_MEMORY;
            m = lzp(buf, scratch, n, hash_bits, min_length);
            if (m >= 0) memcpy(buf, scratch, size_t(m));
            vlx_pool_free(scratch);
        } else {
            m = lzp(input, buf, n, hash_bits, min_length);
        }
    }
    if (m < 0) {
        /* LZP was not asked for or did not pay; the failure is absorbed. */
        mode = vlx::mode_without_lzp(mode);
        if (!inplace) memcpy(buf, input, size_t(n));
        m = n;
    }

    /* The format sorts whatever LZP left of that length or less with the
     * BWT, whatever was asked; the header then names the BWT. */
    if (m <= kStoredLimit) mode = vlx::mode_with_sorter(mode, SORTER_BWT);
    uint8_t k = 0;
    int32_t indexes[vlx::kIndexTableSize];
    const int32_t primary = run_sorter(buf, m, int32_t(vlx::mode_sorter(mode)), features, &k, indexes);
    /* The format compares the input size here, not the sorted length m: a
     * block that LZP shrank below the limit still carries its indexes. */
    if (n < VLX_MIN_PARALLEL_BLOCK) k = 0;
    if (primary < 0) return primary;

    /* The coder writes its stream front to back and reads none of it. */
    uint8_t *coded = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size_t(m) + QLFC_OUTPUT_SLACK));
    if (!coded) return CODEC_ERR_MEMORY;
    const int32_t e = vlx_qlfc_compress(buf, coded, m, features);
    const int64_t payload = int64_t(e) + 4 * int64_t(k) + 1;
    if (e < 0 || payload >= n) {
        vlx_pool_free(coded);
        if (inplace) return CODEC_ERR_INCOMPRESSIBLE;
        return vlx_store_block(input, buf, n);
    }

    uint8_t *p = buf + BLOCK_HEADER_SIZE;
    memcpy(p, coded, size_t(e));
    vlx_pool_free(coded);
    p += e;
    for (int32_t i = 0; i < k; ++i, p += 4) vlx::store_le_u32(p, uint32_t(indexes[i]));
    *p = k;
    const int32_t block_size = int32_t(payload) + BLOCK_HEADER_SIZE;
    vlx::write_header(buf, block_size, n, mode, primary);
    return block_size;
}

} // namespace

extern "C" int32_t vlx_compress(const uint8_t *input, uint8_t *output, int32_t n,
                                int32_t lzp_hash_bits, int32_t lzp_min_length,
                                int32_t sorter, int32_t features)
{
    if (input == output)
        return vlx_compress_inplace(output, n, lzp_hash_bits, lzp_min_length, sorter, features);
    return compress_block(input, output, n, lzp_hash_bits, lzp_min_length, sorter, features);
}

extern "C" int32_t vlx_compress_inplace(uint8_t *buffer, int32_t n, int32_t lzp_hash_bits,
                                        int32_t lzp_min_length, int32_t sorter, int32_t features)
{
    return compress_block(nullptr, buffer, n, lzp_hash_bits, lzp_min_length, sorter, features);
}
