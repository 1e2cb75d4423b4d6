/*
 * reorder_fuzz.cpp - vlx_reorder_reverse (and vlx_reverse_block, which the
 * driver runs before it) on any block and record size.
 *
 * Input: the record size (a signed byte, as the archive keeps it), flags,
 * then the block (flag bit 0: repeated up to 64 KiB and more, where the
 * threaded loops start).  Compared with plain loops written here, on one
 * thread and with threads; the forward reordering must undo the reverse.
 */
#include "filters/preprocessing.h"
#include "fuzz/fuzz_support.h"

namespace fuzz_reorder {

using namespace vlx_fuzz;

int run(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const int32_t record_size = int8_t(r.byte());
    const uint8_t flags = r.byte();
    const Bytes block = flags & 1 ? tile(r.rest(), r.left(), 65536 + size_t(flags)) : Bytes(r.rest(), r.rest() + r.left());
    const int32_t n = int32_t(block.size());

    Bytes reversed(block.rbegin(), block.rend());
    for (int32_t features : {0, FEATURE_MULTITHREADING}) {
        Exact b(block.size(), block.data(), block.size());
        FUZZ_REQUIRE(vlx_reverse_block(b.p, n, features) == CODEC_OK);
        FUZZ_REQUIRE(n == 0 || memcmp(b.p, reversed.data(), block.size()) == 0);
    }

    Bytes expected = block;
    const bool valid = record_size >= 1 && record_size <= VLX_MAX_RECORD_SIZE;
    if (valid) {
        /* Byte j of record i comes back from plane j, place i. */
        const size_t rs = size_t(record_size), k = block.size() / rs;
        for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < rs; ++j) expected[i * rs + j] = block[j * k + i];
    }
    for (int32_t features : {0, FEATURE_MULTITHREADING}) {
        Exact b(block.size(), block.data(), block.size());
        const int32_t result = vlx_reorder_reverse(b.p, n, record_size, features);
        FUZZ_REQUIRE(result == (valid ? CODEC_OK : CODEC_ERR_PARAMETER));
        if (!valid) continue;
        FUZZ_REQUIRE(n == 0 || memcmp(b.p, expected.data(), block.size()) == 0);
        FUZZ_REQUIRE(vlx_reorder_forward(b.p, n, record_size, features) == CODEC_OK);
        FUZZ_REQUIRE(n == 0 || memcmp(b.p, block.data(), block.size()) == 0);
    }
    return 0;
}

} // namespace fuzz_reorder

VLX_FUZZ_ENTRY(fuzz_reorder::run)
