/*
 * search.cpp - the search mode: restore every archive named in QUILLFEN.lst
 * into memory and run every pattern of QUILLFEN.ini over it, counting exact
 * patterns with Lodestar and logging the lines that wildcard patterns match
 * (Trawlnet) to QUILLFEN.log.
 *
 * The archives are restored side by side on a thread of their own (see
 * restore.h) while this thread searches them in list order, so many small
 * archives keep every core busy and the search of one overlaps the decoding
 * of the next.  Everything printed and logged comes from this thread, in
 * list order, exactly as if the archives were taken one at a time; the
 * first archive in the list that fails ends the run with its message, and
 * nothing is printed for the archives after it.  Each archive has memory
 * of its own of the fixed maximum size, so no archive's data is ever moved;
 * the restore bounds every entry by that size and proves that the entries
 * cover [0, size) before it hands an archive over, so the scanners only
 * ever see bytes that were written for the current archive.
 */
#include "search/matchers.h"
#include "vlx/files.h"
#include "vlx/memory.h"
#include "vlx/restore.h"
#include "search/scan.h"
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
/* Patterns searched by one team at a time. */
constexpr size_t kPatternBatch = 64;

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

/* Searches a restored archive a batch of patterns at a time, each with one
 * team (SearchPatterns writes the log in pattern order as it goes). */
void searchArchive(const uint8_t *data, int64_t size, SideFile *patterns, FILE *log, uint64_t *wildcardTotal)
{
    LineReader lines{"QUILLFEN.ini", patterns->file, patterns->size, !patternsWarned};
    if (fseeko(patterns->file, 0, SEEK_SET) != 0) lines.remaining = 0;
    std::vector<std::string> batch;
    do {
        readPatterns(&lines, kPatternBatch, &batch);
        std::vector<PatternSearch> searches = searchesOf(batch);
        errno = 0;
        SearchPatterns(searches.data(), int32_t(searches.size()), data, size, log);
        if (ferror(log)) writeFailure("QUILLFEN.log");
        printCounts(batch, searches, wildcardTotal);
    } while (!batch.empty());
    patternsWarned = true;
    checkWrites(log);
}

int writeLog(void *opaque, const void *bytes, size_t n)
{
    return fwrite(bytes, 1, n, static_cast<FILE *>(opaque)) == n ? 0 : 1;
}

/* Searches an archive larger than a slot as it streams by, every pattern in
 * one pass, holding at most a slot's worth of decoded data. */
void searchStreamed(const ToolSettings &settings, const char *name, int threads, SideFile *patterns, FILE *log,
                    uint64_t *wildcardTotal)
{
    LineReader lines{"QUILLFEN.ini", patterns->file, patterns->size, !patternsWarned};
    if (fseeko(patterns->file, 0, SEEK_SET) != 0) lines.remaining = 0;
    std::vector<std::string> all;
    readPatterns(&lines, SIZE_MAX, &all);
    patternsWarned = true;
    std::vector<PatternSearch> searches = searchesOf(all);
    vlx_settings reading;
    vlx_settings_init(&reading);
    reading.threads = threads;
    reading.parallel_blocks = settings.parallelBlocks;
    reading.multicore = settings.multiCore;
    /* The decoded data held is the search's buffer at most, and no more
     * than the memory room takes: the reader counts a decoding block five
     * times its size, the estimate six and a half. */
    const int64_t room = std::max<int64_t>(1, memoryRoom() / 13 * 10);
    const int64_t held = std::min<int64_t>(int64_t(MaxSizeOfDecodedBuffer), room);
    errno = 0;
    const int32_t result =
        scanArchive(name, searches.data(), int32_t(searches.size()), writeLog, log, reading, held);
    if (ferror(log)) writeFailure("QUILLFEN.log");
    if (result == VLX_ERR_TOO_LARGE)
        reportFailure(held < int64_t(MaxSizeOfDecodedBuffer) ? ToolFailure{2, "\nNot enough memory!\n", false}
                                                             : limitFailure(),
                      name);
    if (result == VLX_ERR_OPEN) reportFailure(inputFailure(FILE_CANNOT_OPEN), name);
    if (result != CODEC_OK)
        reportFailure(ToolFailure{int(vlx_result_exit_code(result)), vlx_result_message(result), false}, name);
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
     * a time; -t restores with one worker, which may still run ahead.  An
     * archive that holds more than a slot ends the restore's run at it: it
     * is searched as it streams through the archive reader, and a new run
     * restores the archives after it. */
    const int threads = settings.multiCore ? omp_get_max_threads() : 1;
    uint64_t wildcardTotal = 0;
    for (size_t first = 0; first < names.size();) {
        const std::vector<std::string> part(names.begin() + std::ptrdiff_t(first), names.end());
        ArchiveRestore restore;
        restoreStart(&restore, part, decodedBuffer, threads, settings.parallelBlocks != 0,
                     settings.multiCore ? FEATURE_MULTITHREADING : 0);
        std::thread restoring(restoreRun, &restore);
        size_t streamed = names.size();
        for (size_t i = 0; i < part.size(); ++i) {
            const ListedArchive &archive = restoreWait(&restore, i);
            printf("Decompressing '%s' ...\n", archive.name.c_str());
            if (archive.streams) {
                streamed = first + i;
                break;
            }
            if (archive.failure.exitCode != 0) {
                /* No archive after it is opened; the restores under way end
                 * before the run does. */
                const ToolFailure failed = archive.failure;
                const std::string name = archive.name;
                restoring.join();
                restoreFinish(&restore);
                reportFailure(failed, name.c_str());
            }
            searchArchive(archive.data, archive.size, &patterns, log, &wildcardTotal);
            restoreRelease(&restore, i);
        }
        restoring.join();
        restoreFinish(&restore);
        if (streamed == names.size()) break;
        searchStreamed(settings, names[streamed].c_str(), threads, &patterns, log, &wildcardTotal);
        first = streamed + 1;
    }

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
