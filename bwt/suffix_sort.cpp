/*
 * suffix_sort.cpp - the suffix sort of the BWT forward: which sort a block
 * gets.
 *
 * A block large enough goes to the team's sorts (the comparison sort of
 * lms_sort.cpp unless repetitive.cpp finds it in long repeats, the reduction
 * of reduce.cpp where that test says so or the comparison sort gives up);
 * small blocks, long repeats on one thread and whatever neither sorts go to
 * libdivsufsort.  Every path gives the one suffix order, whatever the team.
 */
#include "bwt/bwt_internal.h"
#include "bwt/suffix_sort.h"
#include "libvlx/team.h"
#include "libvlx/vlx.h"

#include <divsufsort.h>
#include <omp.h>

namespace suffix_sort {

int32_t sort_on_team(const uint8_t *text, int32_t *sa, int32_t n, int32_t threads, bool *bytes)
{
    const bool with_bytes = bytes && n < VLX_SUFFIX_SORT_BYTES_BELOW;
    if (bytes) *bytes = false;
    if (n < VLX_SUFFIX_SORT_MIN_PARALLEL) return 1;
    int32_t rc = 1;
    if (!vlx_suffix_sort_is_repetitive(text, n, threads)) {
        rc = sort_parallel(text, sa, n, threads, VLX_SUFFIX_SORT_WORK_PER_BYTE * int64_t(n),
                           with_bytes ? kWithBytes : kPlain);
        if (rc == 0 && with_bytes) *bytes = true;
    }
    if (rc == 1 && threads <= 1) return 1;
    return rc == 1 ? vlx_suffix_sort_reduced(text, sa, n, threads) : rc;
}

int32_t sort_with_library(const uint8_t *text, int32_t *sa, int32_t n)
{
    /* The library takes its two bucket tables from the C heap; -2 is its
     * refused allocation. */
    const int32_t sorted = divsufsort(text, sa, n);
    if (sorted == 0) return 0;
    return sorted == -2 ? CODEC_ERR_MEMORY : CODEC_ERR_PARAMETER;
}

} // namespace suffix_sort

namespace {

using namespace suffix_sort;

int32_t dispatch(const uint8_t *text, int32_t *sa, int32_t n, int32_t multithreading, bool *bytes)
{
    /* The team the runtime would give a region here (a block's worker sets
     * its own thread count) and whatever threads are lent now; where no
     * further level of nesting is allowed, a region would get one thread.
     * The library's sort, where it is left to it, runs after the team is
     * given back. */
    VlxTeam team{1, 0};
    if (multithreading && n >= VLX_SUFFIX_SORT_MIN_PARALLEL && omp_get_active_level() < omp_get_max_active_levels())
        team = vlx_team_take(kLargestTeam);
    const int32_t rc = sort_on_team(text, sa, n, team.size, bytes);
    vlx_team_give(team);
    return rc == 0 ? 0 : sort_with_library(text, sa, n);
}

} // namespace

extern "C" int32_t vlx_suffix_sort(const uint8_t *text, int32_t *sa, int32_t n, int32_t multithreading)
{
    return dispatch(text, sa, n, multithreading, nullptr);
}

extern "C" int32_t vlx_suffix_sort_bytes(const uint8_t *text, int32_t *sa, int32_t n, int32_t multithreading)
{
    bool bytes = false;
    const int32_t rc = dispatch(text, sa, n, multithreading, &bytes);
    return rc < 0 ? rc : bytes ? 1 : 0;
}
