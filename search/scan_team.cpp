/*
 * scan_team.cpp - the sleeping team of the search (see scan_team.h).
 */
#include "search/scan_team.h"

#include <system_error>

ScanTeam::~ScanTeam()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : helpers_) t.join();
}

void ScanTeam::serve()
{
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        /* A run that has ended while this thread slept is not joined. */
        const std::function<void()> *const work = work_;
        if (!work) continue;
        ++busy_;
        hold.unlock();
        (*work)();
        hold.lock();
        if (--busy_ == 0 && !work_) idle_.notify_all();
    }
}

void ScanTeam::run(const std::function<void()> &work)
{
    if (!started_) {
        started_ = true;
        for (int k = 1; k < wanted_; ++k) {
            try {
                helpers_.emplace_back(&ScanTeam::serve, this);
            } catch (const std::system_error &) {
                break; /* the team works with the threads it has */
            }
        }
    }
    if (helpers_.empty()) {
        work();
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        work_ = &work;
        ++generation_;
    }
    wake_.notify_all();
    work();
    /* The caller found no work left: no helper that wakes from now on
     * joins, and those inside finish their share. */
    std::unique_lock<std::mutex> hold(lock_);
    work_ = nullptr;
    idle_.wait(hold, [&] { return busy_ == 0; });
}
