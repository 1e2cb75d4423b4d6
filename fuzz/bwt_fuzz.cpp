/*
 * bwt_fuzz.cpp - vlx_bwt_inverse with any block, primary index and sampled
 * indexes.
 *
 * Input: flags, the primary index (4 bytes), the index count, that many
 * 4-byte indexes, then the block (flag bit 0: as (byte, run - 1) pairs, so
 * that short inputs reach the sampled-index walks of blocks of 64 KiB and
 * more).  The block is rebuilt on one thread and with threads: both accept
 * exactly the same blocks with the same result, and an accepted block is
 * one the forward transform maps back to the same bytes, primary index and
 * (when they were used) sampled indexes.
 */
#include "bwt/bwt.h"
#include "bwt/bwt_internal.h"
#include "fuzz/fuzz_support.h"

namespace fuzz_bwt {

using namespace vlx_fuzz;

int run(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const uint8_t flags = r.byte();
    const int32_t primary = int32_t(r.u32());
    const uint8_t k = r.byte();
    int32_t indexes[256];
    for (int i = 0; i < k; ++i) indexes[i] = int32_t(r.u32());
    const Bytes block = expand(r.rest(), r.left(), flags & 1, kMaxExpanded);
    const int32_t n = int32_t(block.size());

    Exact one(block.size(), block.data(), block.size()), team(block.size(), block.data(), block.size());
    const int32_t *const given = flags & 2 ? nullptr : indexes;
    const int32_t r1 = vlx_bwt_inverse(one.p, n, primary, k, given, 0);
    const int32_t r2 = vlx_bwt_inverse(team.p, n, primary, k, given, FEATURE_MULTITHREADING);
    FUZZ_REQUIRE(r1 == r2);
    FUZZ_REQUIRE(r1 <= 0);
    if (r1 != CODEC_OK) return 0;
    FUZZ_REQUIRE(n == 0 || memcmp(one.p, team.p, size_t(n)) == 0);
    if (n <= 1) return 0;

    Exact forward(block.size());
    uint8_t count = 0;
    int32_t sampled[256];
    const int32_t p = vlx_bwt_forward(one.p, forward.p, n, &count, sampled, 0);
    FUZZ_REQUIRE(p == primary);
    FUZZ_REQUIRE(memcmp(forward.p, block.data(), size_t(n)) == 0);
    if (given && n >= VLX_MIN_PARALLEL_BLOCK && k == count)
        FUZZ_REQUIRE(memcmp(sampled, indexes, sizeof(int32_t) * count) == 0);
    return 0;
}

} // namespace fuzz_bwt

VLX_FUZZ_ENTRY(fuzz_bwt::run)
