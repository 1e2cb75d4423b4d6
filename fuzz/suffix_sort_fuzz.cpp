/*
 * suffix_sort_fuzz.cpp - the team suffix sorter against libdivsufsort on any
 * block.
 *
 * Input: flags (bit 0: the block as (byte, run - 1) pairs, so that short
 * inputs describe long repetitive blocks; bits 1-2: team size 1 to 4), then
 * the block.  The sorter either gives the library's order or gives up past
 * its budget, the reduction gives it or declines; the repetitiveness test
 * answers the same on any team; the dispatching sort gives the library's
 * order always.
 */
#include "bwt/bwt_internal.h"
#include "fuzz/fuzz_support.h"

#include <divsufsort.h>

namespace fuzz_suffix_sort {

using namespace vlx_fuzz;

int run(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const uint8_t flags = r.byte();
    const Bytes block = expand(r.rest(), r.left(), flags & 1, kMaxExpanded);
    const int32_t n = int32_t(block.size());
    const int32_t threads = 1 + ((flags >> 1) & 3);
    if (n == 0) return 0;

    std::vector<int32_t> want(size_t(n) + 1), got(size_t(n) + 1, -7);
    FUZZ_REQUIRE(divsufsort(block.data(), want.data(), n) == 0);
    const int32_t rc = vlx_suffix_sort_parallel(block.data(), got.data(), n, threads, 64 * int64_t(n) + 4096);
    FUZZ_REQUIRE(rc == 0 || rc == 1);
    if (rc == 0) FUZZ_REQUIRE(memcmp(got.data(), want.data(), sizeof(int32_t) * size_t(n)) == 0);
    /* The reduction sorts exactly, or declines where its counters do not fit. */
    std::fill(got.begin(), got.end(), -7);
    const int32_t reduced = vlx_suffix_sort_reduced(block.data(), got.data(), n, threads);
    FUZZ_REQUIRE(reduced == 0 || reduced == 1);
    if (reduced == 0) FUZZ_REQUIRE(memcmp(got.data(), want.data(), sizeof(int32_t) * size_t(n)) == 0);
    FUZZ_REQUIRE(vlx_suffix_sort_is_repetitive(block.data(), n, threads) ==
                 vlx_suffix_sort_is_repetitive(block.data(), n, 1));
    FUZZ_REQUIRE(vlx_suffix_sort(block.data(), got.data(), n, FEATURE_MULTITHREADING) == 0);
    FUZZ_REQUIRE(memcmp(got.data(), want.data(), sizeof(int32_t) * size_t(n)) == 0);
    return 0;
}

} // namespace fuzz_suffix_sort

VLX_FUZZ_ENTRY(fuzz_suffix_sort::run)
