/*
 * budget_test.cpp - the thread budget, driven the way the archive's readers
 * and writers drive it: worker teams opening default-size regions.
 */
#include "libvlx/team.h"
#include "archive/budget.h"
#include "test_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace testing_support;

TEST(Budget, WorkersRunTheBlocksInFewRoundsOfEqualShares)
{
    struct Case {
        int64_t blocks;
        int threads, workers;
    };
    const Case cases[] = {
        {0, 15, 1},  {1, 15, 1},   {4, 15, 4},   {8, 15, 8}, {16, 15, 8},
        {19, 15, 10}, {30, 15, 15}, {1000, 1, 1}, {3, 64, 3}, {2, 2, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(budgetWorkers(c.blocks, c.threads), c.workers) << c.blocks << " blocks, " << c.threads;
}

/* Workers take blocks as the drivers do and open a region per block sized as
 * the codec sizes its own; every inner thread counts itself in and out.  The
 * count never passes the budget, each inner team is at least the share, and
 * the shares grow once the first blocks are done. */
TEST(Budget, InnerTeamsShareTheThreadsWithoutOversubscribing)
{
    struct Case {
        int threads, blocks;
    };
    for (const Case c : {Case{12, 3}, Case{7, 5}, Case{15, 19}, Case{4, 40}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.blocks) + " blocks");
        const int workers = budgetWorkers(c.blocks, c.threads);
        ThreadBudget budget;
        budgetStart(&budget, c.threads, workers);
        std::atomic<int> running{0}, most{0}, wrongTeams{0}, wrongLevels{0}, largest{0};
        std::atomic<int> next{0};
#pragma omp parallel num_threads(workers)
        {
            const BudgetBinding bound(&budget);
            for (int b; (b = next++) < c.blocks;) {
                const int share = budgetTake(&budget, c.blocks - b);
                /* As the codec's stages size their regions: the share, and
                 * what is lent once no block is left to start. */
                const VlxTeam team = vlx_team_take(c.threads);
                if (team.size < share) ++wrongTeams;
                int seen = largest.load();
                while (team.size > seen && !largest.compare_exchange_weak(seen, team.size)) {}
#pragma omp parallel num_threads(team.size)
                {
                    const int now = ++running;
                    int top = most.load();
                    while (now > top && !most.compare_exchange_weak(top, now)) {}
                    if (omp_get_num_threads() != team.size) ++wrongTeams;
                    if (omp_get_level() != 2 && team.size > 1) ++wrongLevels;
                    /* Some work, so that the teams overlap. */
                    volatile uint64_t x = 0;
                    for (int i = 0; i < 200000; ++i) x = x + uint64_t(i) * uint64_t(b);
                    --running;
                }
                vlx_team_give(team);
                budgetGive(&budget, share);
                /* As a compressing worker waits for its turn to write. */
                if (b % 3 == 0) {
                    budgetWait(&budget);
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    budgetResume(&budget);
                }
            }
            budgetLeave(&budget);
        }
        budgetFinish(&budget);
        EXPECT_LE(most.load(), c.threads);
        EXPECT_EQ(wrongTeams.load(), 0);
        EXPECT_EQ(wrongLevels.load(), 0);
        EXPECT_EQ(budget.free, c.threads);
        EXPECT_EQ(budget.idle, 0);
        if (c.blocks < c.threads) {
            EXPECT_GT(largest.load(), 1) << "a few blocks get teams of several threads";
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

/* Shares follow the blocks' sizes: beside a short last block the full ones
 * start on more threads and it on fewer, so that all end about together;
 * equal blocks split the threads evenly, the first ones taking the rest. */
TEST(Budget, SharesFollowTheBlocksSizes)
{
    struct Case {
        int threads;
        std::vector<double> blocks; /* in full blocks, in the order they start */
        std::vector<int> shares;
    };
    const Case cases[] = {
        {15, {1, 1, 1, 0.175}, {5, 5, 4, 1}}, /* dict-gcide in 12 MiB blocks */
        {15, {1, 1, 0.76}, {5, 6, 4}},        /* the kernel tar */
        {15, {1, 1, 0.225}, {7, 7, 1}},
        {15, {1, 1, 1, 1}, {4, 4, 4, 3}},
        {8, {1, 1}, {4, 4}},
        {4, {1, 0.001}, {3, 1}},
    };
    for (const Case &c : cases) {
        ThreadBudget budget;
        budgetStart(&budget, c.threads, int(c.blocks.size()));
        double left = 0;
        for (const double b : c.blocks) left += b;
        std::vector<int> shares;
        for (const double b : c.blocks) {
            shares.push_back(budgetTake(&budget, left, b));
            left -= b;
        }
        EXPECT_EQ(shares, c.shares) << c.threads << " threads, " << c.blocks.size() << " blocks";
        for (size_t k = 0; k < shares.size(); ++k) budgetGive(&budget, shares[k]);
        for (size_t k = 0; k < shares.size(); ++k) budgetLeave(&budget);
        budgetFinish(&budget);
        EXPECT_EQ(budget.free, c.threads);
    }
    omp_set_num_threads(omp_get_num_procs());
}

/* Once no block is left to start, what the idle workers do not keep is lent
 * to the codec's regions, which grow onto it; the driver takes it back at the
 * end.  One thread plays both workers, so every step is known. */
TEST(Budget, TheLastBlocksBorrowWhatFinishedBlocksGiveBack)
{
    const int saved = omp_get_max_threads();
    ThreadBudget budget;
    const BudgetBinding bound(&budget);
    budgetStart(&budget, 8, 2);
    EXPECT_EQ(budgetTake(&budget, 2), 4);
    EXPECT_EQ(budgetTake(&budget, 1), 4);
    budgetGive(&budget, 4);
    EXPECT_EQ(budget.lent, 0) << "a block may still start";
    EXPECT_EQ(vlx_team_take(16).borrowed, 0);
    budgetLeave(&budget);
    EXPECT_EQ(budget.lent, 4);
    omp_set_num_threads(4);
    const VlxTeam grown = vlx_team_take(16), plain = vlx_team_take(16);
    EXPECT_EQ(grown.size, 8);
    EXPECT_EQ(grown.borrowed, 4);
    EXPECT_EQ(plain.size, 4) << "lent threads are taken once";
    vlx_team_give(plain);
    vlx_team_give(grown);
    const VlxTeam small = vlx_team_take(2);
    EXPECT_EQ(small.size, 2) << "no more than the work wants";
    EXPECT_EQ(small.borrowed, 0);
    budgetGive(&budget, 4);
    budgetLeave(&budget);
    EXPECT_EQ(budget.lent, 8);
    EXPECT_EQ(budget.idle, 0);
    budgetFinish(&budget);
    EXPECT_EQ(budget.free, 8);
    EXPECT_EQ(vlx_team_take(16).borrowed, 0) << "taken back at the end";
    omp_set_num_threads(saved);
}

/* A worker that waits for its turn to write lends what it gave back; the
 * threads come home as soon as no region holds them. */
TEST(Budget, AWaitingWorkerLendsItsShareUntilItResumes)
{
    const int saved = omp_get_max_threads();
    ThreadBudget budget;
    const BudgetBinding bound(&budget);
    budgetStart(&budget, 8, 2);
    EXPECT_EQ(budgetTake(&budget, 4), 4);
    EXPECT_EQ(budgetTake(&budget, 3), 4); /* the other worker's block, still running */
    budgetGive(&budget, 4);
    EXPECT_EQ(budget.lent, 0);
    budgetWait(&budget);
    EXPECT_EQ(budget.lent, 4);
    omp_set_num_threads(4);
    const VlxTeam grown = vlx_team_take(16);
    EXPECT_EQ(grown.size, 8);
    /* The region holds every lent thread: the worker waits for its own. */
    std::atomic<bool> resumed{false};
    std::thread worker([&] {
        budgetResume(&budget);
        resumed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(resumed.load());
    vlx_team_give(grown);
    worker.join();
    EXPECT_EQ(budgetTake(&budget, 2), 4) << "a fair share again once the threads are back";
    EXPECT_EQ(budget.lent, 0);
    budgetGive(&budget, 4);
    budgetGive(&budget, 4);
    budgetLeave(&budget);
    budgetLeave(&budget);
    budgetFinish(&budget);
    EXPECT_EQ(budget.free, 8);
    EXPECT_EQ(vlx_team_take(16).borrowed, 0);
    omp_set_num_threads(saved);
}

namespace {

/* Threads of this process right now, the runtime's pool included. */
int processThreads()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(dir))
            if (e->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

} // namespace

/* Compression's workers run on threads of their own, each worker once and
 * worker 0 on the caller, so the regions a block's stages open are outermost
 * ones: a worker's successive regions run on the same threads (inside a team
 * of workers every region would start fresh ones), and one worker's team size
 * does not leak into another's or into the caller's. */
TEST(Budget, WorkersOnThreadsOfTheirOwnKeepTheirRegionsThreads)
{
    const int saved = omp_get_max_threads();
    constexpr int kWorkers = 3, kRegions = 4, kTeam = 3;
    std::mutex lock;
    std::vector<int> ran(kWorkers, 0);
    std::vector<std::vector<std::vector<long>>> seen(kWorkers, std::vector<std::vector<long>>(kRegions));
    std::atomic<int> wrongTeams{0}, onCaller{0};
    const std::thread::id caller = std::this_thread::get_id();
    budgetRunThreads(kWorkers, [&](int worker) {
        {
            const std::lock_guard<std::mutex> hold(lock);
            ++ran[size_t(worker)];
        }
        if (std::this_thread::get_id() == caller) onCaller += worker == 0 ? 1 : 100;
        omp_set_num_threads(kTeam + worker);
        for (int r = 0; r < kRegions; ++r) {
#pragma omp parallel
            {
                if (omp_get_num_threads() != kTeam + worker || omp_get_level() != 1) ++wrongTeams;
                const std::lock_guard<std::mutex> hold(lock);
                if (omp_get_thread_num() > 0) seen[size_t(worker)][size_t(r)].push_back(long(pthread_self()));
            }
        }
    });
    EXPECT_EQ(omp_get_max_threads(), saved) << "the caller's team size comes back";
    EXPECT_EQ(onCaller.load(), 1) << "worker 0, and only it, runs on the calling thread";
    EXPECT_EQ(wrongTeams.load(), 0);
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(ran[size_t(w)], 1) << "worker " << w;
        std::vector<long> first = seen[size_t(w)][0];
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first.size(), size_t(kTeam + w - 1));
        for (int r = 1; r < kRegions; ++r) {
            std::vector<long> again = seen[size_t(w)][size_t(r)];
            std::sort(again.begin(), again.end());
            EXPECT_EQ(again, first) << "worker " << w << ", region " << r << " runs on the same threads";
        }
    }
    omp_set_num_threads(saved);
}

/* The tasks of one worker are taken by the threads that serve them: a task
 * that waits for a second thread to join in is released only when one does
 * (bounded, so a fault fails instead of hanging). */
TEST(Budget, TheTeamsIdleThreadsTakeAWorkersTasks)
{
    std::atomic<int> started{0}, alone{0};
    std::mutex seenLock;
    std::set<std::thread::id> seen;
    const auto seenCount = [&] {
        const std::lock_guard<std::mutex> hold(seenLock);
        return seen.size();
    };
    budgetRunTeam(true, 4, 1, [&] {
        budgetTaskWorker(true);
        EXPECT_TRUE(vlx_tasks_on());
        vlx_task_for(8, [&](int32_t) {
            {
                const std::lock_guard<std::mutex> hold(seenLock);
                seen.insert(std::this_thread::get_id());
            }
            ++started;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (seenCount() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            if (seenCount() < 2) ++alone;
        });
        EXPECT_EQ(started.load(), 8) << "every task has run before vlx_task_for returns";
        budgetTaskWorker(false);
        EXPECT_FALSE(vlx_tasks_on());
    });
    EXPECT_EQ(alone.load(), 0);
}

/* Workers beside threads that serve tasks decode multi-sub-block blocks with
 * their work as tasks: the blocks come out exact, and the process never holds
 * more threads than the team (plus the sampling thread), so no stage opened
 * a team of its own. */
TEST(Budget, TaskWorkersNeverGrowTheirTeam)
{
    const int saved = omp_get_max_threads();
    const int32_t features = FEATURE_MULTITHREADING;
    /* Compressed on this thread alone, so that no pool exists yet; without
     * LZP, which would take the repeated sample down to one coder sub-block. */
    omp_set_num_threads(1);
    const Bytes text = sample_text(size_t(7) << 19);
    std::vector<Bytes> blocks;
    for (int k = 0; k < 4; ++k) {
        Bytes in(text.begin() + k * 4096, text.end());
        Bytes out(in.size() + BLOCK_HEADER_SIZE);
        const int32_t size = vlx_compress(in.data(), out.data(), int32_t(in.size()), 0, 0, SORTER_BWT, features);
        ASSERT_GT(size, 0);
        ASSERT_GE(out[BLOCK_HEADER_SIZE], 2) << "a coder stream of several sub-blocks";
        out.resize(size_t(size));
        blocks.push_back(out);
    }
    omp_set_num_threads(saved);
    budgetNesting(); /* as the drivers do: a stage's own region would get a team */
    const int before = processThreads();
    const int team = 5, workers = 2;
    std::atomic<bool> stop{false};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (!stop) {
            most = std::max(most.load(), processThreads());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::atomic<int> next{0}, wrong{0};
    budgetRunTeam(true, team, workers, [&] {
        budgetTaskWorker(true);
        for (int k; (k = next++) < 8;) {
            const Bytes &block = blocks[size_t(k % 4)];
            const size_t n = text.size() - size_t(k % 4) * 4096;
            Bytes out(n);
            const int32_t r = vlx_decompress(block.data(), int32_t(block.size()), out.data(), int32_t(n), features);
            if (r != CODEC_OK || memcmp(out.data(), text.data() + (k % 4) * 4096, n) != 0) ++wrong;
        }
        budgetTaskWorker(false);
    });
    stop = true;
    sampler.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(most.load(), before + (team - 1) + 1);
}
