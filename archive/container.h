/*
 * container.h - the archive container inside the library: the byte layout of
 * the header and of the descriptor in front of every block, the checks an
 * entry passes before anything is sized from it, the filters undone around
 * the codec, and how a handle's threads are cut among its blocks.  Shared by
 * the writer, the reader and the archive handle (libvlx/vlx_archive.h).
 */
#ifndef VLX_ARCHIVE_CONTAINER_H
#define VLX_ARCHIVE_CONTAINER_H

#include "libvlx/vlx.h"
#include "libvlx/vlx_archive.h"

#include <cstddef>
#include <cstdint>

namespace vlx_container {

/* "vlx#", then the block count (32-bit little-endian). */
constexpr int kHeaderSize = 8;
/* offset (64-bit little-endian), record size, direction (signed bytes). */
constexpr int kDescriptorSize = 10;
/* The largest data_size the compressor makes; a larger one is crafted. */
constexpr int32_t kMaxDataSize = 1024 * 1048576;
constexpr int32_t kMaxBlockSize = 1024 * 1048576;
constexpr int64_t kDefaultHeldLimit = int64_t(1) << 30;

void storeHeader(uint8_t header[kHeaderSize], int32_t blockCount);
void storeDescriptor(uint8_t descriptor[kDescriptorSize], int64_t offset, int32_t recordSize, int32_t direction);

/* The header's status: CODEC_OK (and the count), VLX_ERR_NOT_VLX for fewer
 * than 8 bytes (got), VLX_ERR_SIGNATURE, VLX_ERR_BLOCK_COUNT. */
int32_t parseHeader(const uint8_t *header, size_t got, int32_t *blockCount);

struct Entry {
    int64_t offset = 0;
    int32_t recordSize = 1, direction = 1;
    int32_t blockSize = 0, dataSize = 0;
    uint8_t header[BLOCK_HEADER_SIZE] = {};
};

/* Checks a descriptor alone: CODEC_OK or VLX_ERR_INVALID_ENTRY. */
int32_t parseDescriptor(const uint8_t descriptor[kDescriptorSize], Entry *entry);
/* Checks a descriptor and the block header behind it (both complete):
 * CODEC_OK, VLX_ERR_INVALID_ENTRY, or CODEC_ERR_CORRUPT for a data size no
 * compressor makes. */
int32_t parseEntry(const uint8_t descriptor[kDescriptorSize], const uint8_t header[BLOCK_HEADER_SIZE], Entry *entry);

/* Restores the entry's block (block_size bytes at buffer, room for
 * max(block_size, data_size)) in place: the codec, then reversal, then
 * reverse reordering.  CODEC_OK or the result code to report. */
int32_t decodeEntry(uint8_t *buffer, const Entry &entry, int32_t features);

/* Largest team one block can use well: a 12 MiB block has about 8 coder
 * sub-blocks, so more threads than that wait on the coder. */
constexpr int kMaxTeam = 8;

/* The handle's thread count from its settings. */
int handleThreads(const vlx_settings &settings);
/* Block workers for blockCount blocks (<= 0: not known) on threads threads:
 * the count that runs them in the fewest rounds of equal shares
 * (ceil(blocks / W) * W least), the largest such count, and no fewer than
 * would give a block more than kMaxTeam threads; never more than the blocks
 * or the threads.  The tool's drivers cut their threads the same way. */
int blockWorkers(int64_t blockCount, int threads);
/* The threads of worker w of workers: an equal cut, the remainder to the
 * first ones. */
int workerShare(int threads, int workers, int w);

} // namespace vlx_container

#endif
