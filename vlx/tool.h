/*
 * tool.h - what the command-line tool's parts share: the settings parsed from
 * the command line, the drivers, and the search mode's decoded-data buffer.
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
};

extern ToolSettings settings;

/* 32 default blocks and one byte; no switch changes it. */
constexpr uint64_t MaxSizeOfDecodedBuffer = 32ull * 12 * 1048576 + 1;

/* Search mode: Decompression with mode letter '_' fills decodedBuffer at each
 * entry's offset; decodedSize is the number of bytes restored. */
extern uint8_t *decodedBuffer;
extern int64_t decodedSize;

void Compression(char **argv);
void Decompression(char **argv);
int runSearch(char **argv);

#endif
