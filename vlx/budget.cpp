/*
 * budget.cpp - the thread budget of the drivers (see budget.h).
 *
 * Every change is a few integer operations inside one named critical
 * section, taken twice per block, so the budget costs nothing next to a
 * block's work.
 */
#include "vlx/budget.h"
#include "libvlx/vlx.h"

#include <omp.h>

#include <algorithm>

int budgetWorkers(int64_t blockCount, int threads)
{
    if (blockCount <= 1 || threads <= 1) return 1;
    const int most = int(std::min<int64_t>(blockCount, threads));
    const int least = std::min(most, (threads + BUDGET_MAX_TEAM - 1) / BUDGET_MAX_TEAM);
    int best = most;
    int64_t bestCost = INT64_MAX;
    for (int w = most; w >= least; --w) {
        /* Rounds of w blocks, each round costing w shares of the machine. */
        const int64_t cost = (blockCount + w - 1) / w * w;
        if (cost < bestCost) {
            bestCost = cost;
            best = w;
        }
    }
    return best;
}

void budgetStart(ThreadBudget *budget, int threads, int workers)
{
    budget->threads = std::max(1, threads);
    budget->free = budget->threads;
    budget->idle = std::max(1, std::min(workers, budget->threads));
    budgetNesting();
}

void budgetNesting()
{
    omp_set_max_active_levels(2);
}

int budgetTake(ThreadBudget *budget, int64_t blocksLeft)
{
    int share;
#pragma omp critical(BudgetLock)
    {
        /* Shared among the workers that may still start a block, but never
         * taking the thread each other idle worker keeps. */
        const int64_t starters = std::max<int64_t>(1, std::min<int64_t>(budget->idle, blocksLeft));
        share = int(std::min<int64_t>(budget->free - (budget->idle - 1), budget->free / starters));
        share = std::max(1, share);
        budget->free -= share;
        --budget->idle;
    }
    omp_set_num_threads(share);
    return share;
}

namespace {

/* Under BudgetLock: lends what the idle workers do not keep. */
void lendSpare(ThreadBudget *budget)
{
    const int spare = budget->free - budget->idle;
    if (!budget->draining || spare <= 0) return;
    budget->free -= spare;
    budget->lent += spare;
    vlx_lend_threads(spare);
}

} // namespace

void budgetGive(ThreadBudget *budget, int share)
{
#pragma omp critical(BudgetLock)
    {
        budget->free += share;
        ++budget->idle;
        lendSpare(budget);
    }
}

void budgetLeave(ThreadBudget *budget)
{
#pragma omp critical(BudgetLock)
    {
        --budget->idle;
        budget->draining = true;
        lendSpare(budget);
    }
}

void budgetFinish(ThreadBudget *budget)
{
    vlx_lend_threads(-budget->lent);
    budget->free += budget->lent;
    budget->lent = 0;
    budget->draining = false;
}
