/*
 * pool.h - work areas from a small per-thread pool, for the stages that take
 * an area of the same size for every block (the coder's model, the LZP
 * table, the inverse transforms' tables, the pipelines' scratch copies).
 * Internal to the codec.
 *
 * The areas are page_alloc regions: page_free releases one as well, and an
 * area may be released on another thread than the one that took it.  Each
 * thread keeps at most 8 areas and 8 MiB, the most recently released; what
 * it keeps goes back to the system when the thread ends.
 */
#ifndef VLX_POOL_H
#define VLX_POOL_H

#include <stddef.h>

/* A zero-filled area of size bytes, like page_alloc; null when the request
 * cannot be met. */
void *vlx_pool_alloc(size_t size);

/* The same without the zero fill: for a caller that writes every byte it
 * will read before reading it. */
void *vlx_pool_alloc_unzeroed(size_t size);

/* Hands an area back to this thread's pool (or releases it); null is ignored. */
void vlx_pool_free(void *region);

#endif
