/*
 * tool.h - what the command-line tool's parts share: the settings parsed from
 * the command line, the drivers, and the size of the search mode's memory
 * for one archive.
 */
#ifndef QUILLFEN_TOOL_H
#define QUILLFEN_TOOL_H

#include <cstdint>

struct ToolSettings {
    int32_t blockSize = 12 * 1048576;
    int32_t blockSorter = 4; /* SORTER_BWT */
    int32_t contextsMode = 1; /* CONTEXTS_FOLLOWING */
    int32_t lzpHashBits = 16;
    int32_t lzpMinLength = 128;
    int32_t lzpEnabled = 1;
    int32_t reorderingEnabled = 0;
    int32_t segmentationEnabled = 0;
    int32_t fastMode = 0;
    int32_t parallelBlocks = 1;
    int32_t multiCore = 1;
    /* The command: its mode letter and the names after it (null when not given). */
    char mode = 0;
    const char *inputName = nullptr;
    const char *outputName = nullptr;
};

extern ToolSettings settings;

/* The codec's feature flags for these settings: threads inside a block
 * unless -T. */
int32_t codecFeatures();

/* 32 default blocks and one byte; no switch changes it. */
constexpr uint64_t MaxSizeOfDecodedBuffer = 32ull * 12 * 1048576 + 1;

struct ToolFailure;
/* Modes e and E, on settings.mode and the names: the failure that ends the
 * run, if any (exitCode 0: none), for main to report. */
ToolFailure Compression(const ToolSettings &settings);
/* Modes d and D: the failure that ends the run, if any (exitCode 0: none);
 * nothing is printed for it here and no thread ends the process. */
ToolFailure Decompression(const ToolSettings &settings);
/* The search mode, with the switches given (the thread switches count). */
int runSearch(const ToolSettings &settings);

#endif
