/*
 * scan.h - the search of data that streams by in pieces: counts and logged
 * lines equal to those of SearchPatterns over all the data at once, with
 * only the piece at hand in memory.
 *
 * Each piece is searched as one window: the exact patterns are counted over
 * it and the wildcard patterns run over its complete lines.  What the next
 * window needs of this one is carried over to its start: the last
 * length - 1 bytes for the exact patterns (the occurrences that lie wholly
 * inside them were counted already, and are taken off again), and the line
 * that has not ended yet, unless it is already too long to be tested; that
 * is never more than kScanCarry bytes, so a caller that leaves that much
 * room before each piece has it searched in place, with no copy.  All the
 * patterns of a window are searched together, a batch at a time, by one
 * team (SearchPatterns).  The log of the whole-buffer search is pattern
 * after pattern, so the wildcard patterns' hits go to a spool as they come,
 * and only a search that reached its end copies them to the log, in
 * pattern order; hits of a last window with none spooled before it go to
 * the log directly.
 */
#ifndef QUILLFEN_SCAN_H
#define QUILLFEN_SCAN_H

#include "libvlx/vlx_archive.h"
#include "search/matchers.h"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

/* Room a piece needs before it for the bytes carried over. */
constexpr size_t kScanCarry = 4096;

struct StreamScan {
    PatternSearch *searches = nullptr;
    int32_t count = 0;
    /* The team that searches each window (null: an OpenMP team of the
     * default size); the caller may change it between pieces. */
    ScanTeam *team = nullptr;
    /* The window of scanSpace and scanCommit (kScanCarry bytes of room, then
     * the data), and the bytes carried over between windows. */
    std::vector<uint8_t> window;
    size_t filled = 0;
    std::vector<uint8_t> carry;
    size_t tail = 0;         /* bytes carried over */
    int64_t start = 0;       /* offset in the data of the next window's first byte (the carry's) */
    int64_t lineAt = 0;      /* first line not searched yet, from the carry's start; -1: inside a line too long */
    int32_t overlap = 0;     /* longest exact pattern - 1 */
    bool ended = false;      /* the last window has been searched */
    bool pendingEmpty = false; /* the window before ended in two LFs: an empty line, unless the data ends */
    std::vector<uint64_t> counts;
    std::vector<uint8_t> emptyMatches; /* wildcard patterns that match an empty line */
    /* The spool (made when first needed) and, per pattern, its pieces
     * (offset, length) in it. */
    FILE *spool = nullptr;
    int64_t spooled = 0;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> pieces;
    bool failed = false;
};

/* Starts a search of count patterns; windowBytes (0 for none) is the window
 * of scanSpace and scanCommit, at least 4 KiB when there is one.  False when
 * memory cannot be had. */
bool scanStart(StreamScan *scan, PatternSearch *searches, int32_t count, size_t windowBytes);

/* Searches the next n bytes of the data at piece, which has kScanCarry
 * writable bytes before it (the carry is put there; with less room the
 * window is copied).  last: no data follows, and then the hits go straight
 * to direct (when not null and none were spooled), which the caller gives
 * only when the search will succeed.  Fewer than kScanCarry bytes of room
 * are allowed only with room 0. */
void scanPiece(StreamScan *scan, uint8_t *piece, size_t n, size_t room, bool last, FILE *direct);

/* Where the next bytes go, and how many fit (at least one). */
uint8_t *scanSpace(StreamScan *scan, size_t *room);

/* n bytes were put at scanSpace: searches the window once it is full. */
void scanCommit(StreamScan *scan, size_t n);

/* Searches what the window holds now, as a window that is not the last. */
void scanFlush(StreamScan *scan);

/* The data has ended: searches what is left (unless a last piece was
 * searched; direct as for scanPiece) and sets every search's count.  False
 * when the spool failed. */
bool scanFinish(StreamScan *scan, FILE *direct = nullptr);

/* Hands the spooled hits to log, pattern after pattern.  False when reading
 * the spool or writing failed. */
bool scanWriteLog(StreamScan *scan, vlx_write_fn log, void *opaque);

/* Closes the spool. */
void scanEnd(StreamScan *scan);

/* The search of one archive: restored by the archive reader in order, with
 * the reader settings given (threads, parallel_blocks, multicore), while
 * the window before is searched, with at most decodedBytes of decoded data
 * held at once (window included).  A window is searched when it is full,
 * or at the end of a block once it holds a quarter of its size, so that the
 * first blocks are searched while the later ones still decode.  Sets the
 * counts; the hits go to log only when the whole archive was restored.
 * CODEC_OK or the reader's result code: VLX_ERR_OPEN, VLX_ERR_TOO_LARGE for
 * a block past the bound, VLX_ERR_WRITE when the spool or the log failed.
 * The windows are searched by team (null: a team of its own, of the
 * settings' threads). */
int32_t scanArchive(const char *name, PatternSearch *searches, int32_t count, vlx_write_fn log, void *opaque,
                    const vlx_settings &settings, int64_t decodedBytes, ScanTeam *team = nullptr);

#endif
