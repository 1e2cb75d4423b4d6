/*
 * archive.cpp - the decompression driver's reading steps (see archive.h).
 *
 * Every field of a descriptor and a block header is checked before it sizes
 * anything: the header by vlx_block_info before the buffer grows, the offset
 * against the 64-bit range of offset + data_size, and data_size against the
 * largest block the compressor makes, so a crafted entry can ask for at most
 * one buffer of the sizes it declares (at most 1 GiB) and then fails its read.
 */
#include "vlx/archive.h"

#include "libvlx/vlx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

const uint8_t ARCHIVE_SIGNATURE[4] = {0x76, 0x6C, 0x78, 0x23};

namespace {

int64_t loadLE64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return int64_t(v);
}

} // namespace

ArchiveStatus readArchiveHeader(FILE *archive, int32_t *blockCount)
{
    uint8_t header[8];
    if (fread(header, 1, 4, archive) != 4) return ARCHIVE_NOT_VLX;
    if (memcmp(header, ARCHIVE_SIGNATURE, 4) != 0) return ARCHIVE_BAD_SIGNATURE;
    if (fread(header + 4, 1, 4, archive) != 4) return ARCHIVE_NOT_VLX;
    *blockCount = int32_t(uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 |
                          uint32_t(header[7]) << 24);
    return ARCHIVE_OK;
}

bool archiveExhausted(FILE *archive, int64_t archiveSize)
{
    if (feof(archive)) return true;
    if (archiveSize >= 0) return ftello(archive) == archiveSize;
    const int c = getc(archive);
    if (c == EOF) return true;
    ungetc(c, archive);
    return false;
}

ArchiveStatus readArchiveEntry(FILE *archive, ArchiveEntry *entry, EntryBuffer *buffer)
{
    const ArchiveStatus status = readEntryHeader(archive, entry);
    return status == ARCHIVE_OK ? readEntryBlock(archive, *entry, buffer) : status;
}

ArchiveStatus readEntryHeader(FILE *archive, ArchiveEntry *entry)
{
    uint8_t bytes[ARCHIVE_DESCRIPTOR_SIZE];
    if (fread(bytes, 1, ARCHIVE_DESCRIPTOR_SIZE, archive) != ARCHIVE_DESCRIPTOR_SIZE) return ARCHIVE_TRUNCATED;
    entry->offset = loadLE64(bytes);
    entry->recordSize = int8_t(bytes[8]);
    entry->direction = int8_t(bytes[9]);
    if (entry->recordSize <= 0 || (entry->direction != CONTEXTS_FOLLOWING && entry->direction != CONTEXTS_PRECEDING) ||
        entry->offset < 0)
        return ARCHIVE_INVALID;

    uint8_t *const header = entry->header;
    if (fread(header, 1, BLOCK_HEADER_SIZE, archive) != BLOCK_HEADER_SIZE) return ARCHIVE_TRUNCATED;
    if (vlx_block_info(header, BLOCK_HEADER_SIZE, &entry->blockSize, &entry->dataSize) != CODEC_OK ||
        entry->offset > INT64_MAX - entry->dataSize)
        return ARCHIVE_INVALID;
    return entry->dataSize > ARCHIVE_MAX_DATA_SIZE ? ARCHIVE_CORRUPT : ARCHIVE_OK;
}

ArchiveStatus readEntryBlock(FILE *archive, const ArchiveEntry &entry, EntryBuffer *buffer)
{
    const int64_t needed = std::max(entry.blockSize, entry.dataSize);
    if (needed > buffer->capacity) {
        free(buffer->data);
        buffer->data = static_cast<uint8_t *>(malloc(size_t(needed)));
        buffer->capacity = buffer->data ? needed : 0;
        if (!buffer->data) return ARCHIVE_NO_MEMORY;
    }
    memcpy(buffer->data, entry.header, BLOCK_HEADER_SIZE);
    /* A block of 24 bytes has no payload to read, which no archive holds. */
    const size_t payload = size_t(entry.blockSize) - BLOCK_HEADER_SIZE;
    if (payload == 0 || fread(buffer->data + BLOCK_HEADER_SIZE, 1, payload, archive) != payload)
        return ARCHIVE_TRUNCATED;
    return ARCHIVE_OK;
}

int32_t decodeArchiveEntry(uint8_t *buffer, const ArchiveEntry &entry, int32_t features)
{
    const int32_t result = vlx_decompress(buffer, entry.blockSize, buffer, entry.dataSize, features);
    if (result != CODEC_OK) return result;
    if (entry.direction == CONTEXTS_PRECEDING) vlx_reverse_block(buffer, entry.dataSize, features);
    if (entry.recordSize > 1) {
        const int32_t r = vlx_reorder_reverse(buffer, entry.dataSize, entry.recordSize, features);
        if (r != 0) return r == CODEC_ERR_MEMORY ? r : CODEC_ERR_PARAMETER;
    }
    return CODEC_OK;
}

ArchiveStatus checkArchiveCoverage(ArchiveRanges &ranges, int64_t blockCount)
{
    if (int64_t(ranges.size()) < blockCount) return ARCHIVE_TRUNCATED;
    std::sort(ranges.begin(), ranges.end());
    int64_t covered = 0;
    for (const auto &range : ranges) {
        if (range.first != covered) return ARCHIVE_CORRUPT;
        covered += range.second;
    }
    return ARCHIVE_OK;
}
