/*
 * detectors.h - segmentation, record-size and context-direction detectors.
 * The entry points the archive driver calls are declared in libvlx/vlx.h.
 */
#ifndef VLX_DETECTORS_H
#define VLX_DETECTORS_H

#include "libvlx/vlx.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t vlx_best_split(int32_t *table, const uint8_t *data, int32_t n);
int32_t vlx_detect_segments_parallel(int32_t *table0, int32_t *table1,
                                     const uint8_t *data, int32_t n);

#ifdef __cplusplus
}
#endif

#endif
