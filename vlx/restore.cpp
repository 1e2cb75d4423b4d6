/*
 * restore.cpp - the failures of a restore, opening an archive, and the
 * search mode's restore of many archives side by side (see restore.h).
 *
 * The restore's lock covers only its bookkeeping: which archive a worker
 * takes an entry from, the slots, and the hand-over to the caller.  Opening
 * an archive, reading an entry and copying it into the slot run under the
 * archive's own lock, and decoding under none, so the workers of different
 * archives never wait for each other's system calls; those of one archive
 * of many blocks take its entries one at a time, as in the restore to a
 * file.
 */
#include "vlx/restore.h"

#include "libvlx/vlx.h"
#include "libvlx/vlx_archive.h"
#include "vlx/memory.h"
#include "vlx/tool.h"

#include <omp.h>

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

/* Archives whose headers restoreStart reads to size the team: as many as
 * could be in flight at once. */
int64_t blocksAhead(const std::vector<std::string> &names, size_t look)
{
    int64_t blocks = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        int32_t count = 1;
        if (i < look) {
            InputFile input;
            if (openArchive(names[i].c_str(), &input, &count).exitCode != 0 || count < 1) count = 1;
            if (input.file) closeInput(&input);
        }
        blocks += count;
    }
    return blocks;
}

/* Slots the memory figure holds: all of them together take at most half
 * of it (pages that are never written cost nothing). */
int64_t slotsThatFit()
{
    return std::max<int64_t>(1, memoryFigure() / 2 / int64_t(MaxSizeOfDecodedBuffer));
}

/* Under the archive's lock: a block needing `need` bytes, whose restored
 * bytes end at `end` in the archive's slot, is about to be read.  The
 * slots' written pages are memory like any other, so the data held in them
 * until the caller releases them (up to the farthest end of an entry) is
 * taken from the room first.  The largest
 * block met so far sets how many workers may hold one at once (as in the
 * restore to a file); a worker numbered above that takes no further entry.
 * False when not even one such block fits beside the held data. */
bool allowMemory(ArchiveRestore *restore, ListedArchive *archive, int64_t need, int64_t end)
{
    std::lock_guard<std::mutex> hold(restore->lock);
    if (end > archive->heldBytes) {
        restore->heldBytes += end - archive->heldBytes;
        archive->heldBytes = end;
    }
    const int64_t room = std::max<int64_t>(0, memoryRoom() - restore->heldBytes);
    if (need > restore->largestNeed) {
        restore->largestNeed = need;
        restore->workersAllowed = int(std::min<int64_t>(restore->workersAllowed, room / need));
    }
    return room >= need;
}

/* Under the lock: the archive's first failure is the one it reports; it
 * ends the reading of the archive, and no archive after it is opened. */
void fault(ArchiveRestore *restore, ListedArchive *archive, const ToolFailure &failure)
{
    if (archive->failure.exitCode == 0) archive->failure = failure;
    archive->exhausted = true;
    restore->stopAt = std::min(restore->stopAt, archive->index);
    restore->workAppeared.notify_all(); /* waiting workers have no more to claim */
}

/* Under the lock: once the archive's last entry has been read and every
 * worker that holds one of its entries has delivered it, checks the
 * coverage and hands the archive over to the caller. */
void finishIfDone(ArchiveRestore *restore, ListedArchive *archive)
{
    if (archive->done || !archive->exhausted || archive->inFlight > 0) return;
    if (archive->failure.exitCode == 0) {
        const ArchiveStatus status = checkArchiveCoverage(archive->ranges, archive->blockCount);
        if (status != ARCHIVE_OK) fault(restore, archive, coverageFailure(status));
    }
    if (archive->input.file) closeInput(&archive->input);
    archive->done = true;
    restore->handedOver.notify_all();
}

/* Under the lock: an archive to take an entry from, with a place in it
 * reserved (inFlight), so that it cannot be handed over before this worker
 * is done with it.  Open archives come first, the earliest in the list;
 * else the next archive of the list is claimed, when a slot is free for it
 * (*claimed), to be opened outside the lock.  A worker waits while no slot
 * is free, or while nothing is left to claim but archives being opened may
 * still have entries for it.  Null when the worker is to end: nothing is
 * left, or more workers are running than the memory figure allows. */
ListedArchive *pickArchive(ArchiveRestore *restore, std::unique_lock<std::mutex> &hold, bool *claimed)
{
    for (;;) {
        if (restore->active > restore->workersAllowed) break;
        const size_t end = std::min(restore->reading, restore->stopAt);
        for (size_t k = restore->released; k < end; ++k) {
            ListedArchive *const archive = &restore->archives[k];
            if (archive->open && !archive->exhausted) {
                ++archive->inFlight;
                *claimed = false;
                return archive;
            }
        }
        if (restore->reading < std::min(restore->archives.size(), restore->stopAt)) {
            if (restore->freeSlots.empty()) {
                restore->workAppeared.wait(hold);
                continue;
            }
            ListedArchive *const archive = &restore->archives[restore->reading++];
            archive->data = restore->freeSlots.back();
            restore->freeSlots.pop_back();
            ++archive->inFlight;
            ++restore->opening;
            *claimed = true;
            return archive;
        }
        if (restore->opening == 0) break;
        restore->workAppeared.wait(hold);
    }
    --restore->active;
    return nullptr;
}

/* One worker: takes an entry (opening its archive first when it claimed
 * it), decodes it outside every lock with its share of the threads, and
 * copies it into its archive's slot. */
void work(ArchiveRestore *restore)
{
    if (restore->tasks) budgetTaskWorker(true);
    EntryBuffer buffer;
    std::unique_lock<std::mutex> hold(restore->lock);
    ++restore->active;
    bool claimed = false;
    while (ListedArchive *const archive = pickArchive(restore, hold, &claimed)) {
        hold.unlock();
        /* Only the claiming worker sees an archive that is not open yet. */
        ToolFailure failed;
        if (claimed) {
            failed = openArchive(archive->name.c_str(), &archive->input, &archive->blockCount);
            if (failed.exitCode == 0 && tooLargeForASlot(archive->input)) {
                archive->streams = true;
                failed = limitFailure();
            }
        }
        ArchiveEntry entry;
        bool got = false, more = false;
        if (failed.exitCode == 0) {
            std::lock_guard<std::mutex> reading(archive->access);
            FILE *const file = archive->input.file;
            if (!archiveExhausted(file, archive->input.size)) {
                ArchiveStatus status = readEntryHeader(file, &entry);
                if (status == ARCHIVE_OK) {
                    /* The slot's limit holds for every entry and for their
                     * sum before anything is decoded, and the block must fit
                     * in memory beside those of the other workers and the
                     * data the slots hold. */
                    archive->declaredSize += entry.dataSize;
                    if (uint64_t(entry.offset) + uint64_t(entry.dataSize) > MaxSizeOfDecodedBuffer ||
                        uint64_t(archive->declaredSize) > MaxSizeOfDecodedBuffer)
                        failed = limitFailure();
                    else if (!allowMemory(restore, archive, restoreMemory(std::max(entry.blockSize, entry.dataSize)),
                                         entry.offset + entry.dataSize))
                        status = ARCHIVE_NO_MEMORY;
                    else
                        status = readEntryBlock(file, entry, &buffer);
                }
                if (status != ARCHIVE_OK) failed = entryFailure(status);
                got = failed.exitCode == 0;
                more = got && !archiveExhausted(file, archive->input.size);
            } else if (ferror(file)) {
                failed = readFailure();
            }
        }
        hold.lock();
        if (failed.exitCode != 0) fault(restore, archive, failed);
        if (!more) archive->exhausted = true;
        if (claimed) {
            archive->open = true;
            --restore->opening;
            /* Waiting workers may take the archive's other entries, or end
             * when it was the last one to open. */
            if (more || restore->reading >= std::min(restore->archives.size(), restore->stopAt))
                restore->workAppeared.notify_all();
        }
        if (!got) {
            --archive->inFlight;
            finishIfDone(restore, archive);
            continue;
        }
        ++archive->entriesRead;
        /* Blocks still to start: the rest of this archive and at least one
         * per archive not opened yet. */
        const int64_t blocksLeft = std::max<int64_t>(0, archive->blockCount - archive->entriesRead) + 1 +
                                   int64_t(restore->archives.size() - restore->reading);
        hold.unlock();

        const int share = restore->tasks ? 1 : budgetTake(&restore->budget, blocksLeft);
        const int32_t result = decodeArchiveEntry(buffer.data, entry, restore->features);
        if (!restore->tasks) budgetGive(&restore->budget, share);
        ToolFailure delivered;
        if (result != CODEC_OK) {
            delivered = codecFailureOf(result, true);
        } else {
            /* offset + dataSize was bounded by the slot before decoding. */
            std::lock_guard<std::mutex> copying(archive->access);
            memcpy(archive->data + entry.offset, buffer.data, size_t(entry.dataSize));
            archive->size += entry.dataSize;
            archive->ranges.emplace_back(entry.offset, entry.dataSize);
        }

        hold.lock();
        if (delivered.exitCode != 0) fault(restore, archive, delivered);
        --archive->inFlight;
        finishIfDone(restore, archive);
    }
    hold.unlock();
    if (restore->tasks) budgetTaskWorker(false);
    else budgetLeave(&restore->budget);
    free(buffer.data);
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
    restore->freeSlots.push_back(firstSlot);
    const int64_t slots = threads == 1 ? 1 : std::min<int64_t>({threads, int64_t(names.size()), slotsThatFit()});
    for (int64_t i = 1; i < slots; ++i) {
        uint8_t *const slot = static_cast<uint8_t *>(malloc(size_t(MaxSizeOfDecodedBuffer)));
        if (!slot) break;
        restore->ownSlots.push_back(slot);
        restore->freeSlots.push_back(slot);
    }
    /* One archive is restored as the other drivers do it.  Many archives
     * are mostly small ones, blocks below the size at which a block's work
     * is shared among threads, so every thread is a worker of its own. */
    const int64_t blocks = blocksAhead(names, restore->freeSlots.size());
    if (!parallel) restore->workers = 1;
    else if (names.size() == 1) restore->workers = budgetWorkers(blocks, threads);
    else restore->workers = int(std::min<int64_t>(threads, blocks));
    restore->workersAllowed = restore->workers;
    restore->threads = threads;
    restore->tasks = budgetUsesTasks(features, threads, blocks);
    budgetStart(&restore->budget, threads, restore->workers);
}

void restoreRun(ArchiveRestore *restore)
{
    /* The runtime keeps the nesting depth per thread: the search runs this
     * on a thread of its own, which starts from the defaults (one level). */
    budgetNesting();
    budgetRunTeam(restore->tasks, restore->threads, restore->workers, [restore] { work(restore); });
    budgetFinish(&restore->budget);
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
    for (ListedArchive &archive : restore->archives)
        if (archive.input.file) closeInput(&archive.input);
    for (uint8_t *slot : restore->ownSlots) free(slot);
    restore->ownSlots.clear();
    restore->freeSlots.clear();
}
