/*
 * team.h - team sizes of the codec's parallel regions.  Internal to the codec.
 *
 * A region opened while a block is processed gets the team size that the
 * calling thread has set (the OpenMP nthreads setting: the block's share of
 * the machine), plus whatever threads the caller has lent through
 * vlx_lend_threads and nobody else is using right now.  Stages that run in
 * rounds (the coder's sub-blocks, the inverse BWT's walks) size every round
 * afresh, so that the last blocks of a file grow onto the threads that the
 * first ones have finished with.  Results never depend on a team's size.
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

#endif
