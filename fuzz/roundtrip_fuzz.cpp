/*
 * roundtrip_fuzz.cpp - any input through vlx_compress and back.
 *
 * Four parameter bytes pick the sorter, the LZP minimum length (0: LZP off)
 * and hash bits, and the features; the rest is the data.  The block is
 * compressed out of place and in place: the two must agree (the in-place
 * variant reports CODEC_ERR_INCOMPRESSIBLE exactly where the other stores),
 * and decoding must give the data back byte for byte, out of place and in
 * place, with and without threads.
 */
#include "fuzz/fuzz_support.h"

namespace fuzz_roundtrip {

using namespace vlx_fuzz;

constexpr size_t kMaxInput = 1 << 20;

int run(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const int32_t sorter = SORTER_ST3 + r.byte() % 4;
    const uint8_t length_byte = r.byte();
    const int32_t min_length = length_byte == 0 ? 0 : std::max<int32_t>(4, length_byte);
    const int32_t hash_bits = min_length == 0 ? 0 : 10 + r.byte() % 19;
    const uint8_t feature_byte = r.byte();
    const int32_t features = feature_byte & (FEATURE_FASTMODE | FEATURE_MULTITHREADING);
    const int32_t n = int32_t(std::min(r.left(), kMaxInput));
    const uint8_t *input = r.rest();

    Exact stored{size_t(n) + BLOCK_HEADER_SIZE};
    const int32_t size1 = vlx_compress(input, stored.p, n, hash_bits, min_length, sorter, features);
    FUZZ_REQUIRE(size1 >= BLOCK_HEADER_SIZE && size1 <= n + BLOCK_HEADER_SIZE);
    int32_t block_size = 0, data_size = 0;
    FUZZ_REQUIRE(vlx_block_info(stored.p, size1, &block_size, &data_size) == CODEC_OK);
    FUZZ_REQUIRE(block_size == size1 && data_size == n);
    const bool is_stored = vlx::load_header(stored.p).mode == 0;

    Exact in_place(size_t(n) + BLOCK_HEADER_SIZE, input, size_t(n));
    const int32_t size2 = vlx_compress_inplace(in_place.p, n, hash_bits, min_length, sorter, features);
    if (is_stored && n > 24) {
        FUZZ_REQUIRE(size2 == CODEC_ERR_INCOMPRESSIBLE);
    } else {
        FUZZ_REQUIRE(size2 == size1);
        FUZZ_REQUIRE(memcmp(stored.p, in_place.p, size_t(size1)) == 0);
    }

    Exact out{size_t(n)};
    FUZZ_REQUIRE(vlx_decompress(stored.p, size1, out.p, n, features) == CODEC_OK);
    FUZZ_REQUIRE(n == 0 || memcmp(out.p, input, size_t(n)) == 0);

    Exact again(std::max<size_t>(size_t(size1), size_t(n)), stored.p, size_t(size1));
    FUZZ_REQUIRE(vlx_decompress_inplace(again.p, size1, n, features ^ FEATURE_MULTITHREADING) == CODEC_OK);
    FUZZ_REQUIRE(n == 0 || memcmp(again.p, input, size_t(n)) == 0);
    return 0;
}

} // namespace fuzz_roundtrip

VLX_FUZZ_ENTRY(fuzz_roundtrip::run)
