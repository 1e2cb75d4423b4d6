/*
 * detectors.cpp - placeholder until the detectors land: one segment, no
 * reordering, following contexts.
 */
#include "filters/detectors.h"

int32_t vlx_find_segments(int32_t *, int32_t *, const uint8_t *, int32_t n,
                          int32_t *segments, int32_t, int32_t)
{
    segments[0] = n;
    return 1;
}

int32_t vlx_best_split(int32_t *, const uint8_t *, int32_t n) { return n; }
int32_t vlx_detect_segments_parallel(int32_t *, int32_t *, const uint8_t *, int32_t n) { return n; }
int32_t vlx_guess_record_size(const uint8_t *, int32_t) { return 1; }
int32_t vlx_guess_context_direction(const uint8_t *, int32_t) { return 1; }
