/*
 * restore.cpp - the failures of a restore, opening an archive, and the
 * search mode's restore of many archives side by side (see restore.h).
 *
 * Each archive is restored by the archive reader, on a restoring thread of
 * its own, into its slot; the restore's lock covers only the bookkeeping:
 * which archive a thread takes next, the slots, the memory their data holds,
 * and the hand-over to the caller.
 */
#include "vlx/restore.h"

#include "archive/budget.h"

#include "libvlx/vlx.h"
#include "libvlx/vlx_archive.h"
#include "search/scan.h"
#include "vlx/memory.h"
#include "vlx/tool.h"

#include <omp.h>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

ToolFailure failure(int exitCode, const char *format) { return ToolFailure{exitCode, format, false, 0}; }

} // namespace

ToolFailure inputFailure(FileStatus status)
{
    ToolFailure f = failure(1, status == FILE_IO_ERROR ? "IO error on file: %s!\n" : "Can't open input file: %s!\n");
    f.error = errno;
    return f;
}

ToolFailure readFailure()
{
    ToolFailure f = failure(1, "\nIO error on file: %s!\n");
    f.error = errno;
    return f;
}

ToolFailure headerFailure(ArchiveStatus status)
{
    if (status == ARCHIVE_BAD_SIGNATURE) return failure(2, "This is not vlx archive or invalid compression method!\n");
    if (status == ARCHIVE_CORRUPT) return failure(2, "The compressed data is corrupted!\n");
    return failure(1, "This is not vlx archive!\n");
}

ToolFailure entryFailure(ArchiveStatus status)
{
    switch (status) {
    case ARCHIVE_INVALID: return failure(2, "\nThis is not vlx archive or invalid compression method!\n");
    case ARCHIVE_CORRUPT: return failure(2, "\nThe compressed data is corrupted!\n");
    case ARCHIVE_NO_MEMORY: return failure(2, "\nNot enough memory!\n");
    default: return failure(1, "\nUnexpected end of file: %s!\n");
    }
}

ToolFailure codecFailureOf(int32_t result, bool decoding)
{
    if (result == CODEC_ERR_MEMORY) return failure(2, "\nNot enough memory!\n");
    if (decoding && result == CODEC_ERR_CORRUPT) return failure(2, "\nThe compressed data is corrupted!\n");
    return failure(2, "\nInternal program error, please contact the author!\n");
}

ToolFailure coverageFailure(ArchiveStatus status)
{
    if (status == ARCHIVE_TRUNCATED) return failure(1, "\nUnexpected end of file: %s!\n");
    return failure(2, "\nThe compressed data is corrupted!\n");
}

ToolFailure limitFailure()
{
    static_assert(MaxSizeOfDecodedBuffer == 402653185, "the message names the limit");
    return ToolFailure{1, "QUILLFEN: Decoded file exceeds 402653185 bytes.\n", true, 0};
}

ToolFailure readerFailure(int32_t code, int error, bool opening)
{
    ToolFailure f;
    switch (code) {
    case VLX_ERR_READ:
        f = opening ? failure(1, "IO error on file: %s!\n") : readFailure();
        f.error = error;
        return f;
    case VLX_ERR_OPEN: f = inputFailure(FILE_CANNOT_OPEN); return f;
    /* The tool bounds the decoded data by its memory figure. */
    case VLX_ERR_TOO_LARGE: return failure(2, "\nNot enough memory!\n");
    default: {
        const char *const format = vlx_result_message(code);
        if (!format) return failure(2, "\nInternal program error, please contact the author!\n");
        return failure(int(vlx_result_exit_code(code)), format);
    }
    }
}

void reportFailure(const ToolFailure &failure, const char *name)
{
    discardOutput();
    fflush(stdout); /* what the console shows comes before the message */
    fprintf(failure.onStdout ? stdout : stderr, failure.format, name);
    printSystemReason(failure.error);
    endProcess(failure.exitCode);
}

ToolFailure openArchive(const char *name, InputFile *input, int32_t *blockCount)
{
    const FileStatus opened = openInput(name, input);
    if (opened != FILE_OK) return inputFailure(opened);
    const ArchiveStatus header = readArchiveHeader(input->file, blockCount);
    return header == ARCHIVE_OK ? ToolFailure() : headerFailure(header);
}

namespace {

/* Pieces: 8 MiB of the buffer each, the first 4 KiB of it room for the
 * scanner's carry.  Large enough that a team's start is nothing beside the
 * scan of one, small enough that the first blocks of an archive are
 * searched while the next ones decode. */
constexpr size_t kPieceStride = size_t(8) << 20;
/* The most pieces the archive being searched holds: its reader decodes
 * ahead of them anyway. */
constexpr int kHeadPieces = 4;

/* An archive whose entries, walked without decoding, hold more data than
 * the buffer: no entry of it is bounded by the buffer's size.  Any other
 * archive is, and one that the walk finds damaged meets the damage or that
 * limit in the order of its entries. */
bool largerThanTheBuffer(const InputFile &input)
{
    if (!input.seekable) return false;
    vlx_archive *walked = nullptr;
    if (vlx_archive_open_fd(&walked, nullptr, fileno(input.file)) != CODEC_OK) return false;
    const bool large = uint64_t(vlx_archive_data_size(walked)) > MaxSizeOfDecodedBuffer;
    vlx_archive_free(walked);
    return large;
}

/* One archive's restore: its file, and the failures its reader's entry hook
 * finds. */
struct ArchiveJob {
    ArchiveRestore *restore = nullptr;
    ListedArchive *archive = nullptr;
    InputFile input;
    bool large = false;    /* larger than the buffer (walked) */
    int error = 0;         /* errno of the read that failed */
    bool pastLimit = false; /* the hook refused an entry for the buffer's size */
    int64_t declared = 0;  /* data sizes of the entries admitted */
};

int64_t readArchiveBytes(void *opaque, void *bytes, size_t n)
{
    ArchiveJob *const job = static_cast<ArchiveJob *>(opaque);
    const size_t got = readInput(&job->input, static_cast<uint8_t *>(bytes), n);
    if (job->input.failed) {
        job->error = errno;
        return -1;
    }
    return int64_t(got);
}

/* Before an entry's payload is read: an archive that fits the buffer keeps
 * each entry and their sum within it, before anything is decoded; and the
 * block must fit in memory beside the pieces of the buffer that have been
 * written (pages written are memory like any other). */
int32_t admitEntry(void *opaque, int64_t, int64_t offset, int32_t blockSize, int32_t dataSize, int32_t)
{
    if (blockSize == 0) return CODEC_OK;
    ArchiveJob *const job = static_cast<ArchiveJob *>(opaque);
    job->declared += dataSize;
    if (!job->large && (uint64_t(offset) + uint64_t(dataSize) > MaxSizeOfDecodedBuffer ||
                        uint64_t(job->declared) > MaxSizeOfDecodedBuffer)) {
        job->pastLimit = true;
        return VLX_ERR_TOO_LARGE;
    }
    ArchiveRestore *const restore = job->restore;
    std::lock_guard<std::mutex> hold(restore->lock);
    const int64_t written = int64_t(restore->mostInUse) * int64_t(kPieceStride);
    const int64_t room = std::max<int64_t>(0, memoryRoom() - written);
    return room >= restoreMemory(std::max(blockSize, dataSize)) ? CODEC_OK : CODEC_ERR_MEMORY;
}

/* Under the lock: an archive after one that failed is given up. */
bool givenUp(const ArchiveRestore *restore, const ListedArchive *archive)
{
    return restore->stopAt < archive->index;
}

/* A free piece for the archive, waiting for one: the archive being searched
 * may hold headPieces, the others leave that many free for it, so the
 * caller always gets on.  Null once the archive is given up. */
uint8_t *takePiece(ArchiveRestore *restore, ListedArchive *archive)
{
    std::unique_lock<std::mutex> hold(restore->lock);
    const auto mayTake = [restore, archive] {
        if (givenUp(restore, archive) || restore->freePieces.empty()) return givenUp(restore, archive);
        return archive->index == restore->head ? archive->held < restore->headPieces
                                               : int(restore->freePieces.size()) > restore->headPieces;
    };
    archive->waiting = true;
    restore->changed.wait(hold, mayTake);
    archive->waiting = false;
    if (givenUp(restore, archive)) return nullptr;
    uint8_t *const piece = restore->freePieces.back();
    restore->freePieces.pop_back();
    ++archive->held;
    restore->mostInUse = std::max(restore->mostInUse, ++restore->inUse);
    return piece;
}

/* Under the lock. */
void givePiece(ArchiveRestore *restore, ListedArchive *archive, uint8_t *data)
{
    restore->freePieces.push_back(data - kScanCarry);
    --archive->held;
    --restore->inUse;
    restore->changed.notify_all();
}

/* The archive's last piece and its end, handed over together, so that the
 * caller knows the last piece as such. */
ToolFailure finishArchive(ArchiveRestore *restore, ListedArchive *archive, const ToolFailure &failed,
                          const DecodedPiece &piece)
{
    std::lock_guard<std::mutex> hold(restore->lock);
    if (piece.data) {
        if (failed.exitCode == 0 && piece.size > 0) archive->ready.push_back(piece);
        else givePiece(restore, archive, piece.data);
    }
    if (failed.exitCode != 0 && !givenUp(restore, archive)) {
        archive->failure = failed;
        /* No archive after it is opened. */
        restore->stopAt = std::min(restore->stopAt, archive->index);
    }
    archive->done = true;
    restore->changed.notify_all();
    return failed;
}

/* Restores the archive into pieces through the reader, and hands it over. */
ToolFailure restoreArchive(ArchiveRestore *restore, ListedArchive *archive)
{
    ArchiveJob job;
    job.restore = restore;
    job.archive = archive;
    const FileStatus opened = openInput(archive->name.c_str(), &job.input);
    if (opened != FILE_OK) return finishArchive(restore, archive, inputFailure(opened), DecodedPiece());
    job.large = largerThanTheBuffer(job.input);
    vlx_settings reading;
    vlx_settings_init(&reading);
    reading.threads = restore->readerThreads;
    reading.parallel_blocks = restore->parallel ? 1 : 0;
    reading.multicore = restore->features ? 1 : 0;
    /* Blocks in flight: as for d and D, and at most the buffer's size. */
    const int64_t limit = std::min<int64_t>(int64_t(MaxSizeOfDecodedBuffer), memoryRoom() / 13 * 10 / restore->workers);
    reading.decoded_limit = std::max<int64_t>(1, limit);
    reading.on_entry = admitEntry;
    reading.on_entry_opaque = &job;
    vlx_reader *reader = nullptr;
    const int32_t status = vlx_reader_open(&reader, &reading, readArchiveBytes, &job);
    ToolFailure failed;
    DecodedPiece piece;
    if (status != CODEC_OK) {
        failed = readerFailure(status, job.error, true);
    } else {
        for (bool stop = false; !stop;) {
            const void *bytes = nullptr;
            int64_t got = vlx_reader_next(reader, &bytes, 0);
            /* A piece that ended with a block goes to the caller once the
             * next block is there, or the end: an archive's last piece
             * comes as its last, which is searched as a whole buffer. */
            if (piece.data && piece.size > 0 && got > 0) {
                std::lock_guard<std::mutex> hold(restore->lock);
                if (archive->index == restore->head) {
                    archive->ready.push_back(piece);
                    piece = DecodedPiece();
                    restore->changed.notify_all();
                }
            }
            if (got == 0) break;
            if (got < 0) {
                if (job.pastLimit || (got == VLX_ERR_TOO_LARGE && job.large && limit == int64_t(MaxSizeOfDecodedBuffer)))
                    failed = limitFailure();
                else
                    failed = readerFailure(int32_t(got), job.error, false);
                break;
            }
            const uint8_t *from = static_cast<const uint8_t *>(bytes);
            while (got > 0) {
                if (!piece.data) {
                    uint8_t *const taken = takePiece(restore, archive);
                    if (!taken) {
                        stop = true;
                        break;
                    }
                    piece.data = taken + kScanCarry;
                    piece.size = 0;
                }
                const size_t n = std::min(size_t(got), restore->pieceBytes - piece.size);
                memcpy(piece.data + piece.size, from, n);
                piece.size += n;
                from += n;
                got -= int64_t(n);
                /* A full piece goes to the caller. */
                if (piece.size < restore->pieceBytes) continue;
                std::lock_guard<std::mutex> hold(restore->lock);
                {
                    archive->ready.push_back(piece);
                    piece = DecodedPiece();
                    restore->changed.notify_all();
                }
            }
        }
        vlx_reader_free(reader);
    }
    closeInput(&job.input);
    return finishArchive(restore, archive, failed, piece);
}

/* Under the lock: the next archive of the list, waiting while as many as
 * there are workers are in flight from the caller's on (restored further
 * ahead, they would only take the cores the search needs); null when none
 * is left. */
ListedArchive *claimArchive(ArchiveRestore *restore, std::unique_lock<std::mutex> &hold)
{
    const auto left = [restore] { return restore->reading < std::min(restore->archives.size(), restore->stopAt); };
    restore->changed.wait(hold, [restore, &left] {
        return !left() || restore->reading < restore->head + size_t(restore->workers);
    });
    if (!left()) return nullptr;
    return &restore->archives[restore->reading++];
}

/* One restoring thread: archive after archive. */
void work(ArchiveRestore *restore)
{
    std::unique_lock<std::mutex> hold(restore->lock);
    while (ListedArchive *const archive = claimArchive(restore, hold)) {
        hold.unlock();
        restoreArchive(restore, archive);
        hold.lock();
    }
}

} // namespace

void restoreStart(ArchiveRestore *restore, const std::vector<std::string> &names, uint8_t *buffer, int threads,
                  bool parallel, int32_t features)
{
    threads = std::max(1, threads);
    restore->archives = std::vector<ListedArchive>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        restore->archives[i].name = names[i];
        restore->archives[i].index = i;
    }
    restore->stopAt = names.size();
    restore->features = features;
    restore->parallel = parallel;
    /* The pieces written stay memory: all of them take at most half the
     * memory figure, and there are two at least. */
    const int64_t fit = std::max<int64_t>(2, memoryFigure() / 2 / int64_t(kPieceStride));
    restore->pieces = int(std::min<int64_t>(int64_t(MaxSizeOfDecodedBuffer / kPieceStride), fit));
    restore->pieceBytes = kPieceStride - kScanCarry;
    restore->headPieces = std::max(1, std::min(kHeadPieces, restore->pieces / 2));
    /* The first pieces are taken first, so a search that keeps up with
     * the restore writes only a few of them. */
    for (int k = restore->pieces - 1; k >= 0; --k) restore->freePieces.push_back(buffer + size_t(k) * kPieceStride);
    /* One archive is restored on every thread; many, each on its share. */
    restore->workers = parallel ? int(std::max<size_t>(1, std::min<size_t>(size_t(threads), names.size()))) : 1;
    restore->threads = threads;
    restore->readerThreads = std::max(1, threads / restore->workers);
}

void restoreRun(ArchiveRestore *restore)
{
    /* The restoring threads are a team of the runtime's: its threads that
     * wait at a barrier (the search's, between two archives) then spin only
     * briefly, as the runtime does when it runs more threads than cores,
     * instead of taking the cores from the restore. */
    budgetRun(restore->workers, [restore] { work(restore); });
}

bool restoreNextPiece(ArchiveRestore *restore, size_t i, DecodedPiece *piece, bool *last)
{
    std::unique_lock<std::mutex> hold(restore->lock);
    ListedArchive &archive = restore->archives[i];
    restore->changed.wait(hold, [&archive] { return !archive.ready.empty() || archive.done; });
    if (archive.done && archive.failure.exitCode != 0) return false;
    if (archive.ready.empty()) return false;
    *piece = archive.ready.front();
    archive.ready.pop_front();
    *last = archive.ready.empty() && archive.done;
    return true;
}

bool restoreIsAhead(ArchiveRestore *restore, size_t i)
{
    std::lock_guard<std::mutex> hold(restore->lock);
    const ListedArchive &archive = restore->archives[i];
    return archive.done || archive.waiting || archive.ready.size() >= 2;
}

void restoreReleasePiece(ArchiveRestore *restore, size_t i, const DecodedPiece &piece)
{
    std::lock_guard<std::mutex> hold(restore->lock);
    givePiece(restore, &restore->archives[i], piece.data);
}

void restoreNextArchive(ArchiveRestore *restore, size_t i)
{
    std::lock_guard<std::mutex> hold(restore->lock);
    restore->head = i + 1;
    restore->changed.notify_all();
}

void restoreFinish(ArchiveRestore *restore)
{
    restore->freePieces.clear();
    for (ListedArchive &archive : restore->archives) archive.ready.clear();
}
