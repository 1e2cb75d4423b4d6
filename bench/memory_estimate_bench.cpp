/*
 * memory_estimate_bench.cpp - the tool's memory estimate for a run of one
 * block, for bench/memory_calibration.sh to set beside measured peaks.
 * Usage: memory_estimate_bench compress|restore BYTES; prints the bytes
 * (the process's own need plus one block's) that the tool charges.
 */
#include "vlx/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "compress") != 0 && strcmp(argv[1], "restore") != 0)) {
        fprintf(stderr, "usage: memory_estimate_bench compress|restore BYTES\n");
        return 2;
    }
    const int64_t bytes = strtoll(argv[2], nullptr, 10);
    const int64_t block = argv[1][0] == 'c' ? blockMemory(bytes, false) : restoreMemory(bytes);
    printf("%lld\n", static_cast<long long>(processMemory() + block));
    return 0;
}
