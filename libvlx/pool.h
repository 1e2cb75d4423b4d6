/*
 * pool.h - work areas from a small per-thread pool, for the stages that take
 * an area of the same size for every block (the coder's model, the LZP
 * table, the inverse transforms' tables, the pipelines' scratch copies).
 * Internal to the codec.
 *
 * The areas are page_alloc regions: page_free releases one as well, and an
 * area may be released on another thread than the one that took it.  Each
 * thread keeps at most 8 areas and 8 MiB, the most recently released; what
 * it keeps goes back to the system when the thread ends.  While a block
 * that shares areas is in flight (VlxOperation below), what no thread keeps
 * goes to a bin shared by all threads, up to what those blocks reserved,
 * and later requests for areas that need no clearing are cut from it.
 */
#ifndef VLX_POOL_H
#define VLX_POOL_H

#include <stddef.h>
#include <stdint.h>

/* The page the work areas are laid out in: a region starts one page into its
 * mapping, behind the page that records the mapping, and its room is whole
 * pages.  Each page is faulted in (and cleared by the kernel) at its first
 * write. */
constexpr size_t kVlxPageSize = 4096;

/* A zero-filled area of size bytes, like page_alloc; null when the request
 * cannot be met. */
void *vlx_pool_alloc(size_t size);

/* The same without the zero fill: for a caller that writes every byte it
 * will read before reading it. */
void *vlx_pool_alloc_unzeroed(size_t size);

/* The same, telling whether the area was used before (else it is fresh and
 * zero-filled): for a caller that clears a large area faster than one
 * memset, and leaves fresh pages untouched until it needs them. */
void *vlx_pool_alloc_used(size_t size, bool *used);

/* Hands an area back to this thread's pool (or releases it); null is ignored. */
void vlx_pool_free(void *region);

/* Releases an area without keeping it in the thread's pool (to the shared
 * bin or the system): for areas a block uses once, which would crowd out
 * those it takes every time. */
void vlx_pool_release(void *region);

/* on: the calling thread restores blocks one after another, and the areas
 * beyond a thread's limits that it releases wait, a few at most, in the
 * stash of its share (team.h), shared by all such threads of that share, for
 * the same stage of their next blocks, and one that the stash has no room
 * for waits on the thread until it releases its work areas (so that it is
 * not unmapped inside the codec); off (or the thread's end): that one is
 * released, and once no such thread of the share is left, the stash is
 * emptied.
 * A large table faulted in afresh for every block costs the kernel's
 * clearing of every page and, on many threads, the unmapping's
 * interruptions of all of them. */
void vlx_pool_keep_large(bool on);

/* A share's stash, empty; null when it cannot be made.  Freed (its areas
 * released) once no thread holds it. */
struct VlxStash;
VlxStash *vlx_stash_new();
void vlx_stash_free(VlxStash *stash);

/* on: the stash keeps its areas while no thread holds it, as if one did
 * (for a handle whose one worker runs on its caller's thread, between the
 * caller's calls); off: that hold ends, and with no other the areas go. */
void vlx_stash_anchor(VlxStash *stash, bool on);

/* A block operation, for its lifetime.  One that shares areas (a large block
 * on a team of its own) keeps the shared bin open, and may reserve a span
 * there that its stages cut their areas from; when the last one ends, the
 * bin keeps one span for the next block. */
class VlxOperation {
public:
    explicit VlxOperation(bool shares);
    ~VlxOperation();
    VlxOperation(const VlxOperation &) = delete;
    VlxOperation &operator=(const VlxOperation &) = delete;

    /* Makes sure the bin holds a span of at least bytes, faulted in by the
     * caller's team, and lets the bin own that much more while this
     * operation is in flight. */
    void reserve(size_t bytes);

private:
    bool shares_;
    size_t reserved_;
};

/* Whether a block operation on n bytes with these features shares areas: a
 * large block, threads allowed, and a team of its own of 8 threads or more. */
bool vlx_pool_shares(int32_t n, int32_t features);

#endif
