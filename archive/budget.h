/*
 * budget.h - one thread budget shared by the block workers of a handle (the
 * archive reader and writer, the tool's drivers) and the stages inside each
 * block.  Each budget is its own: a lock and counts of its own, nothing
 * shared between two handles.
 *
 * The machine's threads (the OpenMP maximum at the driver's start) are cut
 * among the blocks in flight: a worker that starts a block takes its share of
 * the threads no block holds, sets its own team size (the nthreads ICV) to it,
 * so that every inner region "of the default size" gets exactly that many
 * threads, and gives the share back when the block is done.  Compression's
 * workers are threads of their own (budgetRunThreads), so a block's regions
 * are outermost ones; workers in one team (budgetRun) have nested regions
 * switched on to two levels, so the blocks' teams never nest further.
 *
 * Invariant: free >= idle, where idle counts the workers between blocks, each
 * of which keeps its own thread in free.  A share is free split by size among
 * the blocks that the idle workers start next, rounded to the nearest thread
 * (half up: the remainder goes to the blocks that start first, which the
 * in-order writer needs first; a short last block gets a share as short), and
 * never so large that the invariant breaks, so it is at least 1 and the
 * threads held never add up to more than the budget; the last blocks to start
 * get what the first ones left, and once no block is left to start, the
 * blocks still running borrow what the finished ones give back.
 *
 * What a budget lends, and the tasks its workers hand out, stay within its
 * share (libvlx/team.h): every thread that works for the handle binds it
 * while it works (BudgetBinding), so a handle never runs on more threads than
 * its own budget, whatever other handles run beside it.
 */
#ifndef QUILLFEN_BUDGET_H
#define QUILLFEN_BUDGET_H

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <omp.h>

#include "archive/container.h"
#include "libvlx/team.h"
#include "libvlx/vlx.h"

struct ThreadBudget {
    int threads = 1;       /* the whole budget */
    int free = 1;          /* threads no block holds */
    int idle = 1;          /* workers between blocks */
    int waiting = 0;       /* workers waiting for their turn to write */
    int lent = 0;          /* free threads lent to the share's regions */
    bool draining = false; /* a worker has found no block left */
    std::mutex lock;       /* guards the counts above */
    VlxShare share;        /* what it lends, its tasks, its kept work areas */
};

/* Binds the budget's share to the calling thread for the object's lifetime:
 * for every thread that works for the handle (its workers, the threads that
 * serve its tasks, a caller's thread while it runs a worker's steps). */
class BudgetBinding : public VlxShareScope {
public:
    explicit BudgetBinding(ThreadBudget *budget) : VlxShareScope(&budget->share) {}
};

/* The budget of a handle, for its callers' checks. */
const ThreadBudget *writerBudget(const vlx_writer *w);
const ThreadBudget *readerBudget(const vlx_reader *r);

/* Workers for blockCount blocks on threads threads
 * (vlx_container::blockWorkers). */
inline int budgetWorkers(int64_t blockCount, int threads) { return vlx_container::blockWorkers(blockCount, threads); }

/* Starts a budget of threads for workers workers (all idle). */
void budgetInit(ThreadBudget *budget, int threads, int workers);
/* budgetInit, and switches nested regions on to two levels (budgetNesting)
 * for the calling thread, whose team the workers are. */
void budgetStart(ThreadBudget *budget, int threads, int workers);

/* Switches nested regions on to two levels for the calling thread and the
 * regions it opens (the runtime keeps this setting per thread: a thread the
 * drivers start themselves must call it before it opens the workers). */
void budgetNesting();

/* The calling worker starts a block, with about blocksLeft blocks (this one
 * included) still to start, counted in full blocks, of which work is this
 * block's (below 1 for a short last block): takes its share (>= 1) of the
 * free threads, split by work among the idle workers that will still get a
 * block, makes it the team size of the regions it opens, and returns it.  So
 * a short last block starts on fewer threads and the full ones beside it on
 * more, and all end about together.  Both counts are only hints; wrong ones
 * change the shares, never the bound. */
int budgetTake(ThreadBudget *budget, double blocksLeft, double work = 1);

/* The calling worker's block is done: its share goes back. */
void budgetGive(ThreadBudget *budget, int share);

/* The calling worker, its block given back, waits for its turn to write it:
 * meanwhile the free threads beyond those the idle workers keep are lent to
 * the blocks still running.  budgetResume ends the wait once it has this
 * worker's own thread back (sleeping until a region returns it) and takes
 * back whatever else it can. */
void budgetWait(ThreadBudget *budget);
void budgetResume(ThreadBudget *budget);

/* The calling worker ends: the thread it kept is free for the others.  From
 * then on no block starts that is not already read, so the free threads that
 * the idle workers do not keep are lent to the blocks still running (their
 * next parallel regions grow onto them), and so is every share given back. */
void budgetLeave(ThreadBudget *budget);

/* After the workers have ended: takes the lent threads back (no region of
 * the share holds them any more). */
void budgetFinish(ThreadBudget *budget);

/* Runs body() on each thread of a team of `workers`, or on the calling
 * thread alone when there is one worker.  A region of one thread is not
 * free: every region opened inside it is a nested one, whose threads the
 * runtime starts afresh and ends with it (some milliseconds a region on
 * many threads, and their kept work areas go with them), while the regions
 * of a thread outside any region reuse one set of threads. */
template <class Body>
void budgetRun(int workers, const Body &body)
{
    if (workers <= 1) {
        /* The worker sets its team size; the caller's comes back after. */
        const int teams = omp_get_max_threads();
        body();
        omp_set_num_threads(teams);
        return;
    }
#pragma omp parallel num_threads(workers)
    body();
}

/* Runs body() on `workers` threads (budgetRun); with tasks, beside threads
 * - workers threads of their own that serve the workers' tasks
 * (vlx_serve_tasks), as does each worker once its body has returned,
 * sleeping while none waits, until every worker is done.  Not threads of an
 * OpenMP team: the runtime's idle threads spin at its barriers. */
template <class Body>
void budgetRunTeam(bool tasks, int threads, int workers, const Body &body)
{
    if (!tasks) return budgetRun(workers, body);
    int32_t running = workers;
    std::vector<std::thread> helpers;
    for (int k = workers; k < threads; ++k) {
        try {
            helpers.emplace_back([&running] { vlx_serve_tasks(&running); });
        } catch (const std::exception &) {
            break;
        }
    }
    budgetRun(workers, [&] {
        /* The runtime may grant fewer threads than asked. */
        if (omp_get_thread_num() == 0)
            for (int k = std::max(1, omp_get_num_threads()); k < workers; ++k) vlx_task_worker_done(&running);
        body();
        vlx_task_worker_done(&running);
        vlx_serve_tasks(&running);
    });
    for (std::thread &helper : helpers) helper.join();
}

/* Runs body(worker) for worker = 0 .. workers - 1, each on a thread of its
 * own (worker 0 on the calling thread), for workers whose stages open regions
 * of their own: those are then outermost regions, whose threads the runtime
 * keeps between one region and the next, with their kept work areas.  Inside
 * a team of workers the same stages started some twenty threads a block
 * afresh and took every work area of those threads from the system.  A
 * worker whose thread cannot be started runs on the calling thread after
 * worker 0; it finds no block left and leaves, so its share was never taken.
 * The caller's team size comes back at the end. */
template <class Body>
void budgetRunThreads(int workers, const Body &body)
{
    const int teams = omp_get_max_threads();
    std::vector<std::thread> others;
    int started = 1;
    for (; started < workers; ++started) {
        try {
            others.emplace_back([&body, started] { body(started); });
        } catch (const std::exception &) {
            break;
        }
    }
    body(0);
    for (int worker = started; worker < workers; ++worker) body(worker);
    for (std::thread &t : others) t.join();
    omp_set_num_threads(teams);
}

/* The restores share no budget: their workers run beside threads that
 * serve tasks (budgetRunTeam), and the codec hands each block's parallel
 * work (the coder's sub-blocks, the inverse BWT's table and walks) to them
 * as tasks, which any thread without a block takes whichever block it
 * belongs to.  True when the features and threads allow it (multithreading,
 * two or more threads), whatever the block count (blockCount; 0 or less when
 * not known): the servers sleep while nothing waits, where the regions of a
 * block restored alone left their threads spinning between its stages. */
bool budgetUsesTasks(int32_t features, int threads, int64_t blockCount);

/* A worker of such a team starts (on) or ends (off): the codec's work in its
 * calls becomes tasks, and every region a stage still opens by default size
 * stays on the worker's own thread, so the team never grows. */
void budgetTaskWorker(bool on);

#endif
