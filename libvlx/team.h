/*
 * team.h - team sizes of the codec's parallel regions, and the share of
 * threads they are cut from.  Internal to the codec.
 *
 * A region opened while a block is processed gets the team size that the
 * calling thread has set (the OpenMP nthreads setting: the block's share of
 * the machine), plus whatever threads the caller has lent through
 * vlx_lend_threads and nobody else is using right now.  Stages that run in
 * rounds (the coder's sub-blocks, the inverse BWT's walks) size every round
 * afresh, so that the last blocks of a file grow onto the threads that the
 * first ones have finished with.  A caller that has asked for tasks
 * (vlx_use_tasks) gets none of this: the same stages hand their work to the
 * caller's own team as tasks, which any idle thread of it takes at once
 * (vlx_serve_tasks), sleeping while there are none.
 * Results never depend on a team's size or on the tasks' order.
 *
 * The lent threads, the tasks waiting and the stash of large work areas
 * belong to a share (VlxShare): each archive handle owns one, and every
 * thread that works for the handle binds it while it works, so two handles
 * in one process never lend each other threads nor run each other's tasks.
 * A thread that has bound none uses the default share of the bare block
 * functions (vlx.h).
 */
#ifndef VLX_TEAM_H
#define VLX_TEAM_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

struct VlxTaskGroup;
struct VlxStash;

/* The threads of one handle (or of the bare block functions): what it has
 * lent and no region holds, the tasks its threads serve, and the large work
 * areas its restoring workers keep for their next blocks (pool.h).  Made
 * before the handle's threads start and destroyed after they have ended. */
struct VlxShare {
    /* Lent and not borrowed; never below zero. */
    std::atomic<int32_t> lent{0};
    /* Threads at work in its regions and on its tasks, and the most at once:
     * never more than the threads its owner has, whatever else runs. */
    std::atomic<int32_t> busy{0}, peak{0};
    /* The items that wait, of every group, oldest group first; the counts of
     * the groups and the callers' `running` counters are kept under
     * queue_lock.  wake: one wake-up per item handed out, and all of them
     * when a group is done. */
    std::mutex queue_lock;
    std::deque<VlxTaskGroup *> queue;
    std::condition_variable wake;
    VlxStash *stash; /* null when it could not be made: nothing is kept */

    VlxShare();
    ~VlxShare();
    VlxShare(const VlxShare &) = delete;
    VlxShare &operator=(const VlxShare &) = delete;
};

/* The share the calling thread works for: the one it has bound, else the
 * default share. */
VlxShare &vlx_share_current();

/* Binds a share to the calling thread (null: the default) and returns the
 * one bound before. */
VlxShare *vlx_share_bind(VlxShare *share);

/* Binds a share for the lifetime of the object, then the one before again. */
class VlxShareScope {
public:
    explicit VlxShareScope(VlxShare *share) : previous_(vlx_share_bind(share)) {}
    ~VlxShareScope() { vlx_share_bind(previous_); }
    VlxShareScope(const VlxShareScope &) = delete;
    VlxShareScope &operator=(const VlxShareScope &) = delete;

private:
    VlxShare *previous_;
};

/* vlx_lend_threads on a given share. */
int32_t vlx_share_lend(VlxShare *share, int32_t count);

struct VlxTeam {
    int32_t size;     /* threads for the region, >= 1 */
    int32_t borrowed; /* of them taken from the lent threads */
    VlxShare *share = nullptr; /* that they came from and go back to */
};

/* A team for work that can use up to `wanted` threads: the caller's own team
 * size (at most wanted, at least 1), grown from the lent threads up to wanted. */
VlxTeam vlx_team_take(int32_t wanted);

/* Hands the borrowed threads of a team back once its region has ended. */
void vlx_team_give(VlxTeam team);

/* The most threads a region of the calling thread may have had: the largest
 * team it has taken, or its team size if larger. */
int32_t vlx_team_widest();

/* True when the calling thread has asked for tasks (vlx_use_tasks): its
 * stages then hand their parallel work to the threads that serve tasks
 * (vlx_task_for) instead of opening regions of their own. */
bool vlx_tasks_on();

/* Items first .. end - 1 of one vlx_task_for call, as the serving threads see
 * them; internal to team.cpp but for the call's frame. */
struct VlxTaskGroup {
    void (*run)(const void *body, int32_t k);
    const void *body;
    VlxShare *share; /* whose threads serve it */
    int32_t next, end;  /* items not started: next .. end - 1 */
    int32_t unfinished; /* items handed out and not done */
    bool brief;         /* items of a few milliseconds (see vlx_task_for) */
};

/* Hands items 0 .. end - 2 to the serving threads, runs the last one, then
 * whatever of them nobody has started, then serves other groups' brief
 * items until the rest are done, sleeping while none waits. */
void vlx_task_group_run(VlxTaskGroup *group);

/* body(0) .. body(count - 1) as tasks: the threads that serve tasks
 * (vlx_serve_tasks, the team's threads without a block) take them oldest
 * first; the caller runs the last one itself and returns once all are done.
 * While it waits it first runs its own items that nobody has started, then
 * the brief items of any other call (brief: a few milliseconds each, such
 * as the inverse BWT's walks and table slices), so that its own next stage
 * waits for at most one short item, and it sleeps rather than spins once
 * none is left; so do the serving threads while no item waits.  The
 * results do not depend on who runs what. */
template <class Body>
void vlx_task_for(int32_t count, const Body &body, bool brief = false)
{
    if (count <= 0) return;
    VlxTaskGroup group{[](const void *b, int32_t k) { (*static_cast<const Body *>(b))(k); }, &body,
                       &vlx_share_current(), 0, count - 1, 0, brief};
    vlx_task_group_run(&group);
}

#endif
