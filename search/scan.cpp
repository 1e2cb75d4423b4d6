/*
 * scan.cpp - the search of streaming data (see scan.h).
 *
 * The whole-buffer line search treats the end of its data in two ways that
 * a window's end must not copy: a last line without LF is tested, and the
 * empty line after a final pair of LF bytes is not.  So a window that is
 * not the last ends at its last LF (the bytes after it wait for the next
 * window), and when it ends with two LF bytes the empty line that the
 * search leaves out is added back; at the very end, an LF alone after
 * earlier data is that empty line and is left out, as in the whole buffer.
 */
#include "search/scan.h"

#include "libvlx/vlx_archive.h"
#include "search/scan_team.h"

#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

/* Patterns searched by one team at a time, as in the whole-buffer search. */
constexpr size_t kBatch = 64;

bool haveSpool(StreamScan *scan)
{
    if (!scan->spool) scan->spool = tmpfile();
    if (!scan->spool) scan->failed = true;
    return scan->spool != nullptr;
}

/* Searches the patterns k of the list for which take(k) holds over data,
 * a batch at a time, adding their counts (times sign).  Hits go to out:
 * the spool, where each pattern's piece is noted, or the log itself. */
template <class Take>
void searchSome(StreamScan *scan, Take take, const uint8_t *data, int64_t n, int sign, FILE *out)
{
    std::vector<PatternSearch> batch;
    std::vector<int32_t> which;
    batch.reserve(kBatch);
    for (int32_t k = 0; k <= scan->count; ++k) {
        if (k < scan->count && take(scan->searches[k])) {
            batch.push_back(scan->searches[k]);
            which.push_back(k);
        }
        if (batch.size() < kBatch && !(k == scan->count && !batch.empty())) continue;
        SearchPatterns(batch.data(), int32_t(batch.size()), data, n, out, scan->team);
        for (size_t b = 0; b < batch.size(); ++b) {
            const size_t k2 = size_t(which[b]);
            scan->counts[k2] += uint64_t(sign) * batch[b].count;
            if (out && out == scan->spool && batch[b].logged > 0) {
                scan->pieces[k2].emplace_back(scan->spooled, int64_t(batch[b].logged));
                scan->spooled += int64_t(batch[b].logged);
            }
        }
        batch.clear();
        which.clear();
    }
}

/* The empty line left out at a window's end is a line: more data came. */
void takeEmptyLine(StreamScan *scan)
{
    for (int32_t k = 0; k < scan->count; ++k) {
        if (!scan->emptyMatches[size_t(k)] || !haveSpool(scan)) continue;
        scan->counts[size_t(k)] += 1;
        fputc('\n', scan->spool);
        scan->pieces[size_t(k)].emplace_back(scan->spooled, 1);
        scan->spooled += 1;
    }
}

bool isExact(const PatternSearch &s) { return !s.wildcard; }
bool isWildcard(const PatternSearch &s) { return s.wildcard; }
bool any(const PatternSearch &) { return true; }

/* Searches the window w[0, n), whose first tail bytes were carried over;
 * a window that is not the last carries over what the next one needs. */
void searchWindow(StreamScan *scan, uint8_t *w, int64_t n, bool last, FILE *direct)
{
    const int64_t tail = int64_t(scan->tail);
    if (scan->pendingEmpty && n > tail) takeEmptyLine(scan);
    scan->pendingEmpty = false;
    FILE *const log = last && direct && scan->spooled == 0 ? direct : nullptr;
    if (last) scan->ended = true;
    if (last && scan->start == 0 && tail == 0) {
        /* All the data at once: the whole-buffer search itself. */
        if (log || haveSpool(scan)) searchSome(scan, any, w, n, 1, log ? log : scan->spool);
        return;
    }
    if (n > tail) {
        searchSome(scan, isExact, w, n, 1, nullptr);
        if (tail > 0) searchSome(scan, isExact, w, tail, -1, nullptr);
    }

    /* Lines: from the first line start not searched yet. */
    int64_t from = scan->lineAt;
    if (from < 0) {
        const void *lf = n > tail ? memchr(w + tail, '\n', size_t(n - tail)) : nullptr;
        from = lf ? static_cast<const uint8_t *>(lf) - w + 1 : -1;
    }
    int64_t partial = n; /* start of the line that has not ended */
    if (from >= 0) {
        int64_t to = n;
        if (!last) {
            const void *lf = from < n ? memrchr(w + from, '\n', size_t(n - from)) : nullptr;
            to = lf ? static_cast<const uint8_t *>(lf) - w + 1 : from;
            partial = to;
        }
        const int64_t size = to - from;
        const bool finalEmptyAlone = last && size == 1 && w[from] == '\n' && scan->start + from > 0;
        if (size > 0 && !finalEmptyAlone && (log || haveSpool(scan))) {
            searchSome(scan, isWildcard, w + from, size, 1, log ? log : scan->spool);
            /* The search leaves out the empty line after a final pair of
             * LFs; it is the data's final line only if no byte follows. */
            if (!last && size >= 2 && w[to - 2] == '\n') {
                if (to < n) takeEmptyLine(scan);
                else scan->pendingEmpty = true;
            }
        }
    }
    if (last) return;

    /* Carried over: the unfinished line (unless it can no longer be
     * tested) and the exact patterns' overlap; never more than a line the
     * matcher tests, or the overlap. */
    const bool skipping = from < 0 || n - partial > TRAWLNET_LINE_LIMIT;
    int64_t keep = std::max<int64_t>(0, n - scan->overlap);
    if (!skipping) keep = std::min(keep, partial);
    memmove(scan->carry.data(), w + keep, size_t(n - keep));
    scan->tail = size_t(n - keep);
    scan->start += keep;
    scan->lineAt = skipping ? -1 : partial - keep;
}

} // namespace

bool scanStart(StreamScan *scan, PatternSearch *searches, int32_t count, size_t windowBytes)
{
    static_assert(kScanCarry > size_t(TRAWLNET_LINE_LIMIT) + 1 && kScanCarry > 255, "the carry fits its room");
    scan->searches = searches;
    scan->count = count;
    scan->filled = scan->tail = 0;
    scan->start = scan->lineAt = 0;
    scan->overlap = 0;
    scan->ended = scan->failed = scan->pendingEmpty = false;
    scan->spooled = 0;
    scan->window.clear();
    scan->counts.assign(size_t(std::max(0, count)), 0);
    scan->emptyMatches.assign(size_t(std::max(0, count)), 0);
    scan->pieces.assign(size_t(std::max(0, count)), {});
    const uint8_t none = 0;
    for (int32_t k = 0; k < count; ++k) {
        const PatternSearch &s = searches[k];
        if (!s.wildcard) scan->overlap = std::max(scan->overlap, s.length - 1);
        else scan->emptyMatches[size_t(k)] = Trawlnet(s.pattern, s.length, 0, &none, 0, 0);
    }
    try {
        scan->carry.resize(kScanCarry);
        if (windowBytes > 0) scan->window.resize(kScanCarry + std::max<size_t>(windowBytes, 4096));
    } catch (...) {
        return false;
    }
    return true;
}

void scanPiece(StreamScan *scan, uint8_t *piece, size_t n, size_t room, bool last, FILE *direct)
{
    if (scan->ended) return;
    std::vector<uint8_t> joined;
    uint8_t *w = piece - scan->tail;
    if (room < kScanCarry) {
        /* No room before the piece: the window is put together elsewhere. */
        joined.resize(scan->tail + n);
        if (n > 0) memcpy(joined.data() + scan->tail, piece, n);
        w = joined.data();
    }
    memcpy(w, scan->carry.data(), scan->tail);
    searchWindow(scan, w, int64_t(scan->tail + n), last, direct);
}

uint8_t *scanSpace(StreamScan *scan, size_t *room)
{
    *room = scan->window.size() - kScanCarry - scan->filled;
    return scan->window.data() + kScanCarry + scan->filled;
}

void scanCommit(StreamScan *scan, size_t n)
{
    scan->filled += n;
    if (scan->filled + kScanCarry < scan->window.size()) return;
    scanFlush(scan);
}

void scanFlush(StreamScan *scan)
{
    if (scan->filled == 0) return;
    scanPiece(scan, scan->window.data() + kScanCarry, scan->filled, kScanCarry, false, nullptr);
    scan->filled = 0;
}

bool scanFinish(StreamScan *scan, FILE *direct)
{
    if (!scan->ended) {
        if (scan->window.empty()) scan->window.resize(kScanCarry);
        scanPiece(scan, scan->window.data() + kScanCarry, scan->filled, kScanCarry, true, direct);
    }
    for (int32_t k = 0; k < scan->count; ++k) scan->searches[k].count = scan->counts[size_t(k)];
    return !scan->failed && (!scan->spool || (fflush(scan->spool) == 0 && !ferror(scan->spool)));
}

bool scanWriteLog(StreamScan *scan, vlx_write_fn log, void *opaque)
{
    if (!scan->spool) return true;
    const int fd = fileno(scan->spool);
    std::vector<uint8_t> copy(1 << 16);
    for (const auto &pattern : scan->pieces) {
        for (const auto &piece : pattern) {
            for (int64_t done = 0; done < piece.second;) {
                const size_t want = size_t(std::min<int64_t>(int64_t(copy.size()), piece.second - done));
                const ssize_t got = pread(fd, copy.data(), want, off_t(piece.first + done));
                if (got <= 0) return false;
                if (log(opaque, copy.data(), size_t(got)) != 0) return false;
                done += got;
            }
        }
    }
    return true;
}

void scanEnd(StreamScan *scan)
{
    if (scan->spool) fclose(scan->spool);
    scan->spool = nullptr;
    std::vector<uint8_t>().swap(scan->window);
    std::vector<uint8_t>().swap(scan->carry);
}

namespace {

/* The window: large enough that a team's start is nothing beside its scan,
 * small beside the blocks decoded ahead. */
constexpr size_t kWindowBytes = size_t(32) << 20;

} // namespace

int32_t scanArchive(const char *name, PatternSearch *searches, int32_t count, vlx_write_fn log, void *opaque,
                    const vlx_settings &given, int64_t decodedBytes, ScanTeam *team)
{
    vlx_settings settings = given;
    /* The reader decodes ahead on its own threads while a window is
     * searched: a team that sleeps between windows leaves them its cores. */
    std::unique_ptr<ScanTeam> own;
    if (!team) {
        own.reset(new ScanTeam(settings.threads > 0 ? settings.threads : omp_get_max_threads()));
        team = own.get();
    }
    const size_t windowBytes = size_t(std::min<int64_t>(int64_t(kWindowBytes), decodedBytes / 4));
    settings.decoded_limit = decodedBytes - int64_t(windowBytes);
    settings.any_order = 0; /* the blocks are searched in order */

    vlx_reader *reader = nullptr;
    const int32_t opened = vlx_reader_open_file(&reader, &settings, name);
    if (opened != CODEC_OK) return opened;
    StreamScan scan;
    scan.team = team;
    int32_t result = scanStart(&scan, searches, count, windowBytes) ? CODEC_OK : CODEC_ERR_MEMORY;
    while (result == CODEC_OK) {
        const void *block = nullptr;
        int64_t offset = 0;
        const int64_t got = vlx_reader_next_block(reader, &block, &offset);
        if (got < 0) result = int32_t(got);
        if (got <= 0) break;
        const uint8_t *from = static_cast<const uint8_t *>(block);
        for (size_t left = size_t(got); left > 0;) {
            size_t room = 0;
            uint8_t *const space = scanSpace(&scan, &room);
            const size_t take = std::min(room, left);
            memcpy(space, from, take);
            from += take;
            left -= take;
            scanCommit(&scan, take);
        }
        /* A window a quarter full at a block's end is searched now, while
         * the next blocks decode, rather than once it is full: a team's
         * start is still nothing beside it. */
        if (scan.filled >= windowBytes / 4) scanFlush(&scan);
    }
    vlx_reader_free(reader);
    if (result == CODEC_OK && (!scanFinish(&scan) || !scanWriteLog(&scan, log, opaque))) result = VLX_ERR_WRITE;
    scanEnd(&scan);
    return result;
}
