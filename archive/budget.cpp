/*
 * budget.cpp - the thread budget of the drivers (see budget.h).
 *
 * Every change is a few integer operations under the budget's lock, taken
 * a few times per block, so the budget costs nothing next to a block's work.
 */
#include "archive/budget.h"
#include "libvlx/vlx.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

void budgetInit(ThreadBudget *budget, int threads, int workers)
{
    budget->threads = std::max(1, threads);
    budget->free = budget->threads;
    budget->idle = std::max(1, std::min(workers, budget->threads));
}

void budgetStart(ThreadBudget *budget, int threads, int workers)
{
    budgetInit(budget, threads, workers);
    budgetNesting();
}

void budgetNesting()
{
    omp_set_max_active_levels(2);
}

namespace {

/* Under the budget's lock.  While a worker waits for its turn to write, or once no
 * block is left to start, free threads beyond the one each idle worker keeps
 * would sit unused: they are lent to the blocks still running. */
void lendSpare(ThreadBudget *budget)
{
    const int spare = budget->free - budget->idle;
    if ((!budget->draining && budget->waiting == 0) || spare <= 0) return;
    budget->free -= spare;
    budget->lent += vlx_share_lend(&budget->share, spare);
}

/* Under the budget's lock: takes back up to `want` lent threads that no region
 * holds now (those still held come back when their rounds end). */
void reclaim(ThreadBudget *budget, int want)
{
    if (want <= 0 || budget->lent == 0) return;
    const int back = vlx_share_lend(&budget->share, -std::min(want, budget->lent));
    budget->lent -= back;
    budget->free += back;
}

} // namespace

int budgetTake(ThreadBudget *budget, double blocksLeft, double work)
{
    int share;
    {
        std::lock_guard<std::mutex> hold(budget->lock);
        /* Lending has stopped: shares are cut from every thread again. */
        if (!budget->draining && budget->waiting == 0) reclaim(budget, budget->lent);
        /* Shared by work among the blocks that the idle workers start next,
         * rounded to the nearest thread (half up, so that the blocks that
         * start first, which the in-order writer needs first, get what is
         * left over), but never taking the thread each other idle worker
         * keeps. */
        work = std::min(1.0, std::max(work, 1e-3));
        const double starting = std::max(work, std::min<double>(budget->idle, blocksLeft));
        const double fair = std::floor(budget->free * work / starting + 0.5);
        share = int(std::min<double>(budget->free - (budget->idle - 1), fair));
        share = std::max(1, share);
        budget->free -= share;
        --budget->idle;
    }
    omp_set_num_threads(share);
    return share;
}

void budgetGive(ThreadBudget *budget, int share)
{
    {
        std::lock_guard<std::mutex> hold(budget->lock);
        budget->free += share;
        ++budget->idle;
        lendSpare(budget);
    }
}

void budgetWait(ThreadBudget *budget)
{
    {
        std::lock_guard<std::mutex> hold(budget->lock);
        --budget->idle;
        ++budget->waiting;
        lendSpare(budget);
    }
}

void budgetResume(ThreadBudget *budget)
{
    /* The worker runs on only once its own thread is back: a region may
     * still hold it for a round, and until then the worker sleeps instead
     * of making one thread too many. */
    for (bool back = false;;) {
        {
            std::lock_guard<std::mutex> hold(budget->lock);
            reclaim(budget, 1 + budget->idle - budget->free);
            back = budget->free > budget->idle;
            if (back) {
                --budget->waiting;
                ++budget->idle;
                if (!budget->draining && budget->waiting == 0) reclaim(budget, budget->lent);
            }
        }
        if (back) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void budgetLeave(ThreadBudget *budget)
{
    {
        std::lock_guard<std::mutex> hold(budget->lock);
        --budget->idle;
        budget->draining = true;
        lendSpare(budget);
    }
}

void budgetFinish(ThreadBudget *budget)
{
    const int back = vlx_share_lend(&budget->share, -budget->lent);
    budget->free += back;
    budget->lent -= back;
    budget->draining = false;
}

bool budgetUsesTasks(int32_t features, int threads, int64_t)
{
    return (features & FEATURE_MULTITHREADING) && threads > 1;
}

void budgetTaskWorker(bool on)
{
    vlx_use_tasks(on ? 1 : 0);
    if (on) omp_set_num_threads(1);
}
