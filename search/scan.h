/*
 * scan.h - the search of data that streams by in pieces: counts and logged
 * lines equal to those of SearchPatterns over all the data at once, with
 * only a window of the data in memory.
 *
 * The data goes into a window; each time it is full, the exact patterns are
 * counted over it and the wildcard patterns run over its complete lines.
 * What the next window needs of this one stays at its start: the last
 * length - 1 bytes for the exact patterns (the occurrences that lie wholly
 * inside them were counted already, and are taken off again), and the line
 * that has not ended yet, unless it is already too long to be tested.  The
 * log of the whole-buffer search is pattern after pattern, so each wildcard
 * pattern's hits go to a spool file as they come, and only a search that
 * reached its end copies them to the log, in pattern order.
 */
#ifndef QUILLFEN_SCAN_H
#define QUILLFEN_SCAN_H

#include "libvlx/vlx_archive.h"
#include "search/matchers.h"

#include <cstdint>
#include <cstdio>
#include <vector>

struct StreamScan {
    PatternSearch *searches = nullptr;
    int32_t count = 0;
    std::vector<uint8_t> window;
    size_t filled = 0;       /* bytes in the window */
    size_t tail = 0;         /* of them, kept from the window before */
    int64_t start = 0;       /* offset of window[0] in the data */
    int64_t lineAt = 0;      /* first line not searched yet, in the window; -1: inside a line too long */
    int32_t overlap = 0;     /* longest exact pattern - 1 */
    std::vector<uint64_t> counts;
    std::vector<uint8_t> emptyMatches; /* wildcard patterns that match an empty line */
    /* The spool and, per pattern, its pieces (offset, length) in it. */
    FILE *spool = nullptr;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> pieces;
    bool failed = false;
};

/* Starts a search of count patterns with a window of windowBytes (at least
 * 4 KiB); false when the window or the spool cannot be had. */
bool scanStart(StreamScan *scan, PatternSearch *searches, int32_t count, size_t windowBytes);

/* Where the next bytes go, and how many fit (at least one). */
uint8_t *scanSpace(StreamScan *scan, size_t *room);

/* n bytes were put at scanSpace: searches the window once it is full. */
void scanCommit(StreamScan *scan, size_t n);

/* The data has ended: searches what is left and sets every search's count.
 * False when the spool failed. */
bool scanFinish(StreamScan *scan);

/* Hands the wildcard patterns' hits to log, pattern after pattern.  False
 * when reading the spool or writing failed. */
bool scanWriteLog(StreamScan *scan, vlx_write_fn log, void *opaque);

/* Closes the spool. */
void scanEnd(StreamScan *scan);

/* The search of one archive: restored by the archive reader in order, with
 * the reader settings given (threads, parallel_blocks, multicore), while
 * the window before is searched, with at most decodedBytes of decoded data
 * held at once (window included).  Sets the counts; the hits go to log only
 * when the whole archive was restored.  CODEC_OK or the reader's result
 * code: VLX_ERR_OPEN, VLX_ERR_TOO_LARGE for a block past the bound,
 * VLX_ERR_WRITE when the spool or the log failed. */
int32_t scanArchive(const char *name, PatternSearch *searches, int32_t count, vlx_write_fn log, void *opaque,
                    const vlx_settings &settings, int64_t decodedBytes);

#endif
