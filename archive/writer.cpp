/*
 * writer.cpp - the archive writer (libvlx/vlx_archive.h): input pushed in
 * pieces of any size is cut into blocks exactly as the tool cuts a file,
 * the blocks are filtered and compressed on the writer's workers, and the
 * entries are written in input order, so the archive depends neither on the
 * pieces nor on the timing nor on the thread count.
 *
 * The pushing thread only copies bytes into the block being filled and,
 * with segmentation, runs the detector on each full block (as the tool's
 * reader does under its input lock); each worker owns the buffer of the
 * block it compresses, in place, with a copy of the block as read for the
 * stored fallback unless the caller can read the input again.  A worker
 * writes its entry when every earlier one is written; at most one block
 * per worker is in flight, and one more is being filled, so the memory is
 * that of the workers' blocks whatever the input's size.  The buffers and
 * the workers come at the first push, so that the hooks set before it
 * decide what they hold and how many there are.
 */
#include "archive/budget.h"
#include "archive/container.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace vlx_container;

namespace {

constexpr int kMaxSegments = 256;

struct Job {
    int64_t seq = 0, offset = 0;
    int32_t n = 0;
    uint8_t *buffer = nullptr; /* block_size + 24 bytes, page_alloc */
    uint8_t *original = nullptr; /* block_size bytes, malloc; none with a reread hook */
};

int writeAll(int fd, const void *bytes, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 1;
        p += w;
        n -= size_t(w);
    }
    return 0;
}

struct FdSink {
    int fd = -1;
    off_t start = 0;
};

int fdWrite(void *opaque, const void *bytes, size_t n) { return writeAll(static_cast<FdSink *>(opaque)->fd, bytes, n); }

int fdRewrite(void *opaque, const void *bytes, size_t n)
{
    const FdSink *sink = static_cast<FdSink *>(opaque);
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    off_t at = sink->start;
    while (n > 0) {
        const ssize_t w = pwrite(sink->fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 1;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return 0;
}

} // namespace

struct vlx_writer {
    vlx_settings settings{};
    vlx_write_fn write = nullptr;
    vlx_rewrite_fn rewrite = nullptr;
    void *opaque = nullptr;
    FdSink fdSink;
    FILE *held = nullptr; /* the archive so far, when its start cannot be rewritten */
    bool countKnown = false;
    int64_t declaredCount = 0; /* the header's count when countKnown */
    int32_t features = 0, compressFeatures = 0, hashBits = 0, minLength = 0;
    int threads = 1, workers = 1;
    int64_t blockCount = 0; /* INT64_MAX when not known */
    int64_t inputSize = -1;
    ThreadBudget budget;
    vlx_progress_fn progress = nullptr;
    void *progressOpaque = nullptr;
    vlx_pread_fn reread = nullptr;
    void *rereadOpaque = nullptr;
    int32_t maxBlocks = 0;
    bool started = false;

    /* The pushing thread's: the block being filled and the cutting state. */
    uint8_t *fill = nullptr, *fillOriginal = nullptr;
    int32_t filled = 0;
    int64_t position = 0; /* input offset of fill[0] */
    int32_t segmentSizes[kMaxSegments] = {};
    int32_t segmentCount = 0, segmentNext = 0;
    int32_t *table0 = nullptr, *table1 = nullptr;
    int64_t nextSeq = 0;
    bool finished = false;

    /* Under lock. */
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;
    std::vector<Job> spare; /* buffers of blocks written, or made ahead */
    int ahead = 0;           /* workers 0 .. ahead - 1 each make a buffer as they start */
    int preparing = 0;       /* of those buffers, the ones not made yet */
    int64_t outstanding = 0; /* jobs handed out and not yet written */
    int64_t writeSeq = 0;
    int64_t entries = 0, archiveBytes = 0;
    int32_t failure = CODEC_OK;
    bool stopping = false;
    std::vector<std::thread> pool;
};

namespace {

void fault(vlx_writer *w, int32_t code)
{
    if (w->failure == CODEC_OK) w->failure = code;
    w->changed.notify_all();
}

/* Under the lock: the archive bytes go to the held-back file or the sink. */
bool emit(vlx_writer *w, const void *bytes, size_t n)
{
    if (n == 0) return true;
    if (w->held) return fwrite(bytes, 1, n, w->held) == n;
    return w->write(w->opaque, bytes, n) == 0;
}

/* The tool's per-block work: reordering, direction, the codec, and the
 * stored fallback on the bytes as read.  Returns the block's size or a
 * result code; sets the descriptor's two filter bytes. */
int32_t compressJob(vlx_writer *w, Job &job, int32_t *recordSize, int32_t *direction)
{
    uint8_t *const buffer = job.buffer;
    const int32_t n = job.n;
    if (job.original) memcpy(job.original, buffer, size_t(n));
    *recordSize = 1;
    if (w->settings.reordering) {
        *recordSize = int8_t(vlx_guess_record_size(buffer, n));
        if (*recordSize < 0) return *recordSize;
        if (*recordSize > 1) {
            const int32_t r = vlx_reorder_forward(buffer, n, *recordSize, w->features);
            if (r != 0) return r;
        }
    }
    *direction = w->settings.contexts;
    if (*direction == CONTEXTS_AUTODETECT) {
        *direction = int8_t(vlx_guess_context_direction(buffer, n));
        if (*direction < 0) return *direction;
    }
    if (*direction == CONTEXTS_PRECEDING) vlx_reverse_block(buffer, n, w->features);
    int32_t size = vlx_compress(buffer, buffer, n, w->hashBits, w->minLength, w->settings.sorter, w->compressFeatures);
    if (size == CODEC_ERR_INCOMPRESSIBLE) {
        /* The buffer was transformed in place: the bytes as read again. */
        if (job.original) memcpy(buffer, job.original, size_t(n));
        else if (w->reread(w->rereadOpaque, buffer, size_t(n), job.offset) != n) return VLX_ERR_INTERNAL;
        size = vlx_store_block(buffer, buffer, n);
        *recordSize = *direction = 1;
    }
    return size;
}

void freeJob(const Job &job)
{
    page_free(job.buffer);
    free(job.original);
}

bool newBuffer(vlx_writer *w, uint8_t **buffer, uint8_t **original);

/* Writes a byte of every page of a buffer, so that a read into it only
 * copies: a read that faults the pages in itself took twice as long. */
void faultIn(uint8_t *buffer, size_t bytes)
{
    for (size_t at = 0; at < bytes; at += 4096) buffer[at] = 0;
}

/* With several workers on an input of known size, the workers each make a
 * block's buffer as they start, and fault its pages in, side by side; a
 * buffer goes to the spares once faulted in, and the pushing thread fills
 * the first one there.  So the reads only copy (faulted in by the pushing
 * thread, the pages of every block would be one more step that runs
 * alone), and the first block waits for one buffer only.  Not for a stream, whose blocks may be far shorter than
 * the buffers.  A buffer that cannot be made is left to takeBuffer, which
 * then fails as it would. */
void makeAhead(vlx_writer *w)
{
    Job job;
    const bool made = newBuffer(w, &job.buffer, &job.original);
    if (made) faultIn(job.buffer, size_t(w->settings.block_size));
    std::lock_guard<std::mutex> hold(w->lock);
    --w->preparing;
    if (made) w->spare.push_back(job);
    w->changed.notify_all();
}

/* A worker takes its share of the budget for the block it compresses and
 * gives it back before it waits for its turn to write, so the threads of a
 * block that waits (or of a worker with no block left) go to the blocks
 * still running. */
void work(vlx_writer *w, int index)
{
    const BudgetBinding bound(&w->budget);
    if (index < w->ahead) makeAhead(w);
    const double full = double(w->settings.block_size);
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->changed.wait(hold, [w] { return w->stopping || !w->jobs.empty(); });
        if (w->jobs.empty()) break;
        Job job = w->jobs.front();
        w->jobs.pop_front();
        const bool skip = w->failure != CODEC_OK;
        if (w->progress && !skip) w->progress(w->progressOpaque, job.offset, index);
        hold.unlock();

        int32_t recordSize = 1, direction = 1, size = 0;
        if (!skip) {
            /* In full blocks; a stream's end is not known ahead. */
            const double left = w->inputSize < 0 ? double(INT64_MAX) : double(w->inputSize - job.offset) / full;
            const int share = budgetTake(&w->budget, left, double(job.n) / full);
            size = compressJob(w, job, &recordSize, &direction);
            /* What the worker's regions keep for the next block counts only
             * while this one is in flight. */
            if (w->workers > 1) vlx_release_work_areas();
            budgetGive(&w->budget, share);
        }

        budgetWait(&w->budget);
        hold.lock();
        w->changed.wait(hold, [w, &job] { return w->writeSeq == job.seq; });
        if (!skip && size < 0) {
            fault(w, size == CODEC_ERR_MEMORY ? size : VLX_ERR_INTERNAL);
        } else if (!skip && w->failure == CODEC_OK) {
            uint8_t descriptor[kDescriptorSize];
            storeDescriptor(descriptor, job.offset, recordSize, direction);
            if (!emit(w, descriptor, kDescriptorSize) || !emit(w, job.buffer, size_t(size))) {
                fault(w, VLX_ERR_WRITE);
            } else {
                ++w->entries;
                w->archiveBytes += kDescriptorSize + size;
            }
        }
        ++w->writeSeq;
        --w->outstanding;
        /* Once the last block is handed out no block needs the buffer: it
         * goes now, beside the blocks still running, not after them all. */
        const bool last = w->stopping;
        if (!last) w->spare.push_back(job);
        w->changed.notify_all();
        hold.unlock();
        if (last) freeJob(job);
        budgetResume(&w->budget);
        hold.lock();
    }
    hold.unlock();
    budgetLeave(&w->budget);
}

/* A buffer for the next block: a spare one (waiting for those being made
 * ahead), or a new one while fewer than workers + 1 exist, faulted in as
 * those are when a block will fill it. */
bool takeBuffer(vlx_writer *w, uint8_t **buffer, uint8_t **original)
{
    {
        std::unique_lock<std::mutex> hold(w->lock);
        w->changed.wait(hold, [w] { return !w->spare.empty() || w->preparing == 0; });
        if (!w->spare.empty()) {
            *buffer = w->spare.back().buffer;
            *original = w->spare.back().original;
            w->spare.pop_back();
            return true;
        }
    }
    if (!newBuffer(w, buffer, original)) return false;
    /* Not past the input's end, where no block will fill it. */
    if (w->ahead > 0 && w->position < w->inputSize) faultIn(*buffer, size_t(w->settings.block_size));
    return true;
}

bool newBuffer(vlx_writer *w, uint8_t **buffer, uint8_t **original)
{
    const size_t blockSize = size_t(w->settings.block_size);
    *buffer = static_cast<uint8_t *>(page_alloc(blockSize + BLOCK_HEADER_SIZE));
    *original = w->reread ? nullptr : static_cast<uint8_t *>(malloc(blockSize));
    if (*buffer && (*original || w->reread)) return true;
    page_free(*buffer);
    free(*original);
    *buffer = *original = nullptr;
    return false;
}

/* Hands the first n bytes of the block being filled to the workers, after
 * at most `workers` earlier blocks are still in flight; the rest of the
 * filled bytes (handed back by segmentation) start the next block, so they
 * are copied out first, and otherwise the block goes out before a buffer
 * is taken for the next one (at the start, one still being faulted in). */
int32_t submit(vlx_writer *w, int32_t n)
{
    uint8_t *buffer = nullptr, *original = nullptr;
    const int32_t rest = w->filled - n;
    {
        std::unique_lock<std::mutex> hold(w->lock);
        w->changed.wait(hold, [w] { return w->outstanding < w->workers || w->failure != CODEC_OK; });
        if (w->failure != CODEC_OK) return w->failure;
    }
    const auto nextBuffer = [w, &buffer, &original] {
        if (takeBuffer(w, &buffer, &original)) return int32_t(CODEC_OK);
        std::lock_guard<std::mutex> hold(w->lock);
        fault(w, CODEC_ERR_MEMORY);
        return w->failure;
    };
    if (rest > 0) {
        const int32_t r = nextBuffer();
        if (r != CODEC_OK) return r;
        memcpy(buffer, w->fill + n, size_t(rest));
    }
    Job job;
    job.seq = w->nextSeq++;
    job.offset = w->position;
    job.n = n;
    job.buffer = w->fill;
    job.original = w->fillOriginal;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        ++w->outstanding;
        w->jobs.push_back(job);
        w->changed.notify_all();
    }
    w->fill = w->fillOriginal = nullptr;
    w->filled = rest;
    w->position += n;
    if (rest == 0) {
        const int32_t r = nextBuffer();
        if (r != CODEC_OK) return r;
    }
    w->fill = buffer;
    w->fillOriginal = original;
    return CODEC_OK;
}

/* The bytes the next block takes, as the tool reads them: a whole block,
 * or with segmentation the next of several segments found. */
int32_t readSize(const vlx_writer *w)
{
    if (w->settings.segmentation && w->segmentCount - w->segmentNext > 1) return w->segmentSizes[w->segmentNext];
    return w->settings.block_size;
}

/* Cuts one block of n filled bytes (n = readSize, or fewer at the end). */
int32_t cut(vlx_writer *w, int32_t n)
{
    if (w->settings.segmentation) {
        const int32_t pending = w->segmentCount - w->segmentNext;
        if (pending == 0 || (pending == 1 && n != w->segmentSizes[w->segmentNext])) {
            if (n < VLX_SEGMENT_MIN_SIZE) {
                w->segmentCount = 1;
                w->segmentSizes[0] = n;
            } else {
                if (!w->table0) {
                    w->table0 = static_cast<int32_t *>(page_alloc(VLX_SEGMENT_TABLE_BYTES));
                    w->table1 = static_cast<int32_t *>(page_alloc(VLX_SEGMENT_TABLE_BYTES));
                    if (!w->table0 || !w->table1) return CODEC_ERR_MEMORY;
                }
                /* The detector's two threads, on the pushing thread. */
                const int teams = omp_get_max_threads();
                omp_set_num_threads(2);
                w->segmentCount = vlx_find_segments(w->table0, w->table1, w->fill, n, w->segmentSizes, kMaxSegments,
                                                    w->features);
                omp_set_num_threads(teams);
                if (w->segmentCount < 1) return VLX_ERR_INTERNAL;
            }
            w->segmentNext = 0;
        }
        const int32_t length = w->segmentSizes[w->segmentNext++];
        if (length < n) n = length;
    }
    return submit(w, n);
}

int32_t validate(const vlx_settings &s)
{
    if (s.block_size < 1 || s.block_size > kMaxBlockSize) return CODEC_ERR_PARAMETER;
    if (s.sorter < SORTER_ST3 || s.sorter > SORTER_BWT) return CODEC_ERR_PARAMETER;
    if (s.contexts < CONTEXTS_FOLLOWING || s.contexts > CONTEXTS_AUTODETECT) return CODEC_ERR_PARAMETER;
    if (s.lzp && (s.lzp_hash_bits < VLX_LZP_HASH_BITS_LOW || s.lzp_hash_bits > VLX_LZP_HASH_BITS_HIGH ||
                  s.lzp_min_length < VLX_LZP_MIN_LENGTH_LOW || s.lzp_min_length > VLX_LZP_MIN_LENGTH_HIGH))
        return CODEC_ERR_PARAMETER;
    if (s.threads < 0) return CODEC_ERR_PARAMETER;
    return CODEC_OK;
}

void stopWorkers(vlx_writer *w)
{
    std::vector<Job> idle;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->stopping = true;
        w->changed.notify_all();
        idle.swap(w->spare);
    }
    /* No block is handed out any more: the buffers no block holds go while
     * the last blocks run, and each of those goes once written. */
    for (const Job &job : idle) freeJob(job);
    for (std::thread &t : w->pool) t.join();
    /* Only this writer's regions borrow what it lent, and they have ended. */
    if (!w->pool.empty()) budgetFinish(&w->budget);
    w->pool.clear();
}

int32_t openWriter(vlx_writer **out, const vlx_settings *settings, int64_t input_size, vlx_write_fn write,
                   vlx_rewrite_fn rewrite, void *opaque, const FdSink *fd)
{
    if (!out || !write) return CODEC_ERR_PARAMETER;
    *out = nullptr;
    vlx_settings s;
    vlx_settings_init(&s);
    if (settings) s = *settings;
    const int32_t valid = validate(s);
    if (valid != CODEC_OK) return valid;

    vlx_writer *w = new (std::nothrow) vlx_writer;
    if (!w) return CODEC_ERR_MEMORY;
    w->settings = s;
    w->write = write;
    w->rewrite = rewrite;
    w->opaque = opaque;
    if (fd) {
        w->fdSink = *fd;
        w->opaque = &w->fdSink;
    }
    w->hashBits = s.lzp ? s.lzp_hash_bits : 0;
    w->minLength = s.lzp ? s.lzp_min_length : 0;
    w->features = s.multicore ? FEATURE_MULTITHREADING : 0;
    w->compressFeatures = w->features | (s.fast_mode ? FEATURE_FASTMODE : 0);
    w->threads = handleThreads(s);
    /* A known size gives the block count, and with it the workers; the
     * header's count is then known too, unless segmentation cuts further. */
    const int32_t blockSize = input_size < 0 ? s.block_size : int32_t(std::min<int64_t>(s.block_size, input_size));
    const int64_t blockCount =
        input_size < 0 ? INT64_MAX : blockSize > 0 ? (input_size + blockSize - 1) / blockSize : 0;
    w->countKnown = input_size >= 0 && !s.segmentation && blockCount <= INT32_MAX;
    w->declaredCount = w->countKnown ? blockCount : 0;
    w->blockCount = blockCount;
    w->inputSize = input_size;

    uint8_t header[kHeaderSize];
    storeHeader(header, w->countKnown ? int32_t(blockCount) : 0);
    int32_t result = CODEC_OK;
    if (!w->countKnown && !rewrite && !(w->held = tmpfile())) result = VLX_ERR_WRITE;
    if (result == CODEC_OK && !emit(w, header, kHeaderSize)) result = VLX_ERR_WRITE;
    w->archiveBytes = kHeaderSize;
    if (result != CODEC_OK) {
        vlx_writer_free(w);
        return result;
    }
    *out = w;
    return CODEC_OK;
}

/* At the first push: the workers, as many as the blocks, the threads and
 * max_blocks allow, and the first block's buffer. */
int32_t start(vlx_writer *w)
{
    if (w->started) return CODEC_OK;
    w->started = true;
    /* A bound on the blocks bounds the threads that the workers are cut
     * from, as the tool's drivers count them. */
    const int threads = w->maxBlocks > 0 ? std::min(w->threads, w->maxBlocks) : w->threads;
    w->workers = w->settings.parallel_blocks && w->settings.multicore
                     ? blockWorkers(std::min<int64_t>(w->blockCount, int64_t(threads) * 1024), threads)
                     : 1;
    budgetInit(&w->budget, w->threads, w->workers);
    int32_t result = CODEC_OK;
    if (w->workers > 1 && w->inputSize >= 0)
        w->ahead = w->preparing = int(std::min<int64_t>(w->workers, w->blockCount));
    for (int i = 0; result == CODEC_OK && i < w->workers; ++i) {
        try {
            w->pool.emplace_back(work, w, i);
        } catch (...) {
            if (i == 0) result = CODEC_ERR_MEMORY;
            w->workers = i;
            /* The budget counts only the workers there are; none of them
             * has touched it, since no block is handed out yet.  Nor do
             * the missing ones make buffers ahead. */
            budgetInit(&w->budget, w->threads, w->workers);
            std::lock_guard<std::mutex> hold(w->lock);
            w->preparing -= std::max(0, w->ahead - i);
            w->changed.notify_all();
        }
    }
    if (result == CODEC_OK && !takeBuffer(w, &w->fill, &w->fillOriginal)) result = CODEC_ERR_MEMORY;
    if (result != CODEC_OK) {
        std::lock_guard<std::mutex> hold(w->lock);
        fault(w, result);
    }
    return result;
}

} // namespace

extern "C" {

int32_t vlx_writer_set_progress(vlx_writer *w, vlx_progress_fn progress, void *opaque)
{
    if (!w || w->started || w->finished) return CODEC_ERR_PARAMETER;
    w->progress = progress;
    w->progressOpaque = opaque;
    return CODEC_OK;
}

int32_t vlx_writer_set_reread(vlx_writer *w, vlx_pread_fn reread, void *opaque)
{
    if (!w || w->started || w->finished) return CODEC_ERR_PARAMETER;
    w->reread = reread;
    w->rereadOpaque = opaque;
    return CODEC_OK;
}

int32_t vlx_writer_set_max_blocks(vlx_writer *w, int32_t blocks)
{
    if (!w || w->started || w->finished || blocks < 0) return CODEC_ERR_PARAMETER;
    w->maxBlocks = blocks;
    return CODEC_OK;
}

int32_t vlx_writer_workers(const vlx_writer *w) { return w && w->started ? w->workers : 0; }

int32_t vlx_writer_open(vlx_writer **out, const vlx_settings *settings, int64_t input_size, vlx_write_fn write,
                        vlx_rewrite_fn rewrite, void *opaque)
{
    return openWriter(out, settings, input_size, write, rewrite, opaque, nullptr);
}

int32_t vlx_writer_open_fd(vlx_writer **out, const vlx_settings *settings, int64_t input_size, int fd)
{
    if (!out || fd < 0) return CODEC_ERR_PARAMETER;
    FdSink sink;
    sink.fd = fd;
    sink.start = lseek(fd, 0, SEEK_CUR);
    return openWriter(out, settings, input_size, fdWrite, sink.start >= 0 ? fdRewrite : nullptr, nullptr, &sink);
}

int32_t vlx_writer_push(vlx_writer *w, const void *bytes, size_t n)
{
    if (!w || (n > 0 && !bytes) || w->finished) return CODEC_ERR_PARAMETER;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        void *room = nullptr;
        size_t size = 0;
        int32_t r = vlx_writer_space(w, &room, &size);
        if (r != CODEC_OK) return r;
        const size_t take = std::min(n, size);
        memcpy(room, p, take);
        if ((r = vlx_writer_commit(w, take)) != CODEC_OK) return r;
        p += take;
        n -= take;
    }
    std::lock_guard<std::mutex> hold(w->lock);
    return w->failure;
}

int32_t vlx_writer_space(vlx_writer *w, void **bytes, size_t *n)
{
    if (!w || !bytes || !n || w->finished) return CODEC_ERR_PARAMETER;
    *bytes = nullptr;
    *n = 0;
    const int32_t started = start(w);
    if (started != CODEC_OK) return started;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(w->lock);
            if (w->failure != CODEC_OK) return w->failure;
        }
        /* Bytes handed back by segmentation may already fill the next read. */
        const int32_t want = readSize(w);
        if (w->filled < want) {
            *bytes = w->fill + w->filled;
            *n = size_t(want - w->filled);
            return CODEC_OK;
        }
        const int32_t r = cut(w, want);
        if (r != CODEC_OK) return r;
    }
}

int32_t vlx_writer_commit(vlx_writer *w, size_t n)
{
    if (!w || w->finished || !w->started || n > size_t(readSize(w) - w->filled)) return CODEC_ERR_PARAMETER;
    w->filled += int32_t(n);
    if (w->filled == readSize(w)) {
        const int32_t r = cut(w, w->filled);
        if (r != CODEC_OK) return r;
    }
    std::lock_guard<std::mutex> hold(w->lock);
    return w->failure;
}

int32_t vlx_writer_finish(vlx_writer *w)
{
    if (!w || w->finished) return CODEC_ERR_PARAMETER;
    int32_t result = start(w);
    w->finished = true;
    /* At the end a read takes what is left: a short block, or a segment. */
    while (result == CODEC_OK && w->filled > 0) result = cut(w, std::min(w->filled, readSize(w)));
    /* No block is read any more. */
    page_free(w->fill);
    free(w->fillOriginal);
    w->fill = w->fillOriginal = nullptr;
    stopWorkers(w);
    std::lock_guard<std::mutex> hold(w->lock);
    if (w->failure != CODEC_OK) return w->failure;
    uint8_t header[kHeaderSize];
    storeHeader(header, int32_t(w->entries));
    if (w->held) {
        bool ok = fflush(w->held) == 0 && fseek(w->held, 0, SEEK_SET) == 0 &&
                  fwrite(header, 1, kHeaderSize, w->held) == size_t(kHeaderSize) && fflush(w->held) == 0 &&
                  fseek(w->held, 0, SEEK_SET) == 0;
        static const size_t kCopy = 1 << 20;
        std::vector<uint8_t> copy(ok ? kCopy : 0);
        while (ok) {
            const size_t got = fread(copy.data(), 1, kCopy, w->held);
            if (got == 0) {
                ok = !ferror(w->held);
                break;
            }
            ok = w->write(w->opaque, copy.data(), got) == 0;
        }
        fclose(w->held);
        w->held = nullptr;
        if (!ok) fault(w, VLX_ERR_WRITE);
    } else if (!w->countKnown || w->entries != w->declaredCount) {
        /* A known size that the pushes did not match still gets its count
         * right where the start can be rewritten. */
        if (!w->rewrite) fault(w, CODEC_ERR_PARAMETER);
        else if (w->rewrite(w->opaque, header, kHeaderSize) != 0) fault(w, VLX_ERR_WRITE);
    }
    return w->failure;
}

void vlx_writer_counts(const vlx_writer *w, int64_t *input_bytes, int64_t *archive_bytes)
{
    if (!w) return;
    vlx_writer *const m = const_cast<vlx_writer *>(w);
    std::lock_guard<std::mutex> hold(m->lock);
    if (input_bytes) *input_bytes = w->position + w->filled;
    if (archive_bytes) *archive_bytes = w->archiveBytes;
}

void vlx_writer_free(vlx_writer *w)
{
    if (!w) return;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        fault(w, VLX_ERR_INTERNAL); /* pending jobs are skipped */
    }
    stopWorkers(w);
    for (const Job &job : w->spare) freeJob(job);
    for (const Job &job : w->jobs) freeJob(job);
    page_free(w->fill);
    free(w->fillOriginal);
    page_free(w->table0);
    page_free(w->table1);
    if (w->held) fclose(w->held);
    delete w;
}

} // extern "C"

const ThreadBudget *writerBudget(const vlx_writer *w) { return &w->budget; }
