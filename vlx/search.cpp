/*
 * search.cpp - the search mode: restore every archive named in QUILLFEN.lst
 * and run every pattern of QUILLFEN.ini over its decoded data, counting
 * exact patterns with Lodestar and logging the lines that wildcard patterns
 * match (Trawlnet) to QUILLFEN.log.
 *
 * The archives are restored side by side on threads of their own (see
 * restore.h) into pieces of one buffer, while this thread searches the
 * pieces of the archive at the head of the list as they come, every pattern
 * over each piece at once (scan.h), so the search of an archive overlaps
 * the decoding of its later blocks and of the archives after it.
 * Counts and log are those of a search over the archive's whole data:
 * occurrences and lines that cross the pieces' ends are carried over, and
 * the hits are logged pattern after pattern once the archive is restored
 * whole.  Everything printed and logged comes from this thread, in list
 * order, exactly as if the archives were taken one at a time; the first
 * archive in the list that fails ends the run with its message, and
 * nothing is printed or logged for it or the archives after it.
 */
#include "search/matchers.h"
#include "vlx/files.h"
#include "vlx/memory.h"
#include "vlx/restore.h"
#include "search/scan.h"
#include "search/scan_team.h"
#include "vlx/tool.h"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr int32_t kLineBytes = 255;
/* Data searched by this thread alone between two looks at the restore. */
constexpr size_t kSerialSlice = size_t(1) << 20;
/* Patterns that one thread scans faster than all cores decode (about
 * 1.4 GB/s for four): with more, the search takes a team for much work
 * even while the blocks decode. */
constexpr size_t kSerialPatterns = 16;
/* Bytes times patterns from which a team scans a piece: about 40 ms of
 * one thread's work. */
constexpr double kTeamWork = double(int64_t(64) << 20);

/* A side file opened for reading, with the size taken when it was opened. */
struct SideFile {
    FILE *file = nullptr;
    int64_t size = 0;
};

/* A directory opens for reading too, and its "size" is nonsense: it is no
 * side file. */
bool openSide(const char *name, SideFile *side)
{
    side->file = fopen(name, "rb");
    if (!side->file) return false;
    struct stat st;
    if (fstat(fileno(side->file), &st) != 0 || S_ISDIR(st.st_mode) || fseeko(side->file, 0, SEEK_END) != 0 ||
        (side->size = ftello(side->file)) < 0 || fseeko(side->file, 0, SEEK_SET) != 0) {
        fclose(side->file);
        side->file = nullptr;
        return false;
    }
    return true;
}

/* Reads one side file line by line; with warn set, every line that is not
 * used as it stands gets one warning on standard error with its number. */
struct LineReader {
    const char *name;
    FILE *file;
    int64_t remaining; /* bytes of the file's size not read yet */
    bool warn;
    int64_t lineNumber = 0;
};

void warnLine(const LineReader &r, int64_t number, const char *reason)
{
    fprintf(stderr, "QUILLFEN: Warning: %s line %lld %s.\n", r.name, static_cast<long long>(number), reason);
}

/* Reads bytes until the next usable line: CR is dropped everywhere, a line
 * ends at LF, and one of 1 to 255 counted bytes is used; empty and longer
 * lines are skipped, and bytes after the last LF never form a line.  The line
 * is stored NUL-terminated (so it ends at its first NUL, if any).  Reads at
 * most the file's size in bytes; false at the end. */
bool nextLine(LineReader *r, char line[kLineBytes + 1])
{
    int32_t counted = 0;
    int32_t firstNul = -1;
    while (r->remaining > 0) {
        const int c = getc(r->file);
        if (c == EOF) break; /* the file shrank since its size was taken */
        --r->remaining;
        if (c == '\r') continue;
        if (c == '\n') {
            ++r->lineNumber;
            if (counted >= 1 && counted <= kLineBytes) {
                line[counted] = 0;
                if (r->warn && firstNul >= 0)
                    warnLine(*r, r->lineNumber, "holds a NUL byte: only the bytes before it are used");
                return true;
            }
            if (r->warn && counted > kLineBytes) warnLine(*r, r->lineNumber, "skipped: longer than 255 bytes");
            counted = 0;
            firstNul = -1;
            continue;
        }
        if (c == 0 && firstNul < 0 && counted < kLineBytes) firstNul = counted;
        if (counted < kLineBytes) line[counted] = char(c);
        if (counted <= kLineBytes) ++counted; /* 256 stands for "too long" */
    }
    if (r->warn && counted > 0) warnLine(*r, r->lineNumber + 1, "skipped: it has no line end");
    return false;
}

/* A failed write to the log or to standard output ends the run: the
 * counts on the screen would claim a search that did not happen. */
[[noreturn]] void writeFailure(const char *name)
{
    const int error = errno;
    fflush(stdout);
    fprintf(stderr, "IO error on file: %s!\n", name);
    printSystemReason(error);
    endProcess(1);
}

void checkWrites(FILE *log)
{
    if (ferror(log)) writeFailure("QUILLFEN.log");
    if (ferror(stdout)) writeFailure("-");
}

/* The patterns are read again for every archive; their lines are warned
 * about on the first reading only. */
bool patternsWarned = false;

unsigned long toLong(uint64_t v) { return static_cast<unsigned long>(v); }

/* The patterns of QUILLFEN.ini, read again for every archive, in order;
 * a line that starts with NUL holds no pattern.  At most `most` of them. */
void readPatterns(LineReader *patterns, size_t most, std::vector<std::string> *batch)
{
    char pattern[kLineBytes + 1];
    batch->clear();
    while (batch->size() < most && nextLine(patterns, pattern)) {
        if (pattern[0] == 0) continue;
        batch->emplace_back(pattern);
    }
}

std::vector<PatternSearch> searchesOf(const std::vector<std::string> &batch)
{
    std::vector<PatternSearch> searches(batch.size());
    for (size_t k = 0; k < batch.size(); ++k) {
        PatternSearch &s = searches[k];
        s.pattern = reinterpret_cast<const uint8_t *>(batch[k].data());
        s.length = int32_t(batch[k].size());
        s.wildcard = HasWildcard(s.pattern, s.length);
    }
    return searches;
}

/* The messages of searched patterns, exactly as if taken one by one. */
void printCounts(const std::vector<std::string> &batch, const std::vector<PatternSearch> &searches,
                 uint64_t *wildcardTotal)
{
    for (size_t k = 0; k < batch.size(); ++k) {
        const PatternSearch &s = searches[k];
        if (s.wildcard) {
            printf("Single-line-searching with Trawlnet for '%s' ...\n", batch[k].c_str());
            *wildcardTotal += s.count;
            printf("Trawlnet_totalhits: %lu\n", toLong(s.count));
        } else {
            printf("Entire-file-searching with Lodestar for '%s' ...\n", batch[k].c_str());
            printf("Lodestar_totalhits: %lu\n", toLong(s.count));
        }
    }
}

int writeLog(void *opaque, const void *bytes, size_t n)
{
    return fwrite(bytes, 1, n, static_cast<FILE *>(opaque)) == n ? 0 : 1;
}

/* The patterns of QUILLFEN.ini, all of them: each piece is searched for
 * every one.  They are warned about on the first archive searched whole, as
 * the lines are read again for it. */
void readAllPatterns(SideFile *patterns, bool warn, std::vector<std::string> *all)
{
    LineReader lines{"QUILLFEN.ini", patterns->file, patterns->size, warn};
    if (fseeko(patterns->file, 0, SEEK_SET) != 0) lines.remaining = 0;
    readPatterns(&lines, SIZE_MAX, all);
}

/* Searches archive i of the restore as its pieces come; ends the run with
 * the archive's failure, after the restore has ended. */
void searchArchive(ArchiveRestore *restore, std::thread *restoring, size_t i, SideFile *patterns, FILE *log,
                   ScanTeam *crew, uint64_t *wildcardTotal)
{
    printf("Decompressing '%s' ...\n", restore->archives[i].name.c_str());
    std::vector<std::string> all;
    readAllPatterns(patterns, false, &all);
    std::vector<PatternSearch> searches = searchesOf(all);
    StreamScan scan;
    if (!scanStart(&scan, searches.data(), int32_t(searches.size()), 0)) {
        restoring->join();
        restoreFinish(restore);
        reportFailure(ToolFailure{2, "\nNot enough memory!\n", false}, "");
    }
    DecodedPiece piece;
    bool last = false;
    errno = 0;
    ScanTeam solo(1);
    while (restoreNextPiece(restore, i, &piece, &last)) {
        /* One thread scans a few patterns faster than the blocks decode.
         * While they decode on every core, a search for a few patterns
         * keeps to this thread, a slice at a time: under load a team waits
         * for its slowest thread.  Once the restore is over or waits for
         * the search, and only for much work, the rest of the piece takes
         * the crew, whose threads sleep between pieces and so leave the
         * cores to the decode.  The last piece of an archive restored
         * whole logs its hits at once when none came before. */
        for (size_t at = 0; at < piece.size || (at == 0 && piece.size == 0);) {
            const bool team = double(piece.size - at) * double(all.size()) >= kTeamWork &&
                              (last || all.size() > kSerialPatterns || restoreIsAhead(restore, i));
            const size_t n = team ? piece.size - at : std::min(kSerialSlice, piece.size - at);
            scan.team = team ? crew : &solo;
            /* Before a slice lie the ones searched: room for the carry. */
            scanPiece(&scan, piece.data + at, n, kScanCarry, last && at + n == piece.size, last ? log : nullptr);
            at += n;
            if (n == 0) break;
        }
        restoreReleasePiece(restore, i, piece);
    }
    const ListedArchive &archive = restore->archives[i];
    if (archive.failure.exitCode != 0) {
        /* No archive after it is opened; the restores under way end
         * before the run does. */
        const ToolFailure failed = archive.failure;
        const std::string name = archive.name;
        scanEnd(&scan);
        restoring->join();
        restoreFinish(restore);
        reportFailure(failed, name.c_str());
    }
    const bool spooled = scanFinish(&scan, log);
    if (ferror(log) || !spooled || !scanWriteLog(&scan, writeLog, log)) writeFailure("QUILLFEN.log");
    scanEnd(&scan);
    if (!patternsWarned) {
        std::vector<std::string> again;
        readAllPatterns(patterns, true, &again);
        patternsWarned = true;
    }
    printCounts(all, searches, wildcardTotal);
    checkWrites(log);
}

} // namespace

int runSearch(const ToolSettings &settings)
{
    SideFile list, patterns;
    if (!openSide("QUILLFEN.lst", &list)) {
        printf("QUILLFEN: Can't open file QUILLFEN.lst.\n");
        return 1;
    }
    printf("Size of QUILLFEN.lst: %lu\n", toLong(uint64_t(list.size)));
    if (!openSide("QUILLFEN.ini", &patterns)) {
        printf("QUILLFEN: Can't open file QUILLFEN.ini.\n");
        return 1;
    }
    printf("Size of QUILLFEN.ini: %lu\n", toLong(uint64_t(patterns.size)));
    FILE *log = fopen("QUILLFEN.log", "wb");
    if (!log) {
        printf("QUILLFEN: Can't open file QUILLFEN.log.\n");
        return 1;
    }
    /* Hits arrive one line at a time; write them out in large pieces. */
    static char logBuffer[1 << 20];
    setvbuf(log, logBuffer, _IOFBF, sizeof logBuffer);
    printf("Allocating memory %lu MB ... ", toLong(MaxSizeOfDecodedBuffer >> 20));
    uint8_t *const decodedBuffer = static_cast<uint8_t *>(malloc(size_t(MaxSizeOfDecodedBuffer)));
    if (!decodedBuffer) {
        printf("\nQUILLFEN: Needed memory allocation denied!\n\n");
        return 1;
    }
    printf("OK\n");

    std::vector<std::string> names;
    char name[kLineBytes + 1];
    LineReader listLines{"QUILLFEN.lst", list.file, list.size, true};
    while (nextLine(&listLines, name)) names.push_back(name);

    /* -T keeps the whole run on one thread's worth of work: one archive at
     * a time; -t restores with one worker, which may still run ahead. */
    const int threads = settings.multiCore ? omp_get_max_threads() : 1;
    uint64_t wildcardTotal = 0;
    ArchiveRestore restore;
    restoreStart(&restore, names, decodedBuffer, threads, settings.parallelBlocks != 0,
                 settings.multiCore ? FEATURE_MULTITHREADING : 0);
    std::thread restoring(restoreRun, &restore);
    ScanTeam crew(omp_get_max_threads());
    for (size_t i = 0; i < names.size(); ++i) {
        searchArchive(&restore, &restoring, i, &patterns, log, &crew, &wildcardTotal);
        restoreNextArchive(&restore, i);
    }
    restoring.join();
    restoreFinish(&restore);

    printf("\nQUILLFEN: Total Trawlnet(wildcard) hits: %lu\n", toLong(wildcardTotal));
    errno = 0;
    if (fflush(log) != 0 || ferror(log)) writeFailure("QUILLFEN.log");
    errno = 0;
    if (fclose(log) != 0) writeFailure("QUILLFEN.log");
    printf("QUILLFEN: Done.\n");
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) writeFailure("-");
    fclose(patterns.file);
    fclose(list.file);
    free(decodedBuffer);
    return 0;
}
