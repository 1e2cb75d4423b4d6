/*
 * team.cpp - the lent threads and the tasks (see team.h, vlx_lend_threads
 * and vlx_serve_tasks in vlx.h).
 *
 * One process-wide counter: taking threads, to borrow or to take back, is a
 * compare-and-swap that never lets it drop below zero, so regions together
 * never run more threads than the callers' own teams plus what is lent.  A
 * call costs a few atomic operations, nothing next to the region it sizes.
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

/* The items that wait, of every group, oldest group first; the counts of
 * the groups and the callers' `running` counters are kept under queue_lock. */
std::mutex queue_lock;
std::deque<VlxTaskGroup *> queue;
/* For the serving threads and the callers that wait for their groups: one
 * wake-up per item handed out, and all of them when a group is done. */
std::condition_variable wake;

/* Under queue_lock: takes the next item of a group that has one. */
int32_t take_item(VlxTaskGroup *group)
{
    const int32_t k = group->next++;
    ++group->unfinished;
    if (group->next == group->end) queue.erase(std::find(queue.begin(), queue.end(), group));
    return k;
}

/* Runs item k of the group outside the lock and counts it done. */
void run_item(VlxTaskGroup *group, int32_t k, std::unique_lock<std::mutex> &hold)
{
    hold.unlock();
    group->run(group->body, k);
    hold.lock();
    if (--group->unfinished == 0) wake.notify_all();
}

} // namespace

void vlx_task_group_run(VlxTaskGroup *group)
{
    const int32_t shared = group->end - group->next;
    if (shared > 0) {
        {
            std::lock_guard<std::mutex> hold(queue_lock);
            queue.push_back(group);
        }
        /* All: a caller that waits for its own items may take only brief
         * ones, so one wake-up per item could fall on a thread that leaves
         * it. */
        wake.notify_all();
    }
    group->run(group->body, group->end);
    std::unique_lock<std::mutex> hold(queue_lock);
    while (group->next < group->end) run_item(group, take_item(group), hold);
    /* While others finish its items, the caller serves the brief items of
     * other groups: a restore's workers were a fifth of the time asleep
     * here while other blocks' walks waited.  Not a long item (a coder
     * sub-block), which would hold its own block's next stage back. */
    while (group->unfinished > 0) {
        const auto brief = std::find_if(queue.begin(), queue.end(), [](const VlxTaskGroup *g) { return g->brief; });
        if (brief != queue.end()) {
            VlxTaskGroup *const other = *brief;
            run_item(other, take_item(other), hold);
        } else {
            wake.wait(hold);
        }
    }
}

extern "C" void vlx_serve_tasks(int32_t *running)
{
    std::unique_lock<std::mutex> hold(queue_lock);
    for (;;) {
        if (!queue.empty()) {
            VlxTaskGroup *const group = queue.front();
            run_item(group, take_item(group), hold);
        } else if (*running <= 0) {
            return;
        } else {
            wake.wait(hold);
        }
    }
}

extern "C" void vlx_task_worker_done(int32_t *running)
{
    std::lock_guard<std::mutex> hold(queue_lock);
    if (--*running <= 0) wake.notify_all();
}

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
    /* A worker that hands its blocks' work out takes block after block. */
    vlx_pool_keep_large(use_tasks);
}

bool vlx_tasks_on()
{
    return use_tasks;
}

void vlx_team_give(VlxTeam team)
{
    if (team.borrowed > 0) lent.fetch_add(team.borrowed, std::memory_order_relaxed);
}
