/*
 * pool.cpp - the page allocator and the work areas of pool.h: a small pool
 * per thread and, while a large block is in flight, a bin shared by all.
 *
 * The pool keeps a few released work areas per thread and hands them out
 * again.  A fresh mapping costs a page fault (and the kernel's clearing) for
 * every page it touches and an unmapping at the end, more than decoding a
 * small block takes; clearing an area that is still in the cache is one
 * memset, and areas that their user fills whole are not even cleared.
 *
 * Areas too large for a thread's pool go, while a block that shares areas
 * is in flight, to a bin that every thread cuts its next areas from (below).
 * A large block's stages take their areas one after another; fresh, each
 * page costs a fault and its clearing, and the threads of a team that fault
 * at once wait for each other.  From one reserved span, faulted in once by
 * the whole team, the block takes well under half of that memory.
 */
#include "libvlx/internal.h"
#include "libvlx/pool.h"
#include "libvlx/team.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace {

/* Page allocations carry their length in a leading page so that page_free
 * needs only the pointer; the caller's region starts one page in. */
constexpr size_t kPage = kVlxPageSize;
/* What one thread of a team faults in at a time when a span is reserved. */
constexpr size_t kFaultRun = size_t(2) << 20;

/* The page just below every region: the whole mapping it belongs to. */
struct Mapping {
    void *start;
    size_t length; /* of the whole mapping */
    size_t room;   /* usable bytes from the region's start */
    bool piece;    /* cut from the shared bin, and given back to it */
};

const Mapping *mapping_of(const void *region)
{
    return reinterpret_cast<const Mapping *>(static_cast<const uint8_t *>(region) - kPage);
}

/* Usable bytes of a page_alloc region. */
size_t region_room(const void *region) { return mapping_of(region)->room; }

size_t whole_pages(size_t size) { return (size + kPage - 1) / kPage * kPage; }

/* Address ranges that any thread cuts its work areas from while blocks that
 * share areas are in flight: the spans each block reserves for its stages
 * and the areas released meanwhile, merged with their neighbours.  A piece
 * cut from a span is a region of its own (its leading page and whole pages
 * after it) that page_free can unmap alone, but that goes back to the bin
 * when released, so the pieces of one span grow back into it: the LZP
 * stage's tables and scratch become the suffix array, which becomes the
 * coder's models and output.
 *
 * The bin owns its spans and the pieces out of them, never more bytes than
 * the blocks in flight have reserved: an area released past that goes back
 * to the system, so the bin moves memory between a block's stages but does
 * not add to what the blocks take (the tool's memory figure holds). */
constexpr int kBinSpans = 64;
/* The smallest team of a block that shares the bin: one of the few blocks in
 * flight.  Where many run at once, each on a thread or two, their stages
 * fault their pages in one at a time anyway, and their reserved spans would
 * all stay resident while the blocks are at other stages. */
constexpr int kSharingTeam = 8;
/* What the bin keeps once no block is in flight: its largest span, up to
 * this size, for the next block; the rest is unmapped. */
constexpr size_t kBinIdle = size_t(128) << 20;

struct Span {
    uint8_t *start;
    size_t length;
};

struct Bin {
    std::mutex lock;
    Span spans[kBinSpans];
    int count = 0;
    int operations = 0;    /* blocks in flight that share areas */
    size_t allowance = 0;  /* what they have reserved */
    size_t spare = 0;      /* bytes in the spans */
    size_t out = 0;        /* bytes in the pieces cut from them */

    /* Adds a range to the spans, merged with those it touches.  A piece comes
     * back to what the bin owns; any other range is taken only within the
     * allowance.  False when it is not taken (the caller unmaps it). */
    bool give(uint8_t *start, size_t length, bool piece)
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (piece) out -= length;
        else if (operations == 0 || spare + out + length > allowance) return false;
        const size_t given = length;
        for (int i = 0; i < count;) {
            Span &s = spans[i];
            if (s.start + s.length == start || start + length == s.start) {
                if (s.start < start) start = s.start;
                length += s.length;
                s = spans[--count];
            } else {
                ++i;
            }
        }
        /* Full only if nothing merged. */
        if (count == kBinSpans) return false;
        spare += given;
        spans[count++] = Span{start, length};
        return true;
    }

    /* A piece of size usable bytes (not cleared) cut from the front of the
     * smallest span that holds it; null when none does or no block that
     * shares areas is in flight. */
    void *take(size_t size)
    {
        if (size > SIZE_MAX - 2 * kPage) return nullptr;
        const size_t need = whole_pages(size) + kPage;
        uint8_t *piece = nullptr;
        {
            const std::lock_guard<std::mutex> hold(lock);
            if (operations == 0) return nullptr;
            int best = -1;
            for (int i = 0; i < count; ++i)
                if (spans[i].length >= need && (best < 0 || spans[i].length < spans[best].length)) best = i;
            if (best < 0) return nullptr;
            Span &s = spans[best];
            piece = s.start;
            s.start += need;
            s.length -= need;
            spare -= need;
            out += need;
            if (s.length == 0) s = spans[--count];
        }
        Mapping *const m = reinterpret_cast<Mapping *>(piece);
        m->start = piece;
        m->length = need;
        m->room = need - kPage;
        m->piece = true;
        return piece + kPage;
    }

    /* A piece unmapped by page_free. */
    void forget(size_t length)
    {
        const std::lock_guard<std::mutex> hold(lock);
        out -= length;
    }

    /* Raises the allowance by grant; true when no span holds need bytes, so
     * the caller maps one. */
    bool reserve(size_t grant, size_t need)
    {
        const std::lock_guard<std::mutex> hold(lock);
        allowance += grant;
        for (int i = 0; i < count; ++i)
            if (spans[i].length >= need) return false;
        return true;
    }

    void begin()
    {
        const std::lock_guard<std::mutex> hold(lock);
        ++operations;
    }

    /* Lowers the allowance and unmaps spans until the bin owns no more than
     * it allows; once no block is in flight only the largest span up to
     * kBinIdle stays. */
    void end(size_t reserved)
    {
        Span gone[kBinSpans];
        int n = 0;
        {
            const std::lock_guard<std::mutex> hold(lock);
            allowance -= reserved;
            int kept = -1;
            if (--operations == 0)
                for (int i = 0; i < count; ++i)
                    if (spans[i].length <= kBinIdle && (kept < 0 || spans[i].length > spans[kept].length)) kept = i;
            for (int i = count - 1; i >= 0 && (operations == 0 || spare + out > allowance); --i) {
                if (i == kept) continue;
                gone[n++] = spans[i];
                spare -= spans[i].length;
                spans[i] = spans[--count];
                if (kept == count) kept = i;
            }
        }
        for (int i = 0; i < n; ++i) munmap(gone[i].start, gone[i].length);
    }
};

Bin bin;

/* A region no thread keeps: into the bin when it takes it, else back to the
 * system. */
void release(void *region)
{
    const Mapping *const m = mapping_of(region);
    uint8_t *const start = static_cast<uint8_t *>(m->start);
    const size_t length = m->length;
    if (!bin.give(start, length, m->piece)) munmap(start, length);
}

/* What one thread keeps: at most kPoolSlots areas and kPoolBytes bytes, the
 * most recently released last.  Larger areas are never kept, so a thread
 * that once worked on a huge block holds nothing for it afterwards.  Plain
 * arrays, no heap: the areas go back to the system when the thread ends. */
constexpr int kPoolSlots = 8;
constexpr size_t kPoolBytes = size_t(8) << 20;

/* While threads restore blocks one after another (vlx_pool_keep_large),
 * the areas beyond these limits that they release (a block's inverse
 * transform table, then its LZP scratch) wait in the stash of the share
 * they work for (team.h: one per handle), shared by all of them, at most
 * kStashAreas, for the same stage of the next block on any
 * of them: a few of a restore's workers are at that stage at any time, and
 * no more areas wait than there are such workers, so each adds at most one
 * area's worth to what its own block takes.  A request the stash holds
 * takes the smallest area that holds it, whatever its size; the stash is
 * emptied when the last such thread is done (or, for a handle that anchors
 * it, once that ends too), and by vlx_release_work_areas on any other
 * thread of that share. */
constexpr int kStashAreas = 4;

} // namespace

struct VlxStash {
    std::mutex lock;
    void *areas[kStashAreas] = {};
    int count = 0;
    int holders = 0; /* threads in keep_large mode */
    int anchors = 0; /* holds that are no thread's (vlx_stash_anchor) */

    void *take(size_t size)
    {
        const std::lock_guard<std::mutex> hold(lock);
        int best = -1;
        for (int i = 0; i < count; ++i)
            if (region_room(areas[i]) >= size && (best < 0 || region_room(areas[i]) < region_room(areas[best])))
                best = i;
        if (best < 0) return nullptr;
        void *const region = areas[best];
        areas[best] = areas[--count];
        return region;
    }

    /* Areas the holds let wait here (under lock): one per holding thread, at
     * least one while an anchor holds, none once nothing does. */
    int room() const { return holders == 0 && anchors == 0 ? 0 : std::min(kStashAreas, std::max(1, holders)); }

    /* Keeps the region, or the larger of it and the smallest kept one;
     * false when it is not kept (the caller releases it). */
    bool keep(void *&region)
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (holders == 0 && anchors == 0) return false;
        if (count < room()) {
            areas[count++] = region;
            region = nullptr;
            return true;
        }
        int smallest = 0;
        for (int i = 1; i < count; ++i)
            if (region_room(areas[i]) < region_room(areas[smallest])) smallest = i;
        if (region_room(areas[smallest]) < region_room(region)) std::swap(areas[smallest], region);
        return false;
    }

    /* Takes every area out; they are released outside the lock. */
    int empty(void **out)
    {
        const std::lock_guard<std::mutex> hold(lock);
        const int n = count;
        std::copy(areas, areas + n, out);
        count = 0;
        return n;
    }

    /* on: one more thread (or, as an anchor, a hold that is no thread's)
     * keeps areas here; off: one fewer, and the areas beyond what the holds
     * left may keep are taken out into gone (all of them once none is
     * left), for the caller to release outside the lock: the workers of a
     * restore leave one after another as the last blocks end, so each
     * unmaps its part on its own thread while the others still work,
     * instead of the last one unmapping every area alone.  Their count. */
    int hold(bool on, bool anchor, void **gone)
    {
        const std::lock_guard<std::mutex> hold(lock);
        (anchor ? anchors : holders) += on ? 1 : -1;
        int n = 0;
        while (!on && count > room()) gone[n++] = areas[--count];
        return n;
    }
};

namespace {

void empty_stash(VlxStash *stash)
{
    if (!stash) return;
    void *areas[kStashAreas];
    const int n = stash->empty(areas);
    for (int i = 0; i < n; ++i) release(areas[i]);
}

/* A hold of the stash taken or given up, and what no longer fits released. */
void release_held(VlxStash *stash, bool on, bool anchor)
{
    void *gone[kStashAreas];
    const int n = stash->hold(on, anchor, gone);
    for (int i = 0; i < n; ++i) release(gone[i]);
}

/* The stash of the share the calling thread works for. */
VlxStash *current_stash() { return vlx_share_current().stash; }

struct KeptArea {
    void *region;
    size_t room;
};

struct ThreadPool {
    KeptArea kept[kPoolSlots];
    int count = 0;
    size_t bytes = 0;
    VlxStash *keep_large = nullptr; /* the stash this thread is one of the holders of */
    /* With keep_large: one large area the stash had no room for, released
     * with the small ones (vlx_release_work_areas) or when keep_large ends,
     * rather than at once.  A restore's last blocks free their tables when
     * no block is left to take them, and unmapping one inside the codec
     * (some milliseconds for a 48 MiB table) would hold the block back from
     * its caller; the worker hands the block over first. */
    void *deferred = nullptr;

    /* Takes the smallest kept area that holds size bytes without wasting more
     * than its own size again; null when there is none.  A request beyond
     * kPoolBytes looks in the stash (keep_large). */
    void *take(size_t size)
    {
        if (keep_large && size > kPoolBytes) {
            if (deferred && region_room(deferred) >= size) {
                void *const region = deferred;
                deferred = nullptr;
                return region;
            }
            return keep_large->take(size);
        }
        int best = -1;
        for (int i = 0; i < count; ++i)
            if (kept[i].room >= size && kept[i].room / 2 <= whole_pages(size) &&
                (best < 0 || kept[i].room < kept[best].room))
                best = i;
        if (best < 0) return nullptr;
        void *const region = kept[best].region;
        remove(best);
        return region;
    }

    void keep(void *region)
    {
        const size_t room = region_room(region);
        if (mapping_of(region)->piece) {
            release(region);
            return;
        }
        if (room > kPoolBytes) {
            if (!keep_large || !keep_large->keep(region)) {
                if (region && keep_large && !deferred) deferred = region;
                else if (region) release(region);
            }
            return;
        }
        while (count == kPoolSlots || bytes + room > kPoolBytes) {
            release(kept[0].region);
            remove(0);
        }
        kept[count++] = KeptArea{region, room};
        bytes += room;
    }

    /* Releases every kept area. */
    void drop()
    {
        if (deferred) release(deferred);
        deferred = nullptr;
        while (count > 0) {
            release(kept[count - 1].region);
            remove(count - 1);
        }
    }

    void hold_stash(bool on)
    {
        if (on == (keep_large != nullptr)) return;
        VlxStash *const stash = on ? current_stash() : keep_large;
        if (!stash) return;
        keep_large = on ? stash : nullptr;
        if (!on && deferred) {
            release(deferred);
            deferred = nullptr;
        }
        release_held(stash, on, false);
    }

    void remove(int i)
    {
        bytes -= kept[i].room;
        for (--count; i < count; ++i) kept[i] = kept[i + 1];
    }

    ~ThreadPool()
    {
        hold_stash(false);
        drop();
    }
};

thread_local ThreadPool pool;

} // namespace

extern "C" void *page_alloc(size_t size)
{
    if (size > SIZE_MAX - 2 * kPage) return nullptr;
    const size_t total = (size + 2 * kPage - 1) / kPage * kPage;
    /* The system's own page size: no huge-page advice.  Huge pages spare the
     * suffix arrays' random reads some TLB misses, but where the host of a
     * virtual machine takes freed memory back, a fresh huge page is faulted
     * in at a tenth of the speed of small pages, and nearly all of a run's
     * memory is fresh. */
    uint8_t *const base = static_cast<uint8_t *>(
        mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) return nullptr;
    Mapping *const m = reinterpret_cast<Mapping *>(base);
    m->start = base;
    m->length = total;
    m->room = total - kPage;
    m->piece = false;
    return base + kPage;
}

extern "C" void page_free(void *region)
{
    if (!region) return;
    const Mapping *const m = mapping_of(region);
    if (m->piece) bin.forget(m->length);
    munmap(m->start, m->length);
}

void *vlx_pool_alloc_unzeroed(size_t size)
{
    bool used;
    return vlx_pool_alloc_used(size, &used);
}

namespace {

/* A stash serves a request only from an area at least as large, and one
 * block's table is often a little larger than the last block's: a fresh area
 * that may go to the stash is mapped in whole units of kStashGrain, so that
 * the next block of about the same size finds it.  Pages past the request
 * are never touched, so they take no memory. */
constexpr size_t kStashGrain = size_t(1) << 20;

void *fresh_area(size_t size)
{
    if (pool.keep_large && size > kPoolBytes && size <= SIZE_MAX - kStashGrain)
        size = (size + kStashGrain - 1) / kStashGrain * kStashGrain;
    return page_alloc(size);
}

} // namespace

void *vlx_pool_alloc_used(size_t size, bool *used)
{
    void *region = pool.take(size);
    if (!region) region = bin.take(size);
    *used = region != nullptr;
    return region ? region : fresh_area(size);
}

void *vlx_pool_alloc(size_t size)
{
    /* Not from the bin: a large table asked for cleared is often touched in
     * a few places only, which fresh pages give for nothing. */
    void *const region = pool.take(size);
    if (!region) return fresh_area(size);
    /* As much as a fresh region of this size would show zeroed. */
    memset(region, 0, whole_pages(size));
    return region;
}

void vlx_pool_free(void *region)
{
    if (region) pool.keep(region);
}

void vlx_pool_release(void *region)
{
    if (region) release(region);
}

extern "C" void vlx_release_work_areas(void)
{
    /* A region as wide as any the caller opened runs on every thread the
     * runtime keeps for it, since an outermost region reuses those first. */
    const int32_t team = omp_in_parallel() ? 1 : vlx_team_widest();
    /* A restore's worker leaves the stash to the next block at that stage. */
    if (!pool.keep_large) empty_stash(current_stash());
    if (team <= 1) {
        pool.drop();
        return;
    }
#pragma omp parallel num_threads(team)
    pool.drop();
}

void vlx_pool_keep_large(bool on)
{
    pool.hold_stash(on);
}

bool vlx_pool_shares(int32_t n, int32_t features)
{
    return (features & FEATURE_MULTITHREADING) && n >= VLX_MIN_PARALLEL_BLOCK && !vlx_tasks_on() &&
           omp_get_max_threads() >= kSharingTeam;
}

VlxOperation::VlxOperation(bool shares) : shares_(shares), reserved_(0)
{
    if (shares_) bin.begin();
}

VlxOperation::~VlxOperation()
{
    if (shares_) bin.end(reserved_);
}

void VlxOperation::reserve(size_t bytes)
{
    if (!shares_ || bytes > SIZE_MAX / 2) return;
    /* What page_alloc maps for it: the bytes in whole pages and the leading one. */
    const size_t mapped = whole_pages(bytes) + kPage;
    reserved_ += mapped;
    if (!bin.reserve(mapped, bytes)) return;
    void *const region = page_alloc(bytes);
    if (!region) return;
    /* The region's bytes, faulted in at once by the caller's team, each
     * thread a run of kFaultRun bytes at a time, instead of piecemeal by the
     * stages while they work.  Pieces are cut from the mapping's start, a
     * page below the region. */
    uint8_t *const data = static_cast<uint8_t *>(region);
    const int64_t runs = int64_t((bytes + kFaultRun - 1) / kFaultRun);
#pragma omp parallel for schedule(static, 1)
    for (int64_t r = 0; r < runs; ++r) {
        const size_t from = size_t(r) * kFaultRun, to = std::min(bytes, from + kFaultRun);
        for (size_t i = from; i < to; i += kPage) data[i] = 0;
    }
    release(region);
}


VlxStash *vlx_stash_new()
{
    return new (std::nothrow) VlxStash;
}

void vlx_stash_anchor(VlxStash *stash, bool on)
{
    if (stash) release_held(stash, on, true);
}

void vlx_stash_free(VlxStash *stash)
{
    empty_stash(stash);
    delete stash;
}
