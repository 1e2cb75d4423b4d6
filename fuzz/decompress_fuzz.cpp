/*
 * decompress_fuzz.cpp - vlx_decompress on any bytes.
 *
 * Both checksums are repaired first, so that nearly every input gets past
 * them into the coder and the inverse transforms (the pipeline's own checks
 * stay as they are).  The block is decoded out of place on one thread and
 * in place with threads allowed: both must give the same result and bytes.
 */
#include "fuzz/fuzz_support.h"

namespace fuzz_decompress {

using namespace vlx_fuzz;

int run(const uint8_t *data, size_t size)
{
    const int32_t available = int32_t(std::min<size_t>(size, INT32_MAX));
    Bytes block(data, data + available);
    repair_checksums(block.data(), block.size());

    int32_t block_size = 0, data_size = 0;
    const int32_t info = vlx_block_info(block.data(), available, &block_size, &data_size);
    if (info != CODEC_OK || data_size > kMaxData) {
        Exact out(64);
        FUZZ_REQUIRE(vlx_decompress(block.data(), available, out.p, 0, 0) < 0);
        return 0;
    }

    Exact out{size_t(data_size)};
    const int32_t r1 = vlx_decompress(block.data(), available, out.p, data_size, 0);

    Exact in_place(std::max<size_t>(block.size(), size_t(data_size)), block.data(), block.size());
    const int32_t r2 = vlx_decompress_inplace(in_place.p, available, data_size, FEATURE_MULTITHREADING);

    FUZZ_REQUIRE(r1 == r2);
    FUZZ_REQUIRE(r1 <= 0);
    if (r1 == CODEC_OK) FUZZ_REQUIRE(data_size == 0 || memcmp(out.p, in_place.p, size_t(data_size)) == 0);
    /* A capacity one byte short is refused before anything is written. */
    if (data_size > 0 && r1 == CODEC_OK) {
        Exact small(size_t(data_size) - 1);
        FUZZ_REQUIRE(vlx_decompress(block.data(), available, small.p, data_size - 1, 0) == CODEC_ERR_TRUNCATED);
    }
    return 0;
}

} // namespace fuzz_decompress

VLX_FUZZ_ENTRY(fuzz_decompress::run)
