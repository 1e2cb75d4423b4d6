/*
 * reader.cpp - the archive reader (libvlx/vlx_archive.h): the entries are
 * read one after the other by whichever worker is free, decoded by the
 * workers side by side, and handed to the caller in the order of their
 * offsets.
 *
 * The entries of an archive the tool writes stand in offset order, so a
 * worker reads ahead only while fewer than workers + 1 blocks wait for the
 * caller: memory is those blocks.  When the block due next has not been read
 * (only archives of older builds have entries out of order), reading goes on
 * past that, and the blocks it holds meanwhile are bounded by held_limit.
 * A caller that writes each block at its offset (any_order) takes the
 * blocks as they are decoded instead, so nothing is held for the order;
 * the ranges it was given are then proven at the end to cover the data
 * once, as the order proves them otherwise.
 * The first failure in archive order is the one reported: after a failure no
 * entry is read, and the caller waits for the entries in flight before it
 * picks the earliest, so the result does not depend on the timing.
 */
#include "archive/budget.h"
#include "archive/container.h"
#include "libvlx/pool.h"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace vlx_container;

namespace {

/* A block that decodes takes its buffer and the codec's work areas, about
 * four times its size more: under decoded_limit it counts five times. */
constexpr int64_t kDecoding = 5;

int64_t fdRead(void *opaque, void *bytes, size_t n)
{
    const int fd = int(reinterpret_cast<intptr_t>(opaque));
    for (;;) {
        const ssize_t r = read(fd, bytes, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

/* Buffers below this size come from the C heap, which keeps and reuses
 * them (an archive of small blocks costs no system call per block); larger
 * ones from page_alloc, given back to the system when freed, so that a bound
 * on the decoded bytes is a bound on the memory. */
constexpr int64_t kHeapBuffer = int64_t(1) << 20;

/* A decoded (or decoding) block and its buffer (grows only). */
struct Block {
    Entry entry;
    int64_t index = 0;
    uint8_t *data = nullptr;
    int64_t capacity = 0;
};

void release(Block *block)
{
    if (block->capacity < kHeapBuffer) free(block->data);
    else page_free(block->data);
    block->data = nullptr;
    block->capacity = 0;
}

bool grow(Block *block, int64_t need)
{
    if (need <= block->capacity) return true;
    release(block);
    need = std::max<int64_t>(need, 1);
    block->data = static_cast<uint8_t *>(need < kHeapBuffer ? malloc(size_t(need)) : page_alloc(size_t(need)));
    block->capacity = block->data ? need : 0;
    return block->data != nullptr;
}

} // namespace

struct vlx_reader {
    vlx_read_fn read = nullptr;
    void *opaque = nullptr;
    int ownFd = -1;
    int64_t heldLimit = kDefaultHeldLimit;
    int64_t decodedLimit = 0; /* 0: none */
    bool anyOrder = false;
    int32_t features = 0, blockCount = 0;
    int threads = 1, workers = 1;
    /* With threads inside a block, each worker hands its block's parallel
     * work out as tasks, and the threads no worker holds serve them, so the
     * threads of a worker that waits move to the blocks still decoding
     * (budgetUsesTasks); without, the workers share the threads by the
     * budget. */
    bool tasks = false;
    int32_t running = 0; /* workers still at work (read by the task calls only) */
    ThreadBudget budget;
    /* One worker: it is the caller's thread, which reads and decodes each
     * entry as it needs it (the threads of the handle, if any, serve its
     * tasks), so a block is handed over where it was decoded. */
    bool inlineRead = false;
    bool inlineDone = false; /* the caller's thread has counted itself off as a worker */
    bool stashAnchored = false; /* the one worker's stash outlasts its steps */
    int32_t (*onEntry)(void *, int64_t, int64_t, int32_t, int32_t, int32_t) = nullptr;
    void *onEntryOpaque = nullptr;

    std::mutex lock;
    std::condition_variable changed;
    /* Under lock. */
    bool reading = false;    /* a worker is reading an entry */
    bool sourceDone = false; /* no entry is left, or reading failed */
    bool stopping = false;
    int64_t archiveBytes = kHeaderSize;
    int64_t entriesRead = 0;
    std::multiset<int64_t> inFlight; /* offsets of the blocks read and not yet decoded */
    std::map<int64_t, Block *> ready; /* decoded, by offset */
    int64_t pendingBytes = 0;        /* buffer sizes of the blocks in flight and ready */
    int64_t memoryBytes = 0;         /* the same with the work areas of the blocks decoding */
    int64_t due = 0;                 /* offset the caller needs next */
    /* With anyOrder: the ranges delivered past due, start to end, none of
     * them touching another or due. */
    std::map<int64_t, int64_t> delivered;
    Block *next = nullptr;           /* an entry read that waits for room under decodedLimit */
    int64_t nextNeed = 0;            /* its buffer's size */
    int64_t nextBytes = 0;           /* its archive bytes */
    int64_t failedAt = INT64_MAX;    /* archive index of the earliest failure */
    int32_t failure = CODEC_OK;
    std::vector<Block *> spare;
    int64_t spareBytes = 0; /* the capacities of the spare blocks' buffers */
    std::vector<std::thread> pool;

    /* The caller's. */
    Block *current = nullptr;
    int64_t currentAt = 0;
    bool ended = false;
};

namespace {

/* Reads exactly n bytes unless the archive ends: the count, or -1 on an
 * error.  Under the reading flag. */
int64_t readFull(vlx_reader *r, uint8_t *bytes, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const int64_t k = r->read(r->opaque, bytes + got, n - got);
        if (k < 0) return -1;
        if (k == 0) break;
        got += size_t(k);
    }
    return int64_t(got);
}

/* Under lock. */
void fail(vlx_reader *r, int64_t index, int32_t code)
{
    if (index < r->failedAt) {
        r->failedAt = index;
        r->failure = code;
    }
    r->changed.notify_all();
}

bool dueRead(const vlx_reader *r) { return r->inFlight.count(r->due) > 0 || r->ready.count(r->due) > 0; }

/* Only the block due next frees room for the others: the rest is held
 * until it comes.  Never so for a caller that takes any block. */
bool waitsForDue(const vlx_reader *r) { return !r->anyOrder && !dueRead(r); }

/* A block the caller may take now. */
std::map<int64_t, Block *>::iterator takeable(vlx_reader *r)
{
    return r->anyOrder ? r->ready.begin() : r->ready.find(r->due);
}

/* Whether [offset, end) shares a byte with a range of the map (start to
 * end, or start to block). */
bool overlapsRange(const std::map<int64_t, int64_t> &ranges, int64_t offset, int64_t end)
{
    const auto after = ranges.lower_bound(end);
    return after != ranges.begin() && std::prev(after)->second > offset;
}

bool overlapsBlock(const std::map<int64_t, Block *> &blocks, int64_t offset, int64_t end)
{
    const auto after = blocks.lower_bound(end);
    if (after == blocks.begin()) return false;
    const Entry &e = std::prev(after)->second->entry;
    return e.offset + e.dataSize > offset;
}

/* With anyOrder, a block read may share no byte with one delivered or
 * waiting (an archive's entries cover the data once). */
bool overlapsAny(const vlx_reader *r, const Entry &e)
{
    const int64_t end = e.offset + e.dataSize;
    return r->anyOrder && (overlapsRange(r->delivered, e.offset, end) || overlapsBlock(r->ready, e.offset, end));
}

size_t pendingCount(const vlx_reader *r) { return r->inFlight.size() + r->ready.size(); }

/* The spare blocks, under lock.  Their buffers are reused by the next
 * blocks read; under a bound they count beside the blocks in flight and go
 * back to the system when a block needs their room. */
void putSpare(vlx_reader *r, Block *block)
{
    r->spare.push_back(block);
    r->spareBytes += block->capacity;
}

Block *takeSpare(vlx_reader *r)
{
    if (r->spare.empty()) return nullptr;
    Block *const block = r->spare.back();
    r->spare.pop_back();
    r->spareBytes -= block->capacity;
    return block;
}

void dropSpares(vlx_reader *r)
{
    for (Block *b : r->spare) release(b);
    r->spareBytes = 0;
}

/* Reads the next entry into block (by worker); CODEC_OK, 1 at the end, or
 * a code.  The caller's hook and the bound on one block are applied before
 * the buffer grows for the payload. */
int32_t readEntry(vlx_reader *r, Block *block, int64_t *bytesRead, int worker, int64_t archiveBytes)
{
    uint8_t descriptor[kDescriptorSize], header[BLOCK_HEADER_SIZE];
    int64_t got = readFull(r, descriptor, kDescriptorSize);
    if (got < 0) return VLX_ERR_READ;
    if (got == 0) return 1;
    if (r->onEntry) {
        const int32_t verdict = r->onEntry(r->onEntryOpaque, archiveBytes, 0, 0, 0, worker);
        if (verdict < 0) return verdict;
    }
    if (got < kDescriptorSize) return CODEC_ERR_TRUNCATED;
    /* The descriptor is judged before the header behind it is read. */
    Entry &e = block->entry;
    const int32_t described = parseDescriptor(descriptor, &e);
    if (described != CODEC_OK) return described;
    got = readFull(r, header, BLOCK_HEADER_SIZE);
    if (got < 0) return VLX_ERR_READ;
    if (got < BLOCK_HEADER_SIZE) return CODEC_ERR_TRUNCATED;
    const int32_t parsed = parseEntry(descriptor, header, &e);
    if (parsed != CODEC_OK) return parsed;
    if (r->onEntry) {
        const int32_t verdict = r->onEntry(r->onEntryOpaque, archiveBytes, e.offset, e.blockSize, e.dataSize, worker);
        if (verdict < 0) return verdict;
    }
    if (r->decodedLimit > 0 && std::max(e.blockSize, e.dataSize) > r->decodedLimit) return VLX_ERR_TOO_LARGE;
    const int64_t need = std::max(e.blockSize, e.dataSize);
    /* Under a bound a block counts its own size: a reused buffer much
     * larger than that would be memory it does not see. */
    if (r->decodedLimit > 0 && block->capacity > need + need / 16) release(block);
    if (!grow(block, need)) return CODEC_ERR_MEMORY;
    memcpy(block->data, header, BLOCK_HEADER_SIZE);
    /* A block of 24 bytes has no payload to read, which no archive holds. */
    const size_t payload = size_t(e.blockSize) - BLOCK_HEADER_SIZE;
    if (payload == 0) return CODEC_ERR_TRUNCATED;
    got = readFull(r, block->data + BLOCK_HEADER_SIZE, payload);
    if (got < 0) return VLX_ERR_READ;
    if (size_t(got) != payload) return CODEC_ERR_TRUNCATED;
    *bytesRead = kDescriptorSize + e.blockSize;
    return CODEC_OK;
}

/* Under the lock, once a worker may go on: takes one entry (the one put
 * back for room, or the next one read) and decodes it outside the lock. */
void workStep(vlx_reader *r, std::unique_lock<std::mutex> &hold, int index)
{
    Block *block = nullptr;
    int64_t bytesRead = 0;
    int32_t status = CODEC_OK;
    if (r->next) {
        block = r->next;
        bytesRead = r->nextBytes;
        r->next = nullptr;
        r->nextNeed = 0;
    } else {
        r->reading = true;
        block = takeSpare(r);
        const int64_t before = r->archiveBytes;
        hold.unlock();
        if (!block) block = new (std::nothrow) Block;
        status = block ? readEntry(r, block, &bytesRead, index, before) : CODEC_ERR_MEMORY;
        hold.lock();
        r->reading = false;
    }
    if (status == CODEC_OK && r->decodedLimit > 0) {
        const int64_t need = std::max(block->entry.blockSize, block->entry.dataSize);
        if (pendingCount(r) > 0 && r->memoryBytes + kDecoding * need > r->decodedLimit) {
            /* While the block due next is pending, the caller frees room;
             * else the pending blocks are held ones and the bound is met. */
            if (waitsForDue(r)) {
                status = VLX_ERR_OUT_OF_ORDER;
            } else {
                r->next = block;
                r->nextNeed = need;
                r->nextBytes = bytesRead;
                return;
            }
        }
    }
    const int64_t at = r->entriesRead;
    if (status != CODEC_OK) {
        r->sourceDone = true;
        if (status != 1) fail(r, at, status);
        if (block) putSpare(r, block);
        r->changed.notify_all();
        return;
    }
    const Entry &e = block->entry;
    /* Held: blocks read while the one due next is not among them. */
    if (waitsForDue(r) && e.offset != r->due && r->pendingBytes + e.dataSize > r->heldLimit) {
        r->sourceDone = true;
        fail(r, at, VLX_ERR_OUT_OF_ORDER);
        putSpare(r, block);
        return;
    }
    block->index = r->entriesRead++;
    r->archiveBytes += bytesRead;
    r->inFlight.insert(e.offset);
    const int64_t need = std::max(e.blockSize, e.dataSize);
    r->pendingBytes += need;
    if (r->decodedLimit > 0 && r->memoryBytes + r->spareBytes + kDecoding * need > r->decodedLimit) dropSpares(r);
    r->memoryBytes += kDecoding * need;
    /* Blocks still to start, this one included, as the header counts them. */
    const int64_t blocksLeft = std::max<int64_t>(1, int64_t(r->blockCount) - at);
    r->changed.notify_all(); /* another worker may read the next entry */
    hold.unlock();

    const int share = r->tasks ? 1 : budgetTake(&r->budget, double(blocksLeft));
    const int32_t result = decodeEntry(block->data, e, r->features);
    if (!r->tasks) budgetGive(&r->budget, share);
    /* The work areas go back before the block is counted out of the memory
     * they take, unless no entry is left to be read (and none waits for
     * room): then nothing else needs that memory, and the block goes to the
     * caller first, the unmapping after, beside the caller's work. */
    hold.lock();
    const bool releaseLater = r->workers > 1 && r->sourceDone && !r->next;
    hold.unlock();
    if (r->workers > 1 && !releaseLater) vlx_release_work_areas();

    hold.lock();
    r->inFlight.erase(r->inFlight.find(e.offset));
    r->memoryBytes -= (kDecoding - 1) * need;
    if (result != CODEC_OK) {
        fail(r, block->index, result == CODEC_ERR_MEMORY || result == CODEC_ERR_CORRUPT ? result
                                                                                         : VLX_ERR_INTERNAL);
        r->pendingBytes -= need;
        r->memoryBytes -= need;
        putSpare(r, block);
    } else if (e.offset < r->due || overlapsAny(r, e) || !r->ready.emplace(e.offset, block).second) {
        /* It starts inside data delivered or held already. */
        fail(r, block->index, CODEC_ERR_CORRUPT);
        r->pendingBytes -= need;
        r->memoryBytes -= need;
        putSpare(r, block);
    }
    r->changed.notify_all();
    if (releaseLater) {
        hold.unlock();
        vlx_release_work_areas();
        hold.lock();
    }
}

/* True when a worker may take the next entry (or must end): with a bound
 * on the decoded bytes, a worker that finds the next entry past it puts it
 * back and waits for the caller to take a block (nextNeed); with nothing
 * pending it always fits. */
bool workerMayGoOn(const vlx_reader *r)
{
    const size_t ahead = size_t(r->workers) + 1;
    return r->stopping || r->sourceDone || r->failure != CODEC_OK ||
           (!r->reading && (pendingCount(r) < ahead || waitsForDue(r)) &&
            (r->nextNeed == 0 || pendingCount(r) == 0 || r->memoryBytes + kDecoding * r->nextNeed <= r->decodedLimit ||
             waitsForDue(r)));
}

void work(vlx_reader *r, int index)
{
    const BudgetBinding bound(&r->budget);
    if (r->tasks) budgetTaskWorker(true);
    std::unique_lock<std::mutex> hold(r->lock);
    for (;;) {
        r->changed.wait(hold, [r] { return workerMayGoOn(r); });
        if (r->stopping || r->sourceDone || r->failure != CODEC_OK) break;
        workStep(r, hold, index);
    }
    hold.unlock();
    if (r->tasks) budgetTaskWorker(false);
}

void stopWorkers(vlx_reader *r)
{
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->stopping = true;
        r->changed.notify_all();
        /* The servers end once no worker is left, the caller's thread too. */
        if (r->inlineRead && r->tasks && !r->inlineDone) {
            r->inlineDone = true;
            const BudgetBinding bound(&r->budget);
            vlx_task_worker_done(&r->running);
        }
    }
    for (std::thread &t : r->pool) t.join();
    r->pool.clear();
}

int32_t openReader(vlx_reader **out, const vlx_settings *settings, vlx_read_fn read, void *opaque, int ownFd)
{
    *out = nullptr;
    vlx_settings s;
    vlx_settings_init(&s);
    if (settings) s = *settings;
    vlx_reader *r = new (std::nothrow) vlx_reader;
    if (!r) {
        if (ownFd >= 0) close(ownFd);
        return CODEC_ERR_MEMORY;
    }
    r->read = read;
    r->opaque = opaque;
    r->ownFd = ownFd;
    r->heldLimit = s.held_limit >= 0 ? s.held_limit : kDefaultHeldLimit;
    r->decodedLimit = std::max<int64_t>(0, s.decoded_limit);
    r->anyOrder = s.any_order != 0;
    r->features = s.multicore ? FEATURE_MULTITHREADING : 0;
    r->threads = handleThreads(s);
    r->onEntry = s.on_entry;
    r->onEntryOpaque = s.on_entry_opaque;

    uint8_t header[kHeaderSize];
    /* The signature is judged on its 4 bytes before the rest is read. */
    int64_t got = readFull(r, header, 4);
    if (got == 4 && memcmp(header, "vlx#", 4) == 0) {
        const int64_t more = readFull(r, header + 4, 4);
        got = more < 0 ? -1 : 4 + more;
    }
    int32_t result = got < 0 ? VLX_ERR_READ : parseHeader(header, size_t(got), &r->blockCount);
    r->workers = s.parallel_blocks && s.multicore ? blockWorkers(r->blockCount, r->threads) : 1;
    r->tasks = budgetUsesTasks(r->features, r->threads, r->blockCount);
    r->running = r->workers;
    r->inlineRead = r->workers == 1;
    if (r->inlineRead) {
        r->stashAnchored = true;
        vlx_stash_anchor(r->budget.share.stash, true);
    }
    /* Its workers are threads of their own: the caller's settings stay. */
    budgetInit(&r->budget, r->threads, r->workers);
    for (int i = 0; result == CODEC_OK && !r->inlineRead && i < r->workers; ++i) {
        try {
            r->pool.emplace_back([r, i] {
                work(r, i);
                if (!r->tasks) return;
                const BudgetBinding bound(&r->budget);
                vlx_task_worker_done(&r->running);
                vlx_serve_tasks(&r->running);
            });
        } catch (...) {
            if (i == 0) result = CODEC_ERR_MEMORY;
            /* The workers that could not start count themselves off. */
            const BudgetBinding bound(&r->budget);
            for (int k = i; r->tasks && k < r->workers; ++k) vlx_task_worker_done(&r->running);
            r->workers = i;
        }
    }
    for (int k = r->workers; result == CODEC_OK && r->tasks && k < r->threads; ++k) {
        try {
            r->pool.emplace_back([r] {
                const BudgetBinding bound(&r->budget);
                vlx_serve_tasks(&r->running);
            });
        } catch (...) {
            break; /* the workers run what no server takes */
        }
    }
    if (result != CODEC_OK) {
        vlx_reader_free(r);
        return result;
    }
    *out = r;
    return CODEC_OK;
}

/* Counts [offset, end) as handed to the caller: due moves past it and past
 * every range delivered before that it now joins. */
void deliver(vlx_reader *r, int64_t offset, int64_t end)
{
    if (offset != r->due) {
        r->delivered.emplace(offset, end);
        return;
    }
    r->due = end;
    for (auto joined = r->delivered.find(r->due); joined != r->delivered.end(); joined = r->delivered.find(r->due)) {
        r->due = joined->second;
        r->delivered.erase(joined);
    }
}

/* The next at most n restored bytes in order: points *span into the
 * current block and returns their count; 0 at the end, or the failure.
 * With some bytes delivered already (partial), a failure met is left for
 * the next call, and so is an end still to be proven. */
int64_t nextSpan(vlx_reader *r, const void **span, size_t n, bool partial)
{
    for (;;) {
        if (r->current && r->currentAt < r->current->entry.dataSize) {
            const size_t take = std::min<size_t>(n, size_t(r->current->entry.dataSize - r->currentAt));
            *span = r->current->data + r->currentAt;
            r->currentAt += int64_t(take);
            return int64_t(take);
        }
        std::unique_lock<std::mutex> hold(r->lock);
        if (r->current) {
            /* Under a bound, the buffer waits for the next block only
             * while the bound has room for it beside the blocks counted
             * (the kernel would clear a fresh one page by page again).
             * Once every entry is read no block needs it: it goes now,
             * outside the lock, while the last blocks still decode, rather
             * than with all the others when the reader is freed. */
            Block *const done = r->current;
            r->current = nullptr;
            if (r->sourceDone) {
                hold.unlock();
                release(done);
                hold.lock();
            } else if (r->decodedLimit > 0 && r->memoryBytes + r->spareBytes + done->capacity > r->decodedLimit) {
                release(done);
            }
            putSpare(r, done);
        }
        if (r->ended) return 0;
        const auto callerMayGoOn = [r] {
            return r->failure != CODEC_OK || takeable(r) != r->ready.end() ||
                   (r->sourceDone && r->inFlight.empty() && !r->reading);
        };
        if (r->inlineRead) {
            /* The worker's steps on this thread, whose settings (and the
             * share it works for) stay. */
            const BudgetBinding bound(&r->budget);
            const int teams = omp_get_max_threads();
            /* Block after block on this thread: its large work areas wait in
             * the handle's stash from one call to the next (anchored there
             * until the last entry is read). */
            if (r->tasks) budgetTaskWorker(true);
            else vlx_pool_keep_large(true);
            while (!callerMayGoOn() && workerMayGoOn(r)) workStep(r, hold, 0);
            if (r->tasks) vlx_use_tasks(0);
            else vlx_pool_keep_large(false);
            omp_set_num_threads(teams);
            if (r->stashAnchored && (r->sourceDone || r->failure != CODEC_OK)) {
                r->stashAnchored = false;
                vlx_stash_anchor(r->budget.share.stash, false);
            }
            if ((r->sourceDone || r->failure != CODEC_OK) && r->tasks && !r->inlineDone) {
                r->inlineDone = true;
                vlx_task_worker_done(&r->running);
            }
        } else {
            r->changed.wait(hold, callerMayGoOn);
        }
        if (r->failure != CODEC_OK) {
            if (partial) return 0;
            /* Every entry before the failed one has been read: once those in
             * flight are decoded, the earliest failure is known. */
            r->changed.wait(hold, [r] { return r->inFlight.empty() && !r->reading; });
            return r->failure;
        }
        const auto next = takeable(r);
        if (next != r->ready.end()) {
            r->current = next->second;
            r->currentAt = 0;
            r->ready.erase(next);
            const Entry &e = r->current->entry;
            const int64_t need = std::max(e.blockSize, e.dataSize);
            r->pendingBytes -= need;
            r->memoryBytes -= need;
            deliver(r, e.offset, e.offset + e.dataSize);
            r->changed.notify_all();
            continue;
        }
        /* The end: every entry the header counts, and none left over. */
        if (r->entriesRead < r->blockCount) fail(r, r->entriesRead, CODEC_ERR_TRUNCATED);
        else if (!r->ready.empty() || !r->delivered.empty()) fail(r, r->entriesRead, CODEC_ERR_CORRUPT);
        if (r->failure != CODEC_OK) return partial ? 0 : r->failure;
        r->ended = true;
        return 0;
    }
}

} // namespace

extern "C" {

int32_t vlx_reader_open(vlx_reader **reader, const vlx_settings *settings, vlx_read_fn read, void *opaque)
{
    if (!reader || !read) return CODEC_ERR_PARAMETER;
    return openReader(reader, settings, read, opaque, -1);
}

int32_t vlx_reader_open_fd(vlx_reader **reader, const vlx_settings *settings, int fd)
{
    if (!reader || fd < 0) return CODEC_ERR_PARAMETER;
    return openReader(reader, settings, fdRead, reinterpret_cast<void *>(intptr_t(fd)), -1);
}

int32_t vlx_reader_open_file(vlx_reader **reader, const vlx_settings *settings, const char *path)
{
    if (!reader || !path) return CODEC_ERR_PARAMETER;
    *reader = nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VLX_ERR_OPEN;
    return openReader(reader, settings, fdRead, reinterpret_cast<void *>(intptr_t(fd)), fd);
}

int64_t vlx_reader_next(vlx_reader *r, const void **bytes, size_t n)
{
    if (!r || !bytes) return CODEC_ERR_PARAMETER;
    *bytes = nullptr;
    return nextSpan(r, bytes, n == 0 ? SIZE_MAX : n, false);
}

int64_t vlx_reader_next_block(vlx_reader *r, const void **bytes, int64_t *offset)
{
    if (!r || !bytes || !offset) return CODEC_ERR_PARAMETER;
    *bytes = nullptr;
    const int64_t got = nextSpan(r, bytes, SIZE_MAX, false);
    /* The rest of the current block: its start is its offset, unless a
     * vlx_reader_next before has taken part of it. */
    *offset = got > 0 ? r->current->entry.offset + r->currentAt - got : 0;
    return got;
}

int64_t vlx_reader_read(vlx_reader *r, void *bytes, size_t n)
{
    if (!r || (n > 0 && !bytes)) return CODEC_ERR_PARAMETER;
    uint8_t *out = static_cast<uint8_t *>(bytes);
    size_t copied = 0;
    while (copied < n) {
        const void *span = nullptr;
        const int64_t got = nextSpan(r, &span, n - copied, copied > 0);
        if (got < 0) return copied > 0 ? int64_t(copied) : got;
        if (got == 0) break;
        memcpy(out + copied, span, size_t(got));
        copied += size_t(got);
    }
    return int64_t(copied);
}

int64_t vlx_reader_archive_bytes(const vlx_reader *r)
{
    if (!r) return CODEC_ERR_PARAMETER;
    vlx_reader *const m = const_cast<vlx_reader *>(r);
    std::lock_guard<std::mutex> hold(m->lock);
    return r->archiveBytes;
}

void vlx_reader_free(vlx_reader *r)
{
    if (!r) return;
    stopWorkers(r);
    for (Block *b : r->spare) {
        release(b);
        delete b;
    }
    for (auto &b : r->ready) {
        release(b.second);
        delete b.second;
    }
    for (Block *b : {r->current, r->next}) {
        if (!b) continue;
        release(b);
        delete b;
    }
    if (r->ownFd >= 0) close(r->ownFd);
    delete r;
}

} // extern "C"

const ThreadBudget *readerBudget(const vlx_reader *r) { return &r->budget; }
