/*
 * preprocessing.h - record reordering and block reversal.
 * The entry points are declared in libvlx/vlx.h.
 */
#ifndef VLX_PREPROCESSING_H
#define VLX_PREPROCESSING_H

#include "libvlx/vlx.h"

#endif
