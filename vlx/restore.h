/*
 * restore.h - restoring archives: the failures of each step as messages and
 * exit codes (one place for the restore to a file and the search mode's
 * restore to memory), opening an archive, and the search mode's restore of
 * many archives into memory, several side by side.
 *
 * The search mode names its archives in a list, and people keep text as
 * many small archives; each is one small block that one thread decodes in a
 * few milliseconds.  Restored one after the other, they leave the other
 * cores idle, so the restore hands out the entries of the next archives in
 * list order to a team of workers, each archive into memory of its own (a
 * slot), while the caller searches the archives already restored.  The
 * caller takes them strictly in list order; an archive's failure is kept as
 * a ToolFailure until the caller reaches it, and no archive after a failed
 * one is opened.  Several workers may share one archive of many blocks;
 * with multithreading the workers are part of a team of all the threads, and
 * the threads without a block of their own take the blocks' work as tasks
 * (budgetUsesTasks); without it they share the drivers' budget.
 */
#ifndef QUILLFEN_RESTORE_H
#define QUILLFEN_RESTORE_H

#include "vlx/archive.h"
#include "archive/budget.h"
#include "vlx/files.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

/* exitCode 0: no failure.  The format takes a file's name for its %s, if
 * it has one (name, where the failure says which file); it goes to
 * standard error unless onStdout. */
struct ToolFailure {
    int exitCode = 0;
    const char *format = nullptr;
    bool onStdout = false;
    int error = 0; /* errno of a failed system call, printed after the message */
    const char *name = nullptr;
};

/* openInput did not return FILE_OK for an archive. */
ToolFailure inputFailure(FileStatus status);
/* Reading an archive failed before its end. */
ToolFailure readFailure();
/* readArchiveHeader did not return ARCHIVE_OK. */
ToolFailure headerFailure(ArchiveStatus status);
/* readArchiveEntry did not return ARCHIVE_OK. */
ToolFailure entryFailure(ArchiveStatus status);
/* A codec or filter call returned the negative code result (decoding:
 * while restoring, where a corrupt block has a message of its own). */
ToolFailure codecFailureOf(int32_t result, bool decoding);
/* checkArchiveCoverage did not return ARCHIVE_OK. */
ToolFailure coverageFailure(ArchiveStatus status);
/* Search mode: an entry reaches past MaxSizeOfDecodedBuffer. */
ToolFailure limitFailure();
/* The archive reader (libvlx/vlx_archive.h) failed with code; error is the
 * errno of a failed read, if that was the failure.  opening: the reader
 * failed on the archive's header, before any progress line. */
ToolFailure readerFailure(int32_t code, int error, bool opening);

/* Prints the failure (name for its %s), flushes both streams and ends the
 * process with its exit code. */
[[noreturn]] void reportFailure(const ToolFailure &failure, const char *name);

/* Opens an archive and reads its header (the input may stay open on failure). */
ToolFailure openArchive(const char *name, InputFile *input, int32_t *blockCount);

/* One archive of the list and what became of it. */
struct ListedArchive {
    std::string name;
    size_t index = 0;
    uint8_t *data = nullptr; /* its slot: the decoded bytes while the archive is held */
    int64_t size = 0;        /* decoded bytes */
    ToolFailure failure;     /* the first failure met, if any */
    bool streams = false;    /* more data than a slot holds: not restored here (failure is the limit's) */
    /* The restore's state.  Under the restore's lock: */
    int32_t blockCount = 0;
    int64_t entriesRead = 0;
    int inFlight = 0; /* workers holding a place in it: an entry, or the claim to read one */
    int64_t heldBytes = 0; /* the farthest end in its slot of an entry admitted: pages that get written */
    bool open = false, exhausted = false, done = false;
    /* Under access (the file once open, the slot and the ranges until done): */
    std::mutex access;
    InputFile input;
    int64_t declaredSize = 0; /* data sizes of the entries read */
    ArchiveRanges ranges;
};

/* Workers share one lock for the hand-out and the hand-over, and each
 * archive has one for reading its file and copying into its slot, so small
 * archives are opened, read and copied side by side. */
struct ArchiveRestore {
    std::vector<ListedArchive> archives;
    std::vector<uint8_t *> freeSlots;
    std::vector<uint8_t *> ownSlots; /* the slots it allocated (not the caller's) */
    size_t reading = 0;              /* archives claimed so far, in list order */
    size_t released = 0;             /* archives the caller is done with */
    size_t stopAt = 0;               /* the first archive that failed (else the count) */
    int32_t features = 0;
    int threads = 1;
    bool tasks = false; /* workers in a team of all threads, the codec's work as tasks */
    int workers = 1;
    int workersAllowed = 1; /* fewer once a large block is met (see allowMemory) */
    int active = 0;         /* workers running */
    size_t opening = 0;     /* archives claimed and not open yet */
    int64_t largestNeed = 0;
    int64_t heldBytes = 0; /* the archives' heldBytes until each is released */
    ThreadBudget budget;
    std::mutex lock;
    std::condition_variable workAppeared; /* a slot came free, or an archive with entries left opened */
    std::condition_variable handedOver;   /* an archive is done (the caller waits) */
};

/* Sets up the restore of the named archives.  firstSlot (MaxSizeOfDecodedBuffer
 * bytes) is the caller's; up to threads - 1 more slots are allocated, fewer
 * when the machine's memory holds fewer, none with one thread, so that one
 * thread restores one archive at a time.  threads bounds the workers and
 * their budget; parallel false runs one worker. */
void restoreStart(ArchiveRestore *restore, const std::vector<std::string> &names, uint8_t *firstSlot, int threads,
                  bool parallel, int32_t features);

/* Runs the workers (an OpenMP team of restore->workers, or of all the
 * threads with tasks, the others running tasks only) until every archive
 * is restored, one has failed, or the caller stopped them; returns when
 * they have ended.  Meant for a thread of its own beside the caller's. */
void restoreRun(ArchiveRestore *restore);

/* Waits until archive i (taken in list order) is restored or has failed. */
const ListedArchive &restoreWait(ArchiveRestore *restore, size_t i);

/* The caller is done with archive i: its slot takes a later archive. */
void restoreRelease(ArchiveRestore *restore, size_t i);

/* After restoreRun has returned: closes what is open and frees the slots it
 * allocated. */
void restoreFinish(ArchiveRestore *restore);

#endif
