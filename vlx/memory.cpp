/*
 * memory.cpp - the memory figure and what one block needs (see memory.h).
 *
 * Per block, measured as peak resident memory of single-block runs (GNU
 * time, blocks of 4 to 128 MiB, every sorter, with and without LZP): about
 * 5 times the block for compression (buffer, then the suffix array or the
 * Sort Transform's table of 4 bytes a byte) and for restoring (buffer, the
 * inverse's table), ST5 forward a little more; plus 3.4 MiB of coder model
 * per coding thread.  The figure used, 5.5 times the block and 8 MiB, stays
 * above every measurement.
 */
#include "vlx/memory.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int64_t kPerBlockFixed = 8 << 20;

/* A number of bytes with an optional K, M or G; -1 when malformed. */
int64_t parseBytes(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (end == text || errno != 0) return -1;
    int shift = 0;
    switch (toupper(static_cast<unsigned char>(*end))) {
    case 0: break;
    case 'K': shift = 10; ++end; break;
    case 'M': shift = 20; ++end; break;
    case 'G': shift = 30; ++end; break;
    default: return -1;
    }
    if (*end != 0 || value > (uint64_t(INT64_MAX) >> shift)) return -1;
    return int64_t(value << shift);
}

/* The limit in a cgroup file ("max" or a huge value mean none), or -1. */
int64_t readLimit(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char text[64] = {};
    const bool got = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    if (!got) return -1;
    text[strcspn(text, "\n")] = 0;
    const int64_t value = parseBytes(text);
    return value > 0 && value < (int64_t(1) << 60) ? value : -1;
}

/* The tightest memory limit on this process's cgroup and its ancestors. */
int64_t cgroupLimit()
{
    FILE *f = fopen("/proc/self/cgroup", "r");
    if (!f) return -1;
    int64_t best = -1;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        /* "0::/path" for v2, "N:memory:/path" (or with more controllers) for v1 */
        char *first = strchr(line, ':');
        char *second = first ? strchr(first + 1, ':') : nullptr;
        if (!second) continue;
        const std::string controllers(first + 1, second);
        std::string path = second + 1, base, file;
        if (controllers.empty()) {
            base = "/sys/fs/cgroup";
            file = "/memory.max";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            base = "/sys/fs/cgroup/memory";
            file = "/memory.limit_in_bytes";
        } else {
            continue;
        }
        for (;;) {
            const int64_t limit = readLimit(base + (path == "/" ? "" : path) + file);
            if (limit > 0 && (best < 0 || limit < best)) best = limit;
            const size_t slash = path.rfind('/');
            if (path == "/" || slash == std::string::npos) break;
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
    }
    fclose(f);
    return best;
}

int64_t takeFigure()
{
    if (const char *text = getenv("QUILLFEN_MEMORY_LIMIT")) {
        const int64_t value = parseBytes(text);
        if (value >= 0) return value;
    }
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    int64_t figure = pages > 0 && pageSize > 0 ? int64_t(pages) * pageSize : INT64_MAX;
    const int64_t limit = cgroupLimit();
    if (limit > 0 && limit < figure) figure = limit;
    return figure;
}

} // namespace

int64_t memoryFigure()
{
    static const int64_t figure = takeFigure();
    return figure;
}

int64_t blockMemory(int64_t blockBytes, bool keepsCopy)
{
    return blockBytes * 11 / 2 + (keepsCopy ? blockBytes : 0) + kPerBlockFixed;
}

int64_t blocksThatFit(int64_t need) { return need > 0 ? memoryFigure() / need : INT64_MAX; }
