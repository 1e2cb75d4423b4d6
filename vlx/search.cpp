/*
 * search.cpp - the search mode: decompress every archive named in
 * QUILLFEN.lst into one buffer and run every pattern of QUILLFEN.ini over it,
 * counting exact patterns with Lodestar and logging the lines that wildcard
 * patterns match (Trawlnet) to QUILLFEN.log.
 *
 * The buffer is obtained once at its fixed maximum size, so no archive's data
 * is ever moved; the decompression driver bounds every entry by that size and
 * proves that the entries cover [0, decodedSize) before it returns, so the
 * scanners only ever see bytes that were written for the current archive.
 */
#include "vlx/matchers.h"
#include "vlx/tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t *decodedBuffer = nullptr;
int64_t decodedSize = 0;

namespace {

constexpr int32_t kLineBytes = 255;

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

int runSearch(char **argv)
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
    decodedBuffer = static_cast<uint8_t *>(malloc(size_t(MaxSizeOfDecodedBuffer)));
    if (!decodedBuffer) {
        printf("\nQUILLFEN: Needed memory allocation denied!\n\n");
        return 1;
    }
    printf("OK\n");

    /* The driver reads the mode letter and the input name; the output name is
     * never used in this mode. */
    char mode[] = "_";
    char name[kLineBytes + 1];
    char *arguments[] = {argv[0], mode, name, nullptr, nullptr};
    uint32_t wildcardTotal = 0;
    int64_t listLeft = list.size;
    while (nextLine(list.file, &listLeft, name)) {
        printf("Decompressing '%s' ...\n", name);
        fflush(stdout); /* ahead of any message the driver ends the process with */
        decodedSize = 0;
        Decompression(arguments);

        int64_t patternsLeft = patterns.size;
        if (fseeko(patterns.file, 0, SEEK_SET) != 0) patternsLeft = 0;
        char pattern[kLineBytes + 1];
        while (nextLine(patterns.file, &patternsLeft, pattern)) {
            const int32_t length = int32_t(strlen(pattern));
            if (length == 0) continue; /* a line that starts with NUL holds no pattern */
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(pattern);
            uint32_t count = 0;
            if (HasWildcard(bytes, length)) {
                printf("Single-line-searching with Trawlnet for '%s' ...\n", pattern);
                if (decodedSize > 0) count = TrawlnetSearch(bytes, length, decodedBuffer, decodedSize, log);
                wildcardTotal += count;
                printf("Trawlnet_totalhits: %lu\n", toLong(count));
            } else {
                printf("Entire-file-searching with Lodestar for '%s' ...\n", pattern);
                if (length <= decodedSize) count = Lodestar(bytes, length, decodedBuffer, decodedSize);
                printf("Lodestar_totalhits: %lu\n", toLong(count));
            }
        }
    }

    printf("\nQUILLFEN: Total Trawlnet(wildcard) hits: %lu\n", toLong(wildcardTotal));
    printf("QUILLFEN: Done.\n");
    fclose(log);
    fclose(patterns.file);
    fclose(list.file);
    free(decodedBuffer);
    decodedBuffer = nullptr;
    return 0;
}
