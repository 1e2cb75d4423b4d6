/*
 * team.h - team sizes of the codec's parallel regions.  Internal to the codec.
 *
 * A region opened while a block is processed gets the team size that the
 * calling thread has set (the OpenMP nthreads setting: the block's share of
 * the machine), plus whatever threads the caller has lent through
 * vlx_lend_threads and nobody else is using right now.  Stages that run in
 * rounds (the coder's sub-blocks, the inverse BWT's walks) size every round
 * afresh, so that the last blocks of a file grow onto the threads that the
 * first ones have finished with.  A caller that has asked for tasks
 * (vlx_use_tasks) gets none of this: the same stages hand their work to the
 * caller's own team as tasks, which any idle thread of it takes at once.
 * Results never depend on a team's size or on the tasks' order.
 */
#ifndef VLX_TEAM_H
#define VLX_TEAM_H

#include <stdint.h>

struct VlxTeam {
    int32_t size;     /* threads for the region, >= 1 */
    int32_t borrowed; /* of them taken from the lent threads */
};

/* A team for work that can use up to `wanted` threads: the caller's own team
 * size (at most wanted, at least 1), grown from the lent threads up to wanted. */
VlxTeam vlx_team_take(int32_t wanted);

/* Hands the borrowed threads of a team back once its region has ended. */
void vlx_team_give(VlxTeam team);

/* The most threads a region of the calling thread may have had: the largest
 * team it has taken, or its team size if larger. */
int32_t vlx_team_widest();

/* True when the calling thread has asked for tasks (vlx_use_tasks) and runs
 * inside a parallel region: its stages then hand their parallel work to the
 * team as tasks (vlx_task_for) instead of opening regions of their own. */
bool vlx_tasks_on();

/* body(0) .. body(count - 1) as tasks of the calling thread's team; the
 * caller runs the last one itself and returns once all are done.  While it
 * waits it runs only its own tasks that nobody has started, so a block's
 * worker is never held up by another block's work; the team's idle threads
 * take the tasks of every block from the runtime's queue (oldest first in
 * GCC's runtime; the results do not depend on the order). */
template <class Body>
void vlx_task_for(int32_t count, const Body &body)
{
    const Body *const run = &body;
    for (int32_t k = 0; k + 1 < count; ++k) {
#pragma omp task default(none) firstprivate(k, run)
        (*run)(k);
    }
    if (count > 0) body(count - 1);
#pragma omp taskwait
}

#endif
