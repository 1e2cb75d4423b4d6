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

/* An archive whose entries, walked without decoding, hold more data than a
 * slot: the search streams it instead, and nothing of it is decoded here.
 * An archive the walk finds damaged is restored as any other, which meets
 * the damage or the limit in the order of its entries. */
bool tooLargeForASlot(const InputFile &input)
{
    if (!input.seekable) return false;
    vlx_archive *walked = nullptr;
    if (vlx_archive_open_fd(&walked, nullptr, fileno(input.file)) != CODEC_OK) return false;
    const bool large = uint64_t(vlx_archive_data_size(walked)) > MaxSizeOfDecodedBuffer;
    vlx_archive_free(walked);
    return large;
}

/* Slots the memory figure holds: all of them together take at most half
 * of it (pages that are never written cost nothing). */
int64_t slotsThatFit()
{
    return std::max<int64_t>(1, memoryFigure() / 2 / int64_t(MaxSizeOfDecodedBuffer));
}

/* One archive's restore: its file, and the failures its reader's entry hook
 * finds. */
struct SlotRestore {
    ArchiveRestore *restore = nullptr;
    ListedArchive *archive = nullptr;
    InputFile input;
    int error = 0;         /* errno of the read that failed */
    bool pastSlot = false; /* the hook refused an entry for the slot's limit */
    int64_t declared = 0;  /* data sizes of the entries admitted */
};

int64_t readSlotArchive(void *opaque, void *bytes, size_t n)
{
    SlotRestore *const job = static_cast<SlotRestore *>(opaque);
    const size_t got = readInput(&job->input, static_cast<uint8_t *>(bytes), n);
    if (job->input.failed) {
        job->error = errno;
        return -1;
    }
    return int64_t(got);
}

/* Before an entry's payload is read: the slot's limit holds for the entry
 * and for the sum of the entries before anything is decoded, and the block
 * must fit in memory beside the data the slots hold (their written pages
 * are memory like any other, so the data up to the farthest end of an entry
 * admitted is taken from the room, until the caller releases the archive). */
int32_t admitSlotEntry(void *opaque, int64_t, int64_t offset, int32_t blockSize, int32_t dataSize, int32_t)
{
    if (blockSize == 0) return CODEC_OK;
    SlotRestore *const job = static_cast<SlotRestore *>(opaque);
    job->declared += dataSize;
    if (uint64_t(offset) + uint64_t(dataSize) > MaxSizeOfDecodedBuffer ||
        uint64_t(job->declared) > MaxSizeOfDecodedBuffer) {
        job->pastSlot = true;
        return VLX_ERR_TOO_LARGE;
    }
    ArchiveRestore *const restore = job->restore;
    std::lock_guard<std::mutex> hold(restore->lock);
    const int64_t end = offset + dataSize;
    if (end > job->archive->heldBytes) {
        restore->heldBytes += end - job->archive->heldBytes;
        job->archive->heldBytes = end;
    }
    const int64_t room = std::max<int64_t>(0, memoryRoom() - restore->heldBytes);
    return room >= restoreMemory(std::max(blockSize, dataSize)) ? CODEC_OK : CODEC_ERR_MEMORY;
}

/* Restores the archive into its slot through the reader; its failure, if any. */
ToolFailure restoreIntoSlot(ArchiveRestore *restore, ListedArchive *archive)
{
    SlotRestore job;
    job.restore = restore;
    job.archive = archive;
    const FileStatus opened = openInput(archive->name.c_str(), &job.input);
    if (opened != FILE_OK) return inputFailure(opened);
    if (tooLargeForASlot(job.input)) {
        archive->streams = true;
        closeInput(&job.input);
        return limitFailure();
    }
    vlx_settings reading;
    vlx_settings_init(&reading);
    reading.threads = restore->readerThreads;
    reading.parallel_blocks = restore->parallel ? 1 : 0;
    reading.multicore = restore->features ? 1 : 0;
    /* Blocks in flight, beside the slots' data: as for d and D. */
    reading.decoded_limit = std::max<int64_t>(1, memoryRoom() / 13 * 10 / restore->workers);
    reading.on_entry = admitSlotEntry;
    reading.on_entry_opaque = &job;
    vlx_reader *reader = nullptr;
    const int32_t status = vlx_reader_open(&reader, &reading, readSlotArchive, &job);
    ToolFailure failed;
    if (status != CODEC_OK) {
        failed = readerFailure(status, job.error, true);
    } else {
        for (;;) {
            const void *bytes = nullptr;
            const int64_t got = vlx_reader_next(reader, &bytes, 0);
            if (got == 0) break;
            if (got < 0) {
                failed = job.pastSlot ? limitFailure() : readerFailure(int32_t(got), job.error, false);
                break;
            }
            /* The hook bounded every entry and their sum by the slot. */
            memcpy(archive->data + archive->size, bytes, size_t(got));
            archive->size += got;
        }
        vlx_reader_free(reader);
    }
    closeInput(&job.input);
    return failed;
}

/* Under the lock: the next archive of the list with a slot for it, waiting
 * while no slot is free; null when none is left. */
ListedArchive *claimArchive(ArchiveRestore *restore, std::unique_lock<std::mutex> &hold)
{
    for (;;) {
        if (restore->reading >= std::min(restore->archives.size(), restore->stopAt)) return nullptr;
        if (!restore->freeSlots.empty()) break;
        restore->workAppeared.wait(hold);
    }
    ListedArchive *const archive = &restore->archives[restore->reading++];
    archive->data = restore->freeSlots.back();
    restore->freeSlots.pop_back();
    /* The threads waiting for a slot end once none is left to claim. */
    if (restore->reading >= restore->archives.size()) restore->workAppeared.notify_all();
    return archive;
}

/* One restoring thread: archive after archive, as slots come free. */
void work(ArchiveRestore *restore)
{
    std::unique_lock<std::mutex> hold(restore->lock);
    while (ListedArchive *const archive = claimArchive(restore, hold)) {
        hold.unlock();
        const ToolFailure failed = restoreIntoSlot(restore, archive);
        hold.lock();
        if (failed.exitCode != 0) {
            archive->failure = failed;
            /* No archive after it is opened. */
            restore->stopAt = std::min(restore->stopAt, archive->index);
            restore->workAppeared.notify_all();
        }
        archive->done = true;
        restore->handedOver.notify_all();
    }
}

} // namespace

void restoreStart(ArchiveRestore *restore, const std::vector<std::string> &names, uint8_t *firstSlot, int threads,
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
    restore->freeSlots.push_back(firstSlot);
    const int64_t slots = threads == 1 ? 1 : std::min<int64_t>({threads, int64_t(names.size()), slotsThatFit()});
    for (int64_t i = 1; i < slots; ++i) {
        uint8_t *const slot = static_cast<uint8_t *>(malloc(size_t(MaxSizeOfDecodedBuffer)));
        if (!slot) break;
        restore->ownSlots.push_back(slot);
        restore->freeSlots.push_back(slot);
    }
    /* One archive is restored on every thread; many, each on its share. */
    restore->workers = parallel ? int(restore->freeSlots.size()) : 1;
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

const ListedArchive &restoreWait(ArchiveRestore *restore, size_t i)
{
    std::unique_lock<std::mutex> hold(restore->lock);
    ListedArchive &archive = restore->archives[i];
    restore->handedOver.wait(hold, [&archive] { return archive.done; });
    return archive;
}

void restoreRelease(ArchiveRestore *restore, size_t i)
{
    std::lock_guard<std::mutex> hold(restore->lock);
    ListedArchive &archive = restore->archives[i];
    restore->freeSlots.push_back(archive.data);
    archive.data = nullptr;
    restore->heldBytes -= archive.heldBytes;
    archive.heldBytes = 0;
    restore->released = i + 1;
    restore->workAppeared.notify_one();
}

void restoreFinish(ArchiveRestore *restore)
{
    for (uint8_t *slot : restore->ownSlots) free(slot);
    restore->ownSlots.clear();
    restore->freeSlots.clear();
}
