/*
 * scan_team.h - threads that search pieces of data together and sleep in
 * between.
 *
 * The search mode scans each decoded piece while the archive reader's own
 * threads decode the blocks after it, on the same cores.  An OpenMP team
 * opened per piece keeps its threads spinning between pieces, taking those
 * cores from the decode; this team's threads wait on a condition variable
 * instead, so between two pieces they cost nothing.  The caller's thread
 * is one of the team, and a run does not wait for a thread that wakes too
 * late to find any work.
 */
#ifndef QUILLFEN_SCAN_TEAM_H
#define QUILLFEN_SCAN_TEAM_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ScanTeam {
public:
    /* A team of `threads` threads, the caller's included (at least one;
     * fewer when threads cannot be started).  The helpers start with the
     * first run that has work for them, so a search that never needs them
     * starts no thread. */
    explicit ScanTeam(int threads) : wanted_(threads < 1 ? 1 : threads) {}
    ~ScanTeam();
    ScanTeam(const ScanTeam &) = delete;
    ScanTeam &operator=(const ScanTeam &) = delete;

    int threads() const { return started_ ? 1 + int(helpers_.size()) : wanted_; }

    /* Runs work on the caller's thread and on every helper that wakes
     * before the caller has finished it; returns when all of them have.
     * work must take its own share of a common supply (so that any number
     * of threads, one included, does all of it) and return when none is
     * left. */
    void run(const std::function<void()> &work);

private:
    void serve();

    std::mutex lock_;
    std::condition_variable wake_, idle_;
    const std::function<void()> *work_ = nullptr; /* the run under way, or null */
    uint64_t generation_ = 0;                     /* runs started */
    int busy_ = 0;                                /* helpers inside the run's work */
    bool stopping_ = false;
    int wanted_;
    bool started_ = false;
    std::vector<std::thread> helpers_;
};

#endif
