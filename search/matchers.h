/*
 * matchers.h - the search mode's two scanners over decoded data.
 *
 * Lodestar counts every occurrence of an exact pattern in a whole buffer;
 * Trawlnet decides whether one line fits a wildcard pattern, and
 * TrawlnetSearch cuts a buffer into lines, tests each one and logs the hits.
 * All of them read only the bytes they are given and keep no state.
 */
#ifndef QUILLFEN_MATCHERS_H
#define QUILLFEN_MATCHERS_H

#include <cstdint>
#include <cstdio>

class ScanTeam;

/* Data up to this size is scanned directly, larger data with the skip table. */
constexpr int64_t LODESTAR_DIRECT_LIMIT = 960;
/* Lines longer than this are never tested. */
constexpr int32_t TRAWLNET_LINE_LIMIT = 960;
/* Buffers from this size on are scanned in chunks by a team of the default
 * size: a team starts in tens of microseconds, a serial scan of 1 MiB takes
 * several hundred, so smaller buffers stay on the calling thread. */
constexpr int64_t MATCHERS_PARALLEL_LIMIT = int64_t(1) << 20;

/* Number of positions p, 0 <= p <= n - length, where the length pattern bytes
 * stand in data, overlapping occurrences included; byte for byte, so case
 * matters.  0 when length < 1 or length > n. */
uint64_t Lodestar(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n);

/* Lodestar's count from data cut into chunks pieces (1: one serial scan; at
 * most one per window) counted by a team of the default size; the same count
 * for any chunks and any team.  Lodestar picks the chunks from the size. */
uint64_t LodestarChunked(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n, int32_t chunks);

/* True when pattern bytes i .. length-1 match line bytes j .. size-1 as a
 * whole, with the wildcards '*' (any run), '@' (one byte or none), '#' (one
 * byte), '$' (one ASCII letter), '%' (one byte that is no ASCII letter); other
 * bytes match themselves with ASCII letters folded.  Reads line bytes below
 * size only; patterns longer than 255 bytes match nothing.  The work is
 * bounded by about length * size steps whatever the pattern, so hostile
 * lines cannot stall it. */
bool Trawlnet(const uint8_t *pattern, int32_t length, int32_t i, const uint8_t *line, int32_t size, int32_t j);

/* The same answer as Trawlnet from a bit-parallel automaton over the pattern
 * positions, in about size * length / 64 steps; Trawlnet falls back to it
 * when backtracking gets too costly.  Patterns of 0 to 255 bytes. */
bool TrawlnetAutomaton(const uint8_t *pattern, int32_t length, int32_t i, const uint8_t *line, int32_t size,
                       int32_t j);

/* Tests every line of data (cut at LF; the end of the data ends a last line
 * without LF) of at most TRAWLNET_LINE_LIMIT bytes against the pattern and
 * returns the number that match.  Each match is written to log (when not
 * null) with its LF, or followed by one LF when it had none.  An empty line
 * after a final pair of LF bytes is not tested. */
uint64_t TrawlnetSearch(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n, FILE *log);

/* TrawlnetSearch with data cut at line starts into about chunks pieces (1: one
 * serial scan) searched by a team of the default size, each collecting its
 * hits, then logged in line order: the same count and log bytes for any
 * chunks and any team.  TrawlnetSearch picks the chunks from the size. */
uint64_t TrawlnetSearchChunked(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n, FILE *log,
                               int32_t chunks);

/* One pattern of a search and its count: Lodestar's for an exact pattern,
 * TrawlnetSearch's for a wildcard one. */
struct PatternSearch {
    const uint8_t *pattern = nullptr;
    int32_t length = 0;
    bool wildcard = false;
    uint64_t count = 0;
    uint64_t logged = 0; /* bytes of its hits written to the log */
};

/* Runs every search over data with one team of the default size, the pieces
 * of all patterns (about chunks each, as for the functions above) shared out
 * together: one team start per buffer instead of one per pattern, and no
 * pattern waits for the slowest piece of the one before.  Counts are those
 * of Lodestar and TrawlnetSearch, and the wildcard patterns' hits go to log
 * (when not null) as TrawlnetSearch writes them, pattern after pattern, for
 * any chunks and any team; each search's logged says how many bytes of the
 * log are its own. */
void SearchPatterns(PatternSearch *searches, int32_t count, const uint8_t *data, int64_t n, int32_t chunks,
                    FILE *log);

/* The same with the pieces shared out by team (null: an OpenMP team of the
 * default size), whose threads sleep between searches. */
void SearchPatterns(PatternSearch *searches, int32_t count, const uint8_t *data, int64_t n, int32_t chunks,
                    FILE *log, ScanTeam *team);

/* SearchPatterns with the chunks that Lodestar and TrawlnetSearch pick (for
 * team's threads when a team is given). */
void SearchPatterns(PatternSearch *searches, int32_t count, const uint8_t *data, int64_t n, FILE *log);
void SearchPatterns(PatternSearch *searches, int32_t count, const uint8_t *data, int64_t n, FILE *log,
                    ScanTeam *team);

/* True when the pattern holds one of the wildcard bytes "*@$#%". */
bool HasWildcard(const uint8_t *pattern, int32_t length);

#endif
