/*
 * preprocessing.h - record reordering and block reversal.
 * The entry points are declared in libvlx/vlx.h:
 *   vlx_reorder_forward / vlx_reorder_reverse (record sizes 1 to 127),
 *   vlx_reverse_block.
 */
#ifndef VLX_PREPROCESSING_H
#define VLX_PREPROCESSING_H

#include "libvlx/vlx.h"

/* Largest record size the reordering accepts: the archive keeps it in a
 * signed byte. */
#define VLX_MAX_RECORD_SIZE 127

#endif
