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
 * threads, while the caller searches the archive at the head of the list.
 * The decoded data goes into pieces of the search's one buffer, handed to
 * the caller as they fill, so an archive is searched while its later blocks
 * decode and the buffer is the most decoded data the search holds, however
 * large or many the archives.  The caller takes them strictly in list
 * order; an archive's failure is kept as a ToolFailure until the caller
 * reaches it, and no archive after a failed one is opened.
 */
#ifndef QUILLFEN_RESTORE_H
#define QUILLFEN_RESTORE_H

#include "vlx/archive.h"
#include "vlx/files.h"

#include <condition_variable>
#include <deque>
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

/* A stretch of an archive's decoded data in a piece of the search's buffer;
 * kScanCarry bytes before data are the piece's too (for the scanner). */
struct DecodedPiece {
    uint8_t *data = nullptr;
    size_t size = 0;
};

/* One archive of the list and what became of it. */
struct ListedArchive {
    std::string name;
    size_t index = 0;
    ToolFailure failure; /* the first failure met, if any */
    /* Under the restore's lock: */
    std::deque<DecodedPiece> ready; /* decoded, in order, for the caller */
    int held = 0;                   /* pieces it holds: ready, being filled or searched */
    bool waiting = false;           /* its restore waits for a piece */
    bool done = false;
};

/* Each archive is restored by the archive reader, several archives side by
 * side, one restoring thread each, into pieces of the search's buffer that
 * the caller searches in order and gives back; one lock covers the pieces,
 * the hand-over and the memory taken. */
struct ArchiveRestore {
    std::vector<ListedArchive> archives;
    std::vector<uint8_t *> freePieces; /* the last given back is taken first */
    size_t pieceBytes = 0;             /* data a piece holds */
    int pieces = 0;                    /* pieces in all */
    int headPieces = 1;                /* the most pieces the caller's archive holds; kept free for it */
    int inUse = 0, mostInUse = 0;
    size_t reading = 0;                /* archives claimed so far, in list order */
    size_t head = 0;                   /* the archive the caller searches */
    size_t stopAt = 0;                 /* the first archive that failed (else the count) */
    int32_t features = 0;
    int threads = 1;
    bool parallel = true;
    int workers = 1;       /* archives restored side by side */
    int readerThreads = 1; /* the threads of each archive's reader */
    std::mutex lock;
    std::condition_variable changed;
};

/* Sets up the restore of the named archives into pieces of buffer
 * (MaxSizeOfDecodedBuffer bytes, the caller's), fewer of them when the
 * machine's memory holds fewer.  threads is cut among the archives restored
 * side by side; parallel false (-t) restores one archive at a time with one
 * block at a time. */
void restoreStart(ArchiveRestore *restore, const std::vector<std::string> &names, uint8_t *buffer, int threads,
                  bool parallel, int32_t features);

/* Runs the restoring threads until every archive is restored or one has
 * failed; returns when they have ended.  Meant for a thread of its own
 * beside the caller's. */
void restoreRun(ArchiveRestore *restore);

/* The next piece of archive i (the caller takes the archives in list
 * order): true with the piece, and last set when it is the archive's last
 * and the archive was restored whole; false once the archive is done (its
 * failure, if any, is in archives[i]). */
bool restoreNextPiece(ArchiveRestore *restore, size_t i, DecodedPiece *piece, bool *last);

/* Whether archive i's restore is over, waits for a piece, or has more
 * pieces ready than the next: the search holds it back, and the restore
 * does not need the cores the search would take. */
bool restoreIsAhead(ArchiveRestore *restore, size_t i);

/* The caller is done with a piece of archive i. */
void restoreReleasePiece(ArchiveRestore *restore, size_t i, const DecodedPiece &piece);

/* The caller is done with archive i and goes on to the next. */
void restoreNextArchive(ArchiveRestore *restore, size_t i);

/* After restoreRun has returned: forgets the pieces. */
void restoreFinish(ArchiveRestore *restore);

#endif
