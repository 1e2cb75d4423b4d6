/*
 * restore.h - restoring archives: the failures of each step as messages and
 * exit codes (one place for the restore to a file and the search mode's
 * restore to memory), opening an archive, and the search mode's restore of
 * many archives into memory, several side by side.
 *
 * The search mode names its archives in a list, and people keep text as
 * many small archives; each is one small block that one thread decodes in a
 * few milliseconds.  Restored one after the other, they leave the other
 * cores idle, so the next archives in list order are restored side by side,
 * each by the archive reader (the restore of d and D) on its share of the
 * threads into memory of its own (a slot), while the caller searches the
 * archives already restored.  The caller takes them strictly in list
 * order; an archive's failure is kept as a ToolFailure until the caller
 * reaches it, and no archive after a failed one is opened.
 */
#ifndef QUILLFEN_RESTORE_H
#define QUILLFEN_RESTORE_H

#include "vlx/archive.h"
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
    /* Under the restore's lock: */
    int64_t heldBytes = 0;   /* the farthest end in its slot of an entry admitted: pages that get written */
    bool done = false;
};

/* Each archive is restored by the archive reader into its slot, several
 * archives side by side, one restoring thread each; one lock covers the
 * hand-out, the memory taken and the hand-over. */
struct ArchiveRestore {
    std::vector<ListedArchive> archives;
    std::vector<uint8_t *> freeSlots;
    std::vector<uint8_t *> ownSlots; /* the slots it allocated (not the caller's) */
    size_t reading = 0;              /* archives claimed so far, in list order */
    size_t released = 0;             /* archives the caller is done with */
    size_t stopAt = 0;               /* the first archive that failed (else the count) */
    int32_t features = 0;
    int threads = 1;
    bool parallel = true;
    int workers = 1;        /* archives restored side by side */
    int readerThreads = 1;  /* the threads of each archive's reader */
    int64_t heldBytes = 0;  /* the archives' heldBytes until each is released */
    std::mutex lock;
    std::condition_variable workAppeared; /* a slot came free, or the list ended */
    std::condition_variable handedOver;   /* an archive is done (the caller waits) */
};

/* Sets up the restore of the named archives.  firstSlot (MaxSizeOfDecodedBuffer
 * bytes) is the caller's; up to threads - 1 more slots are allocated, fewer
 * when the machine's memory holds fewer, none with one thread, so that one
 * thread restores one archive at a time.  threads is cut among the archives
 * restored side by side; parallel false (-t) restores one archive at a time
 * with one block at a time. */
void restoreStart(ArchiveRestore *restore, const std::vector<std::string> &names, uint8_t *firstSlot, int threads,
                  bool parallel, int32_t features);

/* Runs the restoring threads until every archive is restored or one has
 * failed; returns when they have ended.  Meant for a thread of its own
 * beside the caller's. */
void restoreRun(ArchiveRestore *restore);

/* Waits until archive i (taken in list order) is restored or has failed. */
const ListedArchive &restoreWait(ArchiveRestore *restore, size_t i);

/* The caller is done with archive i: its slot takes a later archive. */
void restoreRelease(ArchiveRestore *restore, size_t i);

/* After restoreRun has returned: closes what is open and frees the slots it
 * allocated. */
void restoreFinish(ArchiveRestore *restore);

#endif
