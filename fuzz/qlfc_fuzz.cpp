/*
 * qlfc_fuzz.cpp - the coder stream decoder, vlx_qlfc_decompress, on any
 * stream.
 *
 * Three bytes give the output capacity (up to the cap), the rest is the
 * stream.  It is decoded on one thread and with threads into buffers of
 * exactly the capacity: same result, same bytes.  What decodes is coded
 * again and must decode to itself.
 */
#include "fuzz/fuzz_support.h"
#include "qlfc/qlfc.h"

namespace fuzz_qlfc {

using namespace vlx_fuzz;

int run(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const uint32_t claim = uint32_t(r.byte()) | uint32_t(r.byte()) << 8 | uint32_t(r.byte()) << 16;
    const int32_t capacity = int32_t(claim % uint32_t(kMaxData + 1));
    const int32_t stream_size = int32_t(r.left());
    Exact stream(size_t(stream_size), r.rest(), size_t(stream_size));

    Exact one{size_t(capacity)}, team{size_t(capacity)};
    const int32_t m1 = vlx_qlfc_decompress(stream.p, stream_size, one.p, capacity, 0);
    const int32_t m2 = vlx_qlfc_decompress(stream.p, stream_size, team.p, capacity, FEATURE_MULTITHREADING);
    FUZZ_REQUIRE(m1 == m2);
    FUZZ_REQUIRE(m1 <= capacity);
    if (m1 <= 0) return 0;
    FUZZ_REQUIRE(memcmp(one.p, team.p, size_t(m1)) == 0);

    /* The stream's first sub-block mode decides the coding mode again. */
    const int32_t features = (stream_size > 1 && stream.p[0] == 1 && stream.p[1] != 0) ? FEATURE_FASTMODE : 0;
    Exact coded{size_t(m1) + QLFC_OUTPUT_SLACK};
    const int32_t e = vlx_qlfc_compress(one.p, coded.p, m1, features);
    if (e < 0) {
        FUZZ_REQUIRE(e == CODEC_ERR_INCOMPRESSIBLE || e == CODEC_ERR_TRUNCATED);
        return 0;
    }
    Exact back{size_t(m1)};
    FUZZ_REQUIRE(vlx_qlfc_decompress(coded.p, e, back.p, m1, 0) == m1);
    FUZZ_REQUIRE(memcmp(back.p, one.p, size_t(m1)) == 0);
    return 0;
}

} // namespace fuzz_qlfc

VLX_FUZZ_ENTRY(fuzz_qlfc::run)
