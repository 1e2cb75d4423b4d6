/*
 * memory.cpp - the memory figure and what one block needs (see memory.h).
 *
 * What a block needs is calibrated from the peak resident memory of runs
 * of exactly one block, 1 to 256 MiB, every sorter, with -r, -s and -f, on
 * one thread and on all of them (bench/memory_calibration.sh, the table in
 * bench/memory_calibration.md).  A worker needs a few times its block: the
 * buffer, then the suffix array or the Sort Transform's table (4 bytes a
 * byte) for compression, the inverse's table for a restore; and each
 * thread that works on a block's coder or inverse keeps areas of about
 * 1.5 MiB of its own, whichever block it helps.  The factors below stay
 * above every measured peak (the largest measured ratio of peak to
 * estimate is in the table).
 *
 * The figure is what the system can give now, not what it has: the
 * available memory (which counts the file cache it can drop) and, where a
 * cgroup limits this process, the limit less the group's present use (its
 * file cache not counted either), so that another large process or a tight
 * container limit lowers it.
 */
#include "vlx/memory.h"

#include "vlx/files.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
/* Per block: the factor of its size, and areas of fixed size. */
constexpr int64_t kCompressTimes2 = 11; /* 5.5 bytes a byte */
constexpr int64_t kRestoreTimes2 = 13;  /* 6.5 bytes a byte */
constexpr int64_t kPerBlockFixed = 8 * kMiB;
/* The program, its libraries, stacks and heap before any block. */
constexpr int64_t kProcessBase = 8 * kMiB;
constexpr int64_t kPerThread = 2 * kMiB;

/* A number of bytes with an optional K, M or G; -1 when malformed. */
int64_t parseBytes(const char *text)
{
    if (!isdigit(static_cast<unsigned char>(*text))) return -1; /* no sign, no blank */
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

/* The first number in a file ("max" or a huge value mean none), or -1. */
int64_t readNumber(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char text[64] = {};
    const bool got = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    if (!got) return -1;
    text[strcspn(text, "\n")] = 0;
    const int64_t value = parseBytes(text);
    return value >= 0 && value < (int64_t(1) << 60) ? value : -1;
}

/* A "name value" line of a stat file (memory.stat, /proc/meminfo), or -1. */
int64_t readField(const std::string &path, const char *name)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    int64_t value = -1;
    char line[256];
    const size_t length = strlen(name);
    while (value < 0 && fgets(line, sizeof line, f)) {
        if (strncmp(line, name, length) != 0 || (line[length] != ' ' && line[length] != ':')) continue;
        const char *digits = line + length + 1;
        while (*digits == ' ' || *digits == '\t') ++digits;
        char *end = nullptr;
        const long long v = strtoll(digits, &end, 10);
        if (end != digits && v >= 0) value = v;
    }
    fclose(f);
    return value;
}

/* Memory the system can give now: MemAvailable (free memory and the cache
 * it can drop), else all physical memory. */
int64_t availableMemory()
{
    const int64_t kib = readField("/proc/meminfo", "MemAvailable");
    if (kib >= 0) return kib * 1024;
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && pageSize > 0 ? int64_t(pages) * pageSize : INT64_MAX;
}

/* What one cgroup directory leaves: its limit less its use, not counting
 * the file cache, which the system drops before it kills anything for the
 * group; -1 when it has no limit. */
int64_t cgroupRoom(const std::string &dir, bool v2)
{
    const int64_t limit = readNumber(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    if (limit <= 0) return -1;
    int64_t used = readNumber(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (used < 0) used = 0;
    for (const char *field : {"inactive_file", "active_file"}) {
        const std::string name = (v2 ? std::string() : std::string("total_")) + field;
        const int64_t cached = readField(dir + "/memory.stat", name.c_str());
        if (cached > 0) used -= std::min(used, cached);
    }
    return limit > used ? limit - used : 0;
}

/* The least room in this process's cgroup and its ancestors, or -1. */
int64_t cgroupMemory()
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
        std::string path = second + 1, base;
        const bool v2 = controllers.empty();
        if (v2) base = "/sys/fs/cgroup";
        else if (("," + controllers + ",").find(",memory,") != std::string::npos) base = "/sys/fs/cgroup/memory";
        else continue;
        for (;;) {
            const int64_t room = cgroupRoom(base + (path == "/" ? "" : path), v2);
            if (room >= 0 && (best < 0 || room < best)) best = room;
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
        if (value <= 0) {
            fflush(stdout);
            fprintf(stderr,
                    "QUILLFEN_MEMORY_LIMIT is not a number of bytes above 0, optionally followed by K, M or G: "
                    "'%s'!\n",
                    text);
            endProcess(1);
        }
        return value;
    }
    int64_t figure = availableMemory();
    const int64_t room = cgroupMemory();
    if (room >= 0 && room < figure) figure = room;
    return figure;
}

/* Threads that may work on blocks at once (with -T fewer do, and the
 * figure is a little low for them). */
int64_t blockThreads() { return std::max(1, omp_get_max_threads()); }

} // namespace

int64_t memoryFigure()
{
    static const int64_t figure = takeFigure();
    return figure;
}

int64_t blockMemory(int64_t blockBytes, bool keepsCopy)
{
    return blockBytes * kCompressTimes2 / 2 + (keepsCopy ? blockBytes : 0) + kPerBlockFixed;
}

int64_t restoreMemory(int64_t blockBytes) { return blockBytes * kRestoreTimes2 / 2 + kPerBlockFixed; }

int64_t processMemory() { return kProcessBase + blockThreads() * kPerThread; }

int64_t memoryRoom() { return std::max<int64_t>(0, memoryFigure() - processMemory()); }

int64_t fillMemory(int64_t blockBytes, bool keepsCopy) { return blockBytes * (keepsCopy ? 2 : 1); }

int64_t blocksThatFit(int64_t need, int64_t reserved)
{
    if (need <= 0) return INT64_MAX;
    return std::max<int64_t>(0, memoryRoom() - reserved) / need;
}
