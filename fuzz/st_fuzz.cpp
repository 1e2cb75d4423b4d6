/*
 * st_fuzz.cpp - the Sort Transform inverses, vlx_st3/4/5_inverse, with any
 * block and index.
 *
 * Input: the order (3 + byte % 3), flags, the index (4 bytes), then the
 * block (flag bit 0: as (byte, run - 1) pairs).  The public inverse, which
 * takes the owner table where it fits, and the row-word inverse must agree;
 * an accepted block is one the forward transform maps back to the same
 * bytes and index.
 */
#include "fuzz/fuzz_support.h"
#include "st/st.h"
#include "st/st_internal.h"

namespace fuzz_st {

using namespace vlx_fuzz;

int run(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const int32_t order = 3 + r.byte() % 3;
    const uint8_t flags = r.byte();
    const int32_t index = int32_t(r.u32());
    const Bytes block = expand(r.rest(), r.left(), flags & 1, kMaxExpanded);
    const int32_t n = int32_t(block.size());

    Exact owners(block.size(), block.data(), block.size()), rows(block.size(), block.data(), block.size());
    const int32_t r1 = order == 3 ? vlx_st3_inverse(owners.p, n, index)
                       : order == 4 ? vlx_st4_inverse(owners.p, n, index)
                                    : vlx_st5_inverse(owners.p, n, index);
    const int32_t r2 = vlx_st_inverse_rows(rows.p, n, index, order);
    FUZZ_REQUIRE(r1 == r2);
    FUZZ_REQUIRE(r1 <= 0);
    if (r1 != CODEC_OK || n <= 1) return 0;
    FUZZ_REQUIRE(memcmp(owners.p, rows.p, size_t(n)) == 0);

    Exact forward(size_t(n) + VLX_ST_WRAP, owners.p, size_t(n));
    const int32_t i = order == 3 ? vlx_st3_forward(forward.p, n, 0)
                      : order == 4 ? vlx_st4_forward(forward.p, n, 0)
                                   : vlx_st5_forward(forward.p, n, 0);
    FUZZ_REQUIRE(i == index);
    FUZZ_REQUIRE(memcmp(forward.p, block.data(), size_t(n)) == 0);
    return 0;
}

} // namespace fuzz_st

VLX_FUZZ_ENTRY(fuzz_st::run)
