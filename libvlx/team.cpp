/*
 * team.cpp - the lent threads (see team.h and vlx_lend_threads in vlx.h).
 *
 * One process-wide counter: taking threads, to borrow or to take back, is a
 * compare-and-swap that never lets it drop below zero, so regions together
 * never run more threads than the callers' own teams plus what is lent.  A call costs a few atomic
 * operations, nothing next to the region it sizes.
 */
#include "libvlx/team.h"
#include "libvlx/vlx.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

namespace {

/* Lent and not borrowed; never below zero. */
std::atomic<int32_t> lent{0};

} // namespace

extern "C" int32_t vlx_lend_threads(int32_t count)
{
    if (count >= 0) {
        lent.fetch_add(count, std::memory_order_relaxed);
        return count;
    }
    int32_t have = lent.load(std::memory_order_relaxed), back;
    do {
        back = std::min(have, -count);
        if (back <= 0) return 0;
    } while (!lent.compare_exchange_weak(have, have - back, std::memory_order_relaxed));
    return back;
}

VlxTeam vlx_team_take(int32_t wanted)
{
    wanted = std::max(1, wanted);
    const int32_t own = std::min(wanted, std::max(1, omp_get_max_threads()));
    int32_t extra = 0;
    if (own < wanted) {
        int32_t have = lent.load(std::memory_order_relaxed);
        do {
            extra = std::min(wanted - own, have);
            if (extra <= 0) {
                extra = 0;
                break;
            }
        } while (!lent.compare_exchange_weak(have, have - extra, std::memory_order_relaxed));
    }
    return VlxTeam{own + extra, extra};
}

void vlx_team_give(VlxTeam team)
{
    if (team.borrowed > 0) lent.fetch_add(team.borrowed, std::memory_order_relaxed);
}
