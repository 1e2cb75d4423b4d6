/*
 * matchers.cpp - the exact scanner Lodestar and the wildcard line matcher
 * Trawlnet with the line search that feeds it.
 *
 * Why they are fast:
 * - Lodestar scans small data directly (one key test of first and last byte
 *   per position) and larger data with a Horspool skip table, whose unrolled
 *   skip loop touches about one byte in L of text that holds no occurrence;
 *   large data is cut into four runs scanned side by side, so that the
 *   dependent loads of one skip overlap with those of the others.
 * - The line search never looks at a line that cannot match: a wildcard
 *   pattern's longest run of plain bytes must stand, case folded, inside any
 *   line it matches, so the data is scanned for that run sixteen positions
 *   at a time (first and last byte of the run, SSE2) and only the lines that
 *   hold it are cut out and tested.  Patterns without plain bytes go line by
 *   line, cut by memchr, with a length test before the matcher.
 * - Trawlnet backtracks as written, except that a star followed by a plain
 *   byte jumps straight to the next line byte that could start the rest.  The
 *   backtracking may grow exponentially with the stars on hostile lines, so it
 *   runs on a step budget; past it, a bit-parallel automaton over the pattern
 *   positions gives the same answer in about length/64 * size steps.
 * - Large buffers are cut into chunks scanned by a team of the default size:
 *   Lodestar's chunks overlap by length - 1 bytes and each counts the
 *   occurrences that start in it; the line search's chunks own the lines that
 *   start in them and collect their hits, which are logged in line order as
 *   soon as the pieces before them are, so counts and log are those of one
 *   serial scan and only a bounded window of pieces holds hits.  The search
 *   mode hands all its patterns over at once, so the pieces of every pattern
 *   share one team: it starts once, and no pattern waits for the slowest
 *   piece of the one before.  The team is OpenMP's, or one given by the
 *   caller whose threads sleep between searches (scan_team.h).
 */
#include "search/matchers.h"

#include "search/scan_team.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t kPatternLimit = 255;

inline bool isLetter(uint8_t c) { return uint8_t((c | 0x20) - 'a') < 26; }
inline uint8_t fold(uint8_t c) { return uint8_t(c - 'a') < 26 ? uint8_t(c - 0x20) : c; }
inline bool isWildcard(uint8_t c) { return c == '*' || c == '@' || c == '$' || c == '#' || c == '%'; }

/* ---- Lodestar -------------------------------------------------------- */

inline bool innerEqual(const uint8_t *pattern, int32_t length, const uint8_t *at)
{
    return length <= 2 || memcmp(pattern + 1, at + 1, size_t(length) - 2) == 0;
}

uint64_t directScan(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n)
{
    const uint32_t key = uint32_t(pattern[0]) << 8 | pattern[length - 1];
    uint64_t count = 0;
    for (int64_t p = 0; p <= n - length; ++p) {
        const uint32_t k = uint32_t(data[p]) << 8 | data[p + length - 1];
        if (k == key && innerEqual(pattern, length, data + p)) ++count;
    }
    return count;
}

/* Horspool's skip table and its copy for the skip loop, in which the entry of
 * the last pattern byte is 0, so that a window ending in that byte stops the
 * loop and is then tested. */
struct SkipTable {
    int32_t shift[256];
    int32_t skip[256];
    int32_t lastShift;
};

/* Counts the occurrences that end on one of [s, end] (s starts one pattern
 * length minus one into the data). */
struct Lane {
    const uint8_t *s, *end;
};

/* The window ending at s is tested when its last byte is the pattern's. */
inline uint32_t testWindow(const uint8_t *pattern, int32_t length, const uint8_t *s)
{
    const uint8_t *window = s - (length - 1);
    return *s == pattern[length - 1] && *window == pattern[0] && innerEqual(pattern, length, window);
}

/* Three skips move at most 3 * length; the caller checks that there is room.
 * A stop on the last pattern byte keeps the window in place until tested. */
inline uint32_t stride(const uint8_t *pattern, int32_t length, const SkipTable &t, Lane &lane)
{
    const uint8_t *s = lane.s;
    s += t.skip[*s];
    s += t.skip[*s];
    s += t.skip[*s];
    uint32_t hit = 0;
    if (*s == pattern[length - 1]) {
        hit = testWindow(pattern, length, s);
        s += t.lastShift;
    }
    lane.s = s;
    return hit;
}

uint64_t finishLane(const uint8_t *pattern, int32_t length, const SkipTable &t, Lane lane)
{
    uint64_t count = 0;
    const int64_t room = 3 * int64_t(length);
    while (lane.end - lane.s >= room) count += stride(pattern, length, t, lane);
    for (; lane.s <= lane.end; lane.s += t.shift[*lane.s]) count += testWindow(pattern, length, lane.s);
    return count;
}

uint64_t skipScan(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n)
{
    SkipTable t;
    for (int32_t &s : t.shift) s = length;
    for (int32_t i = 0; i + 1 < length; ++i) t.shift[pattern[i]] = length - 1 - i;
    memcpy(t.skip, t.shift, sizeof t.skip);
    t.skip[pattern[length - 1]] = 0;
    t.lastShift = t.shift[pattern[length - 1]];

    /* Each skip waits for the byte it reads and the table entry of that byte,
     * so one window advances at the pace of two loads.  Large data is split
     * into four runs of window positions, scanned side by side so that their
     * loads overlap; each run counts the windows that start in it, so the
     * total is the same as that of one scan. */
    constexpr int kLanes = 4;
    const int64_t windows = n - length + 1;
    const int lanes = windows >= (int64_t(1) << 16) ? kLanes : 1;
    Lane lane[kLanes];
    for (int k = 0; k < lanes; ++k) {
        lane[k].s = data + windows * k / lanes + (length - 1);
        lane[k].end = data + windows * (k + 1) / lanes - 1 + (length - 1);
    }
    uint64_t count = 0;
    if (lanes == kLanes) {
        const int64_t room = 3 * int64_t(length);
        for (;;) {
            bool roomy = true;
            for (int k = 0; k < kLanes; ++k) roomy &= lane[k].end - lane[k].s >= room;
            if (!roomy) break;
            for (int k = 0; k < kLanes; ++k) count += stride(pattern, length, t, lane[k]);
        }
    }
    for (int k = 0; k < lanes; ++k) count += finishLane(pattern, length, t, lane[k]);
    return count;
}

/* ---- Trawlnet -------------------------------------------------------- */

struct Walk {
    const uint8_t *pattern;
    int32_t length;
    const uint8_t *line;
    int32_t size;
    int64_t budget;
};

/* 1: the rest matches, 0: it does not, -1: the step budget ran out. */
int backtrack(Walk &w, int32_t i, int32_t j)
{
    for (;;) {
        if (--w.budget < 0) return -1;
        if (i == w.length) return j == w.size;
        const uint8_t c = w.pattern[i];
        switch (c) {
        case '*':
            if (i + 1 == w.length) return 1; /* a final star takes the rest of the line */
            if (!isWildcard(w.pattern[i + 1])) {
                /* The rest begins with a plain byte: every position before
                 * its next occurrence would fail at once. */
                const uint8_t want = fold(w.pattern[i + 1]);
                const int32_t from = j;
                while (j < w.size && fold(w.line[j]) != want) ++j;
                w.budget -= j - from;
                if (j == w.size) return 0;
            }
            if (const int r = backtrack(w, i + 1, j)) return r;
            if (j == w.size) return 0;
            ++j;
            break;
        case '@':
            if (const int r = backtrack(w, i + 1, j)) return r;
            if (j == w.size) return 0;
            ++i, ++j;
            break;
        case '#':
            if (j == w.size) return 0;
            ++i, ++j;
            break;
        case '$':
            if (j == w.size || !isLetter(w.line[j])) return 0;
            ++i, ++j;
            break;
        case '%':
            if (j == w.size || isLetter(w.line[j])) return 0;
            ++i, ++j;
            break;
        default:
            if (j == w.size || fold(c) != fold(w.line[j])) return 0;
            ++i, ++j;
            break;
        }
    }
}

/* A set of pattern positions 0..255; bit `length` means "all matched". */
struct States {
    uint64_t w[4];
};

inline States operator&(const States &a, const States &b)
{
    return {{a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]}};
}
inline States operator|(const States &a, const States &b)
{
    return {{a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]}};
}
inline bool operator==(const States &a, const States &b)
{
    return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}
inline bool empty(const States &a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }
/* Every position one further: what a pattern byte leads to once it matched. */
inline States advance(const States &a)
{
    return {{a.w[0] << 1, a.w[1] << 1 | a.w[0] >> 63, a.w[2] << 1 | a.w[1] >> 63, a.w[3] << 1 | a.w[2] >> 63}};
}
inline void add(States &a, int32_t i) { a.w[i >> 6] |= uint64_t(1) << (i & 63); }
inline bool has(const States &a, int32_t i) { return (a.w[i >> 6] >> (i & 63)) & 1; }

/* '*' and '@' may match nothing, so they pass their states on for free. */
inline States close(States s, const States &optional)
{
    for (;;) {
        const States t = s | advance(s & optional);
        if (t == s) return s;
        s = t;
    }
}

} // namespace

namespace {

/* One serial scan of the whole of data. */
uint64_t lodestarSerial(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n)
{
    if (n <= LODESTAR_DIRECT_LIMIT) return directScan(pattern, length, data, n);
    return skipScan(pattern, length, data, n);
}

/* Chunks for a buffer of n bytes: one below MATCHERS_PARALLEL_LIMIT, else a
 * few per thread of the team, none smaller than about half a limit. */
int32_t chunksFor(int64_t n, int threads)
{
    if (n < MATCHERS_PARALLEL_LIMIT) return 1;
    const int64_t bySize = 2 * n / MATCHERS_PARALLEL_LIMIT;
    return int32_t(std::min<int64_t>(bySize, 4 * int64_t(threads)));
}

int32_t chunksFor(int64_t n) { return chunksFor(n, omp_get_max_threads()); }

/* Start of piece k of chunks over [0, total): the pieces cover it exactly. */
inline int64_t cut(int64_t total, int32_t k, int32_t chunks)
{
    return total / chunks * k + total % chunks * k / chunks;
}

} // namespace

uint64_t LodestarChunked(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n, int32_t chunks)
{
    PatternSearch search;
    search.pattern = pattern, search.length = length;
    SearchPatterns(&search, 1, data, n, chunks, nullptr);
    return search.count;
}

uint64_t Lodestar(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n)
{
    return LodestarChunked(pattern, length, data, n, chunksFor(n));
}

bool HasWildcard(const uint8_t *pattern, int32_t length)
{
    for (int32_t i = 0; i < length; ++i)
        if (isWildcard(pattern[i])) return true;
    return false;
}

/* Same answer as the backtracking: the set of pattern positions reachable
 * after each line byte, every alternative at once. */
bool TrawlnetAutomaton(const uint8_t *pattern, int32_t length, int32_t i, const uint8_t *line, int32_t size,
                       int32_t j)
{
    if (length < 0 || length > kPatternLimit || i < 0 || i > length || size < 0 || j < 0 || j > size) return false;
    States star{}, optional{}, any{}, letter{}, other{};
    States plain[256] = {}; /* by folded byte */
    for (int32_t k = i; k < length; ++k) {
        switch (pattern[k]) {
        case '*': add(star, k); add(optional, k); break;
        case '@': add(optional, k); add(any, k); break;
        case '#': add(any, k); break;
        case '$': add(letter, k); break;
        case '%': add(other, k); break;
        default: add(plain[fold(pattern[k])], k); break;
        }
    }
    States s{};
    add(s, i);
    s = close(s, optional);
    for (; j < size && !empty(s); ++j) {
        const uint8_t c = line[j];
        const States step = any | (isLetter(c) ? letter : other) | plain[fold(c)];
        s = close(advance(s & step) | (s & star), optional);
    }
    return j == size && has(s, length);
}

bool Trawlnet(const uint8_t *pattern, int32_t length, int32_t i, const uint8_t *line, int32_t size, int32_t j)
{
    if (length < 0 || length > kPatternLimit || i < 0 || i > length || size < 0 || j < 0 || j > size) return false;
    /* Ordinary patterns finish in a few steps per line byte. */
    Walk w{pattern, length, line, size, 16 * (int64_t(size - j) + 1) + 4 * int64_t(length - i) + 64};
    const int r = backtrack(w, i, j);
    if (r >= 0) return r == 1;
    return TrawlnetAutomaton(pattern, length, i, line, size, j);
}

namespace {

struct LinePlan {
    const uint8_t *pattern;
    int32_t length;
    int64_t minSize, maxSize;   /* no line outside these sizes can match */
    bool matchesEmpty;          /* an empty line is a hit */
    uint8_t run[kPatternLimit]; /* longest run of plain bytes, folded */
    int32_t runLength;
};

LinePlan plan(const uint8_t *pattern, int32_t length)
{
    LinePlan p{pattern, length, 0, 0, false, {}, 0};
    bool star = false;
    int32_t best = 0, bestAt = 0;
    for (int32_t k = 0, runStart = 0; k <= length; ++k) {
        const bool plainByte = k < length && !isWildcard(pattern[k]) && pattern[k] != '\n';
        if (k < length) {
            star |= pattern[k] == '*';
            p.minSize += pattern[k] != '*' && pattern[k] != '@';
        }
        if (!plainByte) {
            if (k - runStart > best) best = k - runStart, bestAt = runStart;
            runStart = k + 1;
        }
    }
    p.maxSize = star ? INT64_MAX : length;
    const uint8_t none = 0;
    p.matchesEmpty = p.minSize == 0 && Trawlnet(pattern, length, 0, &none, 0, 0);
    p.runLength = best;
    for (int32_t k = 0; k < best; ++k) p.run[k] = fold(pattern[bestAt + k]);
    return p;
}

/* Tests the line [start, end) (end is an LF or the end of the data) and hands
 * a hit to the sink. */
template <class Sink>
inline bool testLine(const LinePlan &p, const uint8_t *data, int64_t start, int64_t end, Sink &sink)
{
    const int64_t size = end - start;
    if (size > TRAWLNET_LINE_LIMIT || size < p.minSize || size > p.maxSize) return false;
    if (!Trawlnet(p.pattern, p.length, 0, data + start, int32_t(size), 0)) return false;
    sink(start, end);
    return true;
}

/* Writes the line [start, end) to the log with its LF, or with one LF added
 * when it ends at the end of the data.  Lines that follow each other in the
 * data may come as one piece: the bytes are the same. */
void logLines(const uint8_t *data, int64_t start, int64_t end, int64_t n, FILE *log)
{
    if (end < n) {
        fwrite(data + start, 1, size_t(end - start) + 1, log);
    } else {
        fwrite(data + start, 1, size_t(end - start), log);
        fputc('\n', log);
    }
}

/* A byte of the run as a compare against (x | mask): letters in either case
 * become lower case under | 0x20, and no other byte does. */
struct FoldedByte {
    uint8_t mask, value;
};
inline FoldedByte folded(uint8_t c)
{
    return isLetter(c) ? FoldedByte{0x20, uint8_t(c | 0x20)} : FoldedByte{0, c};
}

inline bool runAt(const LinePlan &p, const uint8_t *at)
{
    for (int32_t k = 0; k < p.runLength; ++k)
        if (fold(at[k]) != p.run[k]) return false;
    return true;
}

/* First position q >= from with the folded run at q, or -1. */
int64_t findRun(const LinePlan &p, const uint8_t *data, int64_t n, int64_t from)
{
    const int32_t r = p.runLength;
    const int64_t last = n - r;
    const FoldedByte head = folded(p.run[0]), tail = folded(p.run[r - 1]);
    int64_t q = from;
#if defined(__SSE2__)
    const __m128i headMask = _mm_set1_epi8(char(head.mask)), headValue = _mm_set1_epi8(char(head.value));
    const __m128i tailMask = _mm_set1_epi8(char(tail.mask)), tailValue = _mm_set1_epi8(char(tail.value));
    for (; q + 15 <= last; q += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + q));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + q + r - 1));
        const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, headMask), headValue),
                                          _mm_cmpeq_epi8(_mm_or_si128(b, tailMask), tailValue));
        for (unsigned bits = unsigned(_mm_movemask_epi8(hit)); bits != 0; bits &= bits - 1) {
            const int64_t at = q + __builtin_ctz(bits);
            if (runAt(p, data + at)) return at;
        }
    }
#endif
    for (; q <= last; ++q)
        if (uint8_t(data[q] | head.mask) == head.value && runAt(p, data + q)) return q;
    return -1;
}

} // namespace

namespace {

/* First position at or after from (below to) that holds no LF, or to. */
int64_t lfRunEnd(const uint8_t *data, int64_t from, int64_t to)
{
    int64_t q = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    for (; q + 16 <= to; q += 16) {
        const unsigned same =
            unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + q)), lf)));
        if (same != 0xFFFF) return q + __builtin_ctz(~same);
    }
#endif
    while (q < to && data[q] == '\n') ++q;
    return q;
}

/* Tests the lines that start in [from, to), where from is a line start and to
 * is a line start or n; lines end at their LF or at n.  Reads no byte at or
 * past to, except n - 1 to spot the empty line after a final pair of LFs,
 * which is not tested. */
template <class Sink>
uint64_t searchLines(const LinePlan &p, const uint8_t *data, int64_t from, int64_t to, int64_t n, Sink &sink)
{
    uint64_t count = 0;
    if (p.runLength > 0) {
        /* Only lines that hold the run can match.  The run holds no LF, so an
         * occurrence lies inside one line; from is always a line start. */
        while (from < to) {
            const int64_t q = findRun(p, data, to, from);
            if (q < 0) break;
            const void *before = memrchr(data + from, '\n', size_t(q - from));
            const int64_t start = before ? static_cast<const uint8_t *>(before) - data + 1 : from;
            const void *lf = memchr(data + q, '\n', size_t(to - q));
            const int64_t end = lf ? static_cast<const uint8_t *>(lf) - data : to;
            count += testLine(p, data, start, end, sink);
            from = end + 1;
        }
        return count;
    }

    for (int64_t start = from; start < to;) {
        if (p.matchesEmpty && data[start] == '\n') {
            /* A run of LF bytes is a run of empty lines, all of them hits
             * and logged as one piece: text with many blank lines (or
             * nothing else) costs no call per line. */
            const int64_t past = lfRunEnd(data, start, to);
            const int64_t last = past == n && n > 1 ? past - 2 : past - 1; /* the final empty line is no line */
            if (last >= start) {
                count += uint64_t(last - start + 1);
                sink(start, last);
            }
            start = past;
            continue;
        }
        const void *lf = memchr(data + start, '\n', size_t(to - start));
        const int64_t end = lf ? static_cast<const uint8_t *>(lf) - data : to;
        /* The first line is tested even when it is an LF alone. */
        const bool finalEmpty = start > 0 && start == n - 1 && end == start;
        if (!finalEmpty) count += testLine(p, data, start, end, sink);
        start = end + 1;
    }
    return count;
}

/* Lines [start, end) of a buffer: one hit, or hits that follow each other. */
struct LineRun {
    int64_t start, end;
};

/* Pieces of a search: Lodestar's windows or TrawlnetSearch's line starts
 * cut into at most chunks pieces; 0 when there is nothing to scan. */
int32_t piecesOf(const PatternSearch &s, int64_t n, int32_t chunks)
{
    if (s.wildcard) {
        if (n <= 0 || s.length < 0 || s.length > kPatternLimit) return 0;
        return int32_t(std::max<int64_t>(1, std::min<int64_t>(chunks, n)));
    }
    if (s.length < 1 || s.length > n) return 0;
    return int32_t(std::max<int64_t>(1, std::min<int64_t>(chunks, n - s.length + 1)));
}

/* Lodestar's piece k: the windows that start in [cut(k), cut(k + 1)) and the
 * length - 1 bytes after them, so every occurrence is counted once, by the
 * piece where it starts. */
uint64_t lodestarPiece(const PatternSearch &s, const uint8_t *data, int64_t n, int32_t k, int32_t pieces)
{
    const int64_t windows = n - s.length + 1;
    const int64_t from = cut(windows, k, pieces), to = cut(windows, k + 1, pieces);
    return to > from ? lodestarSerial(s.pattern, s.length, data + from, to - from + s.length - 1) : 0;
}

/* TrawlnetSearch's piece k owns the lines that start in [cut(k), cut(k + 1)):
 * it runs from the first line start at or after cut(k) (if there is one
 * before cut(k + 1)) to the first one at or after cut(k + 1), or to n.  The
 * two searches for a line start stop at the first LF, and a piece searches
 * past its nominal end only when a line start lies inside it, so the pieces
 * scanned add up to about the data once.  Hits go to *mine when it is set,
 * lines that follow each other as one run. */
uint64_t trawlPiece(const LinePlan &p, const uint8_t *data, int64_t n, int32_t k, int32_t pieces,
                    std::vector<LineRun> *mine)
{
    const int64_t low = cut(n, k, pieces), high = cut(n, k + 1, pieces);
    int64_t from = 0;
    if (k > 0) {
        const void *lf = memchr(data + low - 1, '\n', size_t(high - low));
        if (!lf) return 0;
        from = static_cast<const uint8_t *>(lf) - data + 1;
    }
    int64_t to = n;
    if (k + 1 < pieces) {
        const void *lf = memchr(data + high - 1, '\n', size_t(n - high + 1));
        if (lf) to = static_cast<const uint8_t *>(lf) - data + 1;
    }
    if (!mine) {
        auto drop = [](int64_t, int64_t) {};
        return searchLines(p, data, from, to, n, drop);
    }
    auto keep = [mine](int64_t start, int64_t end) {
        if (!mine->empty() && mine->back().end + 1 == start)
            mine->back().end = end;
        else
            mine->push_back({start, end});
    };
    return searchLines(p, data, from, to, n, keep);
}

} // namespace

void SearchPatterns(PatternSearch *searches, int32_t count, const uint8_t *data, int64_t n, int32_t chunks, FILE *log)
{
    SearchPatterns(searches, count, data, n, chunks, log, nullptr);
}

void SearchPatterns(PatternSearch *searches, int32_t count, const uint8_t *data, int64_t n, int32_t chunks, FILE *log,
                    ScanTeam *team)
{
    /* Task t is piece t - first[i] of search i, in pattern order.  Each task
     * counts into its own slot, and its hits are logged in task order, so the
     * log is that of the patterns taken one by one. */
    const size_t searchCount = size_t(std::max(0, count));
    std::vector<int32_t> first(searchCount + 1, 0), pieces(searchCount);
    std::vector<LinePlan> plans(searchCount);
    for (size_t i = 0; i < searchCount; ++i) {
        PatternSearch &s = searches[i];
        pieces[i] = piecesOf(s, n, chunks);
        first[i + 1] = first[i] + pieces[i];
        /* Only a pattern of at most kPatternLimit bytes has a plan. */
        if (s.wildcard && pieces[i] > 0) plans[i] = plan(s.pattern, s.length);
    }
    const int32_t tasks = first[searchCount];
    std::vector<uint64_t> counts(size_t(tasks), 0), logged(size_t(tasks), 0);
    auto scan = [&](int32_t t, std::vector<LineRun> *mine) {
        const size_t i = size_t(std::upper_bound(first.begin(), first.end(), t) - first.begin()) - 1;
        const PatternSearch &s = searches[i];
        const int32_t k = t - first[i];
        counts[size_t(t)] = s.wildcard ? trawlPiece(plans[i], data, n, k, pieces[i], log ? mine : nullptr)
                                       : lodestarPiece(s, data, n, k, pieces[i]);
        /* A run [start, end) is logged with its LF, or with one added at
         * the end of the data: end - start + 1 bytes either way. */
        for (const LineRun &h : *mine) logged[size_t(t)] += uint64_t(h.end - h.start + 1);
    };
    auto write = [&](const std::vector<LineRun> &mine) {
        for (const LineRun &h : mine) logLines(data, h.start, h.end, n, log);
    };
    const int threads = team ? team->threads() : omp_get_max_threads();
    if (tasks == 1 || (tasks > 1 && threads == 1)) {
        /* One thread: no region, whose start would wake the idle threads
         * of the last team. */
        for (int32_t t = 0; t < tasks; ++t) {
            std::vector<LineRun> mine;
            scan(t, &mine);
            write(mine);
        }
    } else if (tasks > 1) {
        /* Tasks are taken in order; a finished task leaves its hits and
         * whoever finishes the oldest unlogged one logs every finished task
         * from there on.  No task starts more than `window` tasks ahead of
         * the log, which bounds the hits held; the task the log waits for
         * has always started, so the wait ends. */
        const int32_t window = 4 * std::max(1, threads);
        std::vector<std::vector<LineRun>> held(static_cast<size_t>(tasks));
        std::vector<uint8_t> finished(static_cast<size_t>(tasks), 0);
        std::atomic<int32_t> taken{0}, logged{0};
        /* This call's own lock: a named critical section would be one lock
         * for every search of the process at once. */
        std::mutex logging;
        const std::function<void()> work = [&] {
            for (;;) {
                const int32_t t = taken.fetch_add(1, std::memory_order_relaxed);
                if (t >= tasks) break;
                while (t >= logged.load(std::memory_order_acquire) + window) std::this_thread::yield();
                std::vector<LineRun> mine;
                scan(t, &mine);
                {
                    const std::lock_guard<std::mutex> hold(logging);
                    held[size_t(t)] = std::move(mine);
                    finished[size_t(t)] = 1;
                    int32_t next = logged.load(std::memory_order_relaxed);
                    for (; next < tasks && finished[size_t(next)]; ++next) {
                        write(held[size_t(next)]);
                        std::vector<LineRun>().swap(held[size_t(next)]);
                    }
                    logged.store(next, std::memory_order_release);
                }
            }
        };
        if (team) {
            team->run(work);
        } else {
#pragma omp parallel
            work();
        }
    }
    for (size_t i = 0; i < searchCount; ++i) {
        searches[i].count = searches[i].logged = 0;
        for (int32_t t = first[i]; t < first[i + 1]; ++t) {
            searches[i].count += counts[size_t(t)];
            searches[i].logged += logged[size_t(t)];
        }
    }
}

void SearchPatterns(PatternSearch *searches, int32_t count, const uint8_t *data, int64_t n, FILE *log)
{
    SearchPatterns(searches, count, data, n, chunksFor(n), log);
}

void SearchPatterns(PatternSearch *searches, int32_t count, const uint8_t *data, int64_t n, FILE *log,
                    ScanTeam *team)
{
    const int32_t chunks = team ? chunksFor(n, team->threads()) : chunksFor(n);
    SearchPatterns(searches, count, data, n, chunks, log, team);
}

uint64_t TrawlnetSearchChunked(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n, FILE *log,
                               int32_t chunks)
{
    PatternSearch search;
    search.pattern = pattern, search.length = length, search.wildcard = true;
    SearchPatterns(&search, 1, data, n, chunks, log);
    return search.count;
}

uint64_t TrawlnetSearch(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n, FILE *log)
{
    return TrawlnetSearchChunked(pattern, length, data, n, log, chunksFor(n));
}
