/*
 * team.cpp - the lent threads (see team.h and vlx_lend_threads in vlx.h).
 *
 * One process-wide counter: taking threads, to borrow or to take back, is a
 * compare-and-swap that never lets it drop below zero, so regions together
 * never run more threads than the callers' own teams plus what is lent.  A
 * call costs a few atomic operations, nothing next to the region it sizes.
 */
#include "libvlx/team.h"
#include "libvlx/vlx.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

namespace {

/* Lent and not borrowed; never below zero. */
std::atomic<int32_t> lent{0};

/* Set by vlx_use_tasks, for the calling thread only. */
thread_local bool use_tasks = false;

/* The largest team vlx_team_take has given the calling thread. */
thread_local int32_t widest = 1;

/* Takes up to `most` of the lent threads; returns how many it got. */
int32_t take_lent(int32_t most)
{
    int32_t have = lent.load(std::memory_order_relaxed), got;
    do {
        got = std::min(have, most);
        if (got <= 0) return 0;
    } while (!lent.compare_exchange_weak(have, have - got, std::memory_order_relaxed));
    return got;
}

} // namespace

extern "C" int32_t vlx_lend_threads(int32_t count)
{
    if (count < 0) return take_lent(-count);
    lent.fetch_add(count, std::memory_order_relaxed);
    return count;
}

VlxTeam vlx_team_take(int32_t wanted)
{
    wanted = std::max(1, wanted);
    const int32_t own = std::min(wanted, std::max(1, omp_get_max_threads()));
    const int32_t extra = take_lent(wanted - own);
    widest = std::max(widest, own + extra);
    return VlxTeam{own + extra, extra};
}

int32_t vlx_team_widest()
{
    return std::max(widest, omp_get_max_threads());
}

extern "C" void vlx_use_tasks(int32_t on)
{
    use_tasks = on != 0;
}

bool vlx_tasks_on()
{
    return use_tasks && omp_in_parallel();
}

void vlx_team_give(VlxTeam team)
{
    if (team.borrowed > 0) lent.fetch_add(team.borrowed, std::memory_order_relaxed);
}
