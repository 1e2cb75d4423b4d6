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

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

/* Searches the exact patterns over window[0, n), and the wildcard ones over
 * the lines [from, to), adding to the counts (sign -1 takes the exact counts
 * off again) and spooling the hits. */
void searchExact(StreamScan *scan, const uint8_t *data, int64_t n, int sign)
{
    for (int32_t k = 0; k < scan->count; ++k) {
        PatternSearch &s = scan->searches[k];
        if (s.wildcard) continue;
        SearchPatterns(&s, 1, data, n, nullptr);
        scan->counts[size_t(k)] += uint64_t(sign) * uint64_t(s.count);
    }
}

void searchLinesOf(StreamScan *scan, const uint8_t *data, int64_t n, bool addFinalEmpty)
{
    for (int32_t k = 0; k < scan->count; ++k) {
        PatternSearch &s = scan->searches[k];
        if (!s.wildcard) continue;
        const int64_t before = ftello(scan->spool);
        SearchPatterns(&s, 1, data, n, scan->spool);
        scan->counts[size_t(k)] += uint64_t(s.count);
        if (addFinalEmpty && scan->emptyMatches[size_t(k)]) {
            scan->counts[size_t(k)] += 1;
            fputc('\n', scan->spool);
        }
        const int64_t after = ftello(scan->spool);
        if (before < 0 || after < 0) scan->failed = true;
        else if (after > before) scan->pieces[size_t(k)].emplace_back(before, after - before);
    }
}

/* Searches the window; a window that is not the last keeps what the next
 * one needs. */
void searchWindow(StreamScan *scan, bool last)
{
    uint8_t *const w = scan->window.data();
    const int64_t n = int64_t(scan->filled);
    if (n > int64_t(scan->tail)) {
        searchExact(scan, w, n, 1);
        if (scan->tail > 0) searchExact(scan, w, int64_t(scan->tail), -1);
    }

    /* Lines: from the first line start not searched yet. */
    int64_t from = scan->lineAt;
    if (from < 0) {
        const void *lf = memchr(w + scan->tail, '\n', size_t(n - int64_t(scan->tail)));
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
        if (size > 0 && !finalEmptyAlone) {
            const bool endsInTwo = !last && size >= 2 && w[to - 2] == '\n';
            searchLinesOf(scan, w + from, size, endsInTwo);
        }
    }
    if (last) return;

    /* Kept: the unfinished line (unless it can no longer be tested) and the
     * exact patterns' overlap. */
    const bool skipping = from < 0 || n - partial > TRAWLNET_LINE_LIMIT;
    int64_t keep = std::max<int64_t>(0, n - scan->overlap);
    if (!skipping) keep = std::min(keep, partial);
    memmove(w, w + keep, size_t(n - keep));
    scan->filled = scan->tail = size_t(n - keep);
    scan->start += keep;
    scan->lineAt = skipping ? -1 : partial - keep;
}

} // namespace

bool scanStart(StreamScan *scan, PatternSearch *searches, int32_t count, size_t windowBytes)
{
    scan->searches = searches;
    scan->count = count;
    scan->filled = scan->tail = 0;
    scan->start = scan->lineAt = 0;
    scan->overlap = 0;
    scan->failed = false;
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
        scan->window.resize(std::max<size_t>(windowBytes, 4096));
    } catch (...) {
        return false;
    }
    scan->spool = tmpfile();
    return scan->spool != nullptr;
}

uint8_t *scanSpace(StreamScan *scan, size_t *room)
{
    *room = scan->window.size() - scan->filled;
    return scan->window.data() + scan->filled;
}

void scanCommit(StreamScan *scan, size_t n)
{
    scan->filled += n;
    if (scan->filled == scan->window.size()) searchWindow(scan, false);
}

bool scanFinish(StreamScan *scan)
{
    searchWindow(scan, true);
    for (int32_t k = 0; k < scan->count; ++k) scan->searches[k].count = decltype(scan->searches[k].count)(scan->counts[size_t(k)]);
    return !scan->failed && fflush(scan->spool) == 0 && !ferror(scan->spool);
}

bool scanWriteLog(StreamScan *scan, vlx_write_fn log, void *opaque)
{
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
}

namespace {

/* The window: large enough that a team's start is nothing beside its scan,
 * small beside the blocks decoded ahead. */
constexpr size_t kWindowBytes = size_t(32) << 20;

} // namespace

int32_t scanArchive(const char *name, PatternSearch *searches, int32_t count, vlx_write_fn log, void *opaque,
                    const vlx_settings &given, int64_t decodedBytes)
{
    vlx_settings settings = given;
    const size_t windowBytes = size_t(std::min<int64_t>(int64_t(kWindowBytes), decodedBytes / 4));
    settings.decoded_limit = decodedBytes - int64_t(windowBytes);

    vlx_reader *reader = nullptr;
    const int32_t opened = vlx_reader_open_file(&reader, &settings, name);
    if (opened != CODEC_OK) return opened;
    StreamScan scan;
    int32_t result = scanStart(&scan, searches, count, windowBytes) ? CODEC_OK : CODEC_ERR_MEMORY;
    while (result == CODEC_OK) {
        size_t room = 0;
        uint8_t *const space = scanSpace(&scan, &room);
        const int64_t got = vlx_reader_read(reader, space, room);
        if (got < 0) result = int32_t(got);
        if (got <= 0) break;
        scanCommit(&scan, size_t(got));
    }
    vlx_reader_free(reader);
    if (result == CODEC_OK && (!scanFinish(&scan) || !scanWriteLog(&scan, log, opaque))) result = VLX_ERR_WRITE;
    scanEnd(&scan);
    return result;
}
