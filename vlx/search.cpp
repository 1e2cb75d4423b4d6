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
#include "vlx/matchers.h"
#include "vlx/restore.h"
#include "vlx/tool.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kLineBytes = 255;
/* Patterns searched by one team at a time. */
constexpr size_t kPatternBatch = 64;

/* A side file opened for reading, with the size taken when it was opened. */
struct SideFile {
    FILE *file = nullptr;
    int64_t size = 0;
};

bool openSide(const char *name, SideFile *side)
{
    side->file = fopen(name, "rb");
    if (!side->file) return false;
    if (fseeko(side->file, 0, SEEK_END) != 0 || (side->size = ftello(side->file)) < 0 ||
        fseeko(side->file, 0, SEEK_SET) != 0) {
        fclose(side->file);
        side->file = nullptr;
        return false;
    }
    return true;
}

/* Reads bytes until the next usable line: CR is dropped everywhere, a line
 * ends at LF, and one of 1 to 255 counted bytes is used; empty and longer
 * lines are skipped, and bytes after the last LF never form a line.  The line
 * is stored NUL-terminated (so it ends at its first NUL, if any).  Reads at
 * most the file's size in bytes, counted in *remaining; false at the end. */
bool nextLine(FILE *file, int64_t *remaining, char line[kLineBytes + 1])
{
    int32_t counted = 0;
    while (*remaining > 0) {
        const int c = getc(file);
        if (c == EOF) break; /* the file shrank since its size was taken */
        --*remaining;
        if (c == '\r') continue;
        if (c == '\n') {
            if (counted >= 1 && counted <= kLineBytes) {
                line[counted] = 0;
                return true;
            }
            counted = 0;
            continue;
        }
        if (counted < kLineBytes) line[counted] = char(c);
        if (counted <= kLineBytes) ++counted; /* 256 stands for "too long" */
    }
    return false;
}

unsigned long toLong(uint64_t v) { return static_cast<unsigned long>(v); }

} // namespace

int runSearch(char ** /* the search mode takes no names */)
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
    int64_t listLeft = list.size;
    while (nextLine(list.file, &listLeft, name)) names.push_back(name);

    /* -T keeps the whole run on one thread's worth of work: one archive at
     * a time; -t restores with one worker, which may still run ahead. */
    ArchiveRestore restore;
    restoreStart(&restore, names, decodedBuffer, settings.multiCore ? omp_get_max_threads() : 1,
                 settings.parallelBlocks != 0, codecFeatures());
    std::thread restoring;
    if (!names.empty()) restoring = std::thread(restoreRun, &restore);

    uint32_t wildcardTotal = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const ListedArchive &archive = restoreWait(&restore, i);
        printf("Decompressing '%s' ...\n", archive.name.c_str());
        if (archive.failure.exitCode != 0) reportFailure(archive.failure, archive.name.c_str());
        const uint8_t *const data = archive.data;
        const int64_t size = archive.size;

        /* The patterns are searched a batch at a time with one team each
         * (SearchPatterns writes the log in pattern order as it goes); the
         * messages come out afterwards, exactly as if the patterns were
         * taken one by one. */
        int64_t patternsLeft = patterns.size;
        if (fseeko(patterns.file, 0, SEEK_SET) != 0) patternsLeft = 0;
        char pattern[kLineBytes + 1];
        std::vector<std::string> batch;
        std::vector<PatternSearch> searches;
        for (bool more = true; more;) {
            batch.clear();
            searches.clear();
            while (batch.size() < kPatternBatch && (more = nextLine(patterns.file, &patternsLeft, pattern))) {
                if (pattern[0] == 0) continue; /* a line that starts with NUL holds no pattern */
                batch.emplace_back(pattern);
            }
            searches.resize(batch.size());
            for (size_t k = 0; k < batch.size(); ++k) {
                PatternSearch &s = searches[k];
                s.pattern = reinterpret_cast<const uint8_t *>(batch[k].data());
                s.length = int32_t(batch[k].size());
                s.wildcard = HasWildcard(s.pattern, s.length);
            }
            SearchPatterns(searches.data(), int32_t(searches.size()), data, size, log);
            for (size_t k = 0; k < batch.size(); ++k) {
                const PatternSearch &s = searches[k];
                if (s.wildcard) {
                    printf("Single-line-searching with Trawlnet for '%s' ...\n", batch[k].c_str());
                    wildcardTotal += s.count;
                    printf("Trawlnet_totalhits: %lu\n", toLong(s.count));
                } else {
                    printf("Entire-file-searching with Lodestar for '%s' ...\n", batch[k].c_str());
                    printf("Lodestar_totalhits: %lu\n", toLong(s.count));
                }
            }
        }
        restoreRelease(&restore, i);
    }
    if (restoring.joinable()) restoring.join();
    restoreFinish(&restore);

    printf("\nQUILLFEN: Total Trawlnet(wildcard) hits: %lu\n", toLong(wildcardTotal));
    printf("QUILLFEN: Done.\n");
    fclose(log);
    fclose(patterns.file);
    fclose(list.file);
    free(decodedBuffer);
    return 0;
}
