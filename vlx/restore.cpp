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
#include "vlx/tool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

ToolFailure failure(int exitCode, const char *format) { return ToolFailure{exitCode, format, false}; }

} // namespace

ToolFailure openFailure() { return failure(1, "Can't open input file: %s!\n"); }

ToolFailure sizeFailure() { return failure(1, "IO error on file: %s!\n"); }

ToolFailure headerFailure(ArchiveStatus status)
{
    if (status == ARCHIVE_BAD_SIGNATURE) return failure(2, "This is not vlx archive or invalid compression method!\n");
    return failure(1, "This is not vlx archive!\n");
}

ToolFailure entryFailure(ArchiveStatus status)
{
    switch (status) {
    case ARCHIVE_INVALID: return failure(2, "\nThis is not vlx archive or invalid compression method!\n");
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
    return ToolFailure{1, "QUILLFEN: Decoded file exceeds 402653185 bytes.\n", true};
}

void reportFailure(const ToolFailure &failure, const char *name)
{
    fflush(stdout); /* what the console shows comes before the message */
    fprintf(failure.onStdout ? stdout : stderr, failure.format, name);
    fflush(stdout);
    fflush(stderr);
    exit(failure.exitCode);
}

ToolFailure openArchive(const char *name, FILE **file)
{
    *file = fopen(name, "rb");
    return *file ? ToolFailure() : openFailure();
}

ToolFailure startArchive(FILE *file, int64_t *size, int32_t *blockCount)
{
    if (fseeko(file, 0, SEEK_END) != 0 || (*size = ftello(file)) < 0 || fseeko(file, 0, SEEK_SET) != 0)
        return sizeFailure();
    const ArchiveStatus status = readArchiveHeader(file, blockCount);
    return status == ARCHIVE_OK ? ToolFailure() : headerFailure(status);
}

namespace {

/* Archives whose headers restoreStart reads to size the team: as many as
 * could be in flight at once. */
int64_t blocksAhead(const std::vector<std::string> &names, size_t look)
{
    int64_t blocks = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        int32_t count = 1;
        if (i < look) {
            FILE *file = nullptr;
            int64_t size = 0;
            if (openArchive(names[i].c_str(), &file).exitCode == 0) {
                if (startArchive(file, &size, &count).exitCode != 0 || count < 1) count = 1;
                fclose(file);
            }
        }
        blocks += count;
    }
    return blocks;
}

/* Slots the machine's memory holds: all of them together take at most
 * half of it (pages that are never written cost nothing). */
int64_t slotsThatFit()
{
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 1;
    return std::max<int64_t>(1, int64_t(pages) * pageSize / 2 / int64_t(MaxSizeOfDecodedBuffer));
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
    if (archive->file) fclose(archive->file);
    archive->file = nullptr;
    archive->done = true;
    restore->handedOver.notify_all();
}

/* Under the lock: an archive to take an entry from, with a place in it
 * reserved (inFlight), so that it cannot be handed over before this worker
 * is done with it.  Open archives come first, the earliest in the list;
 * else the next archive of the list is claimed, when a slot is free for it
 * (*claimed), to be opened outside the lock.  Null when nothing is left. */
ListedArchive *pickArchive(ArchiveRestore *restore, std::unique_lock<std::mutex> &hold, bool *claimed)
{
    for (;;) {
        const size_t end = std::min(restore->reading, restore->stopAt);
        for (size_t k = restore->released; k < end; ++k) {
            ListedArchive *const archive = &restore->archives[k];
            if (archive->open && !archive->exhausted) {
                ++archive->inFlight;
                *claimed = false;
                return archive;
            }
        }
        if (restore->reading >= std::min(restore->archives.size(), restore->stopAt)) return nullptr;
        if (restore->freeSlots.empty()) {
            restore->workAppeared.wait(hold);
            continue;
        }
        ListedArchive *const archive = &restore->archives[restore->reading++];
        /* The last claim: workers waiting for a slot will find nothing to
         * claim, so they may leave. */
        if (restore->reading == restore->archives.size()) restore->workAppeared.notify_all();
        archive->data = restore->freeSlots.back();
        restore->freeSlots.pop_back();
        ++archive->inFlight;
        *claimed = true;
        return archive;
    }
}

/* One worker: takes an entry (opening its archive first when it claimed
 * it), decodes it outside every lock with its share of the threads, and
 * copies it into its archive's slot. */
void work(ArchiveRestore *restore)
{
    EntryBuffer buffer;
    std::unique_lock<std::mutex> hold(restore->lock);
    bool claimed = false;
    while (ListedArchive *const archive = pickArchive(restore, hold, &claimed)) {
        hold.unlock();
        /* Only the claiming worker sees an archive that is not open yet. */
        ToolFailure failed;
        if (claimed) {
            failed = openArchive(archive->name.c_str(), &archive->file);
            if (failed.exitCode == 0) failed = startArchive(archive->file, &archive->fileSize, &archive->blockCount);
        }
        ArchiveEntry entry;
        bool got = false, more = false;
        if (failed.exitCode == 0) {
            std::lock_guard<std::mutex> reading(archive->access);
            if (!archiveExhausted(archive->file, archive->fileSize)) {
                const ArchiveStatus status = readArchiveEntry(archive->file, &entry, &buffer);
                if (status != ARCHIVE_OK) failed = entryFailure(status);
                got = status == ARCHIVE_OK;
                more = got && !archiveExhausted(archive->file, archive->fileSize);
            }
        }
        hold.lock();
        if (failed.exitCode != 0) fault(restore, archive, failed);
        if (!more) archive->exhausted = true;
        if (claimed) {
            archive->open = true;
            /* Workers waiting for a slot may take the archive's other entries. */
            if (more) restore->workAppeared.notify_all();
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

        const int share = budgetTake(&restore->budget, blocksLeft);
        const int32_t result = decodeArchiveEntry(buffer.data, entry, restore->features);
        budgetGive(&restore->budget, share);
        ToolFailure delivered;
        if (result != CODEC_OK) {
            delivered = codecFailureOf(result, true);
        } else if (uint64_t(entry.offset) + uint64_t(entry.dataSize) > MaxSizeOfDecodedBuffer) {
            delivered = limitFailure();
        } else {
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
    budgetLeave(&restore->budget);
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
    budgetStart(&restore->budget, threads, restore->workers);
}

void restoreRun(ArchiveRestore *restore)
{
#pragma omp parallel num_threads(restore->workers)
    work(restore);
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
    restore->released = i + 1;
    restore->workAppeared.notify_one();
}

void restoreFinish(ArchiveRestore *restore)
{
    for (ListedArchive &archive : restore->archives)
        if (archive.file) fclose(archive.file);
    for (uint8_t *slot : restore->ownSlots) free(slot);
    restore->ownSlots.clear();
    restore->freeSlots.clear();
}
