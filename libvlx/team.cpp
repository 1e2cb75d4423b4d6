/*
 * team.cpp - the lent threads and the tasks (see team.h, vlx_lend_threads
 * and vlx_serve_tasks in vlx.h), kept per share.
 *
 * A share's counter of lent threads: taking threads, to borrow or to take
 * back, is a compare-and-swap that never lets it drop below zero, so regions
 * together never run more threads than the callers' own teams plus what is
 * lent.  A call costs a few atomic operations, nothing next to the region it
 * sizes.
 *
 * The tasks are a queue of their own rather than OpenMP tasks: the runtime
 * runs tasks only at its barriers, where idle threads spin (libgomp by
 * default for some milliseconds after every wake-up), and on a restore of
 * many blocks a third of the threads are idle at any time.  Here an idle
 * thread sleeps on a condition variable; an item (a coder sub-block, a run
 * of walks, a table slice) is milliseconds of work, so one lock per item
 * costs nothing next to it.
 */
#include "libvlx/team.h"
#include "libvlx/pool.h"
#include "libvlx/vlx.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

/* Set by vlx_use_tasks, for the calling thread only. */
thread_local bool use_tasks = false;

/* The largest team vlx_team_take has given the calling thread. */
thread_local int32_t widest = 1;

/* The share the calling thread has bound; null: the default. */
thread_local VlxShare *bound = nullptr;

/* The bare block functions' share, for threads that bind none.  Never
 * destroyed: a thread may still give its areas back to it at its end. */
VlxShare &default_share()
{
    static VlxShare *const share = new VlxShare;
    return *share;
}

/* Takes up to `most` of the share's lent threads; returns how many it got. */
int32_t take_lent(VlxShare *share, int32_t most)
{
    int32_t have = share->lent.load(std::memory_order_relaxed), got;
    do {
        got = std::min(have, most);
        if (got <= 0) return 0;
    } while (!share->lent.compare_exchange_weak(have, have - got, std::memory_order_relaxed));
    return got;
}

/* Counts threads at work for the share in or out, and the most at once. */
void count_busy(VlxShare *share, int32_t threads)
{
    const int32_t now = share->busy.fetch_add(threads, std::memory_order_relaxed) + threads;
    int32_t most = share->peak.load(std::memory_order_relaxed);
    while (now > most && !share->peak.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
    }
}

/* Under the share's queue_lock: takes the next item of a group that has one. */
int32_t take_item(VlxTaskGroup *group)
{
    VlxShare *const share = group->share;
    const int32_t k = group->next++;
    ++group->unfinished;
    if (group->next == group->end) share->queue.erase(std::find(share->queue.begin(), share->queue.end(), group));
    return k;
}

/* Runs item k of the group outside the lock and counts it done. */
void run_item(VlxTaskGroup *group, int32_t k, std::unique_lock<std::mutex> &hold)
{
    VlxShare *const share = group->share;
    hold.unlock();
    count_busy(share, 1);
    group->run(group->body, k);
    count_busy(share, -1);
    hold.lock();
    if (--group->unfinished == 0) share->wake.notify_all();
}

} // namespace

VlxShare::VlxShare() : stash(vlx_stash_new()) {}

VlxShare::~VlxShare() { vlx_stash_free(stash); }

VlxShare &vlx_share_current()
{
    return bound ? *bound : default_share();
}

VlxShare *vlx_share_bind(VlxShare *share)
{
    VlxShare *const previous = bound;
    bound = share;
    return previous;
}

void vlx_task_group_run(VlxTaskGroup *group)
{
    VlxShare *const share = group->share;
    const int32_t shared = group->end - group->next;
    if (shared > 0) {
        {
            std::lock_guard<std::mutex> hold(share->queue_lock);
            share->queue.push_back(group);
        }
        /* All: a caller that waits for its own items may take only brief
         * ones, so one wake-up per item could fall on a thread that leaves
         * it. */
        share->wake.notify_all();
    }
    count_busy(share, 1);
    group->run(group->body, group->end);
    count_busy(share, -1);
    std::unique_lock<std::mutex> hold(share->queue_lock);
    while (group->next < group->end) run_item(group, take_item(group), hold);
    /* While others finish its items, the caller serves the brief items of
     * other groups: a restore's workers were a fifth of the time asleep
     * here while other blocks' walks waited.  Not a long item (a coder
     * sub-block), which would hold its own block's next stage back. */
    while (group->unfinished > 0) {
        const auto brief =
            std::find_if(share->queue.begin(), share->queue.end(), [](const VlxTaskGroup *g) { return g->brief; });
        if (brief != share->queue.end()) {
            VlxTaskGroup *const other = *brief;
            run_item(other, take_item(other), hold);
        } else {
            share->wake.wait(hold);
        }
    }
}

extern "C" void vlx_serve_tasks(int32_t *running)
{
    VlxShare &share = vlx_share_current();
    std::unique_lock<std::mutex> hold(share.queue_lock);
    for (;;) {
        if (!share.queue.empty()) {
            VlxTaskGroup *const group = share.queue.front();
            run_item(group, take_item(group), hold);
        } else if (*running <= 0) {
            return;
        } else {
            share.wake.wait(hold);
        }
    }
}

extern "C" void vlx_task_worker_done(int32_t *running)
{
    VlxShare &share = vlx_share_current();
    std::lock_guard<std::mutex> hold(share.queue_lock);
    if (--*running <= 0) share.wake.notify_all();
}

int32_t vlx_share_lend(VlxShare *share, int32_t count)
{
    if (count < 0) return take_lent(share, -count);
    share->lent.fetch_add(count, std::memory_order_relaxed);
    return count;
}

extern "C" int32_t vlx_lend_threads(int32_t count)
{
    return vlx_share_lend(&vlx_share_current(), count);
}

VlxTeam vlx_team_take(int32_t wanted)
{
    VlxShare *const share = &vlx_share_current();
    wanted = std::max(1, wanted);
    const int32_t own = std::min(wanted, std::max(1, omp_get_max_threads()));
    const int32_t extra = take_lent(share, wanted - own);
    widest = std::max(widest, own + extra);
    count_busy(share, own + extra);
    return VlxTeam{own + extra, extra, share};
}

int32_t vlx_team_widest()
{
    return std::max(widest, omp_get_max_threads());
}

extern "C" void vlx_use_tasks(int32_t on)
{
    use_tasks = on != 0;
    /* A worker that hands its blocks' work out takes block after block. */
    vlx_pool_keep_large(use_tasks);
}

bool vlx_tasks_on()
{
    return use_tasks;
}

void vlx_team_give(VlxTeam team)
{
    if (!team.share) return;
    count_busy(team.share, -team.size);
    if (team.borrowed > 0) team.share->lent.fetch_add(team.borrowed, std::memory_order_relaxed);
}
