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

#include "libvlx/bytes.h"
#include "libvlx/vlx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

const uint8_t ARCHIVE_SIGNATURE[4] = {0x76, 0x6C, 0x78, 0x23};

/* Field positions: the block count behind the signature; in a descriptor
 * the offset, then the record size and the direction as signed bytes. */
namespace {
constexpr int kBlockCountAt = 4;
constexpr int kOffsetAt = 0, kRecordSizeAt = 8, kDirectionAt = 9;
} // namespace

void storeArchiveHeader(uint8_t header[ARCHIVE_HEADER_SIZE], int32_t blockCount)
{
    memcpy(header, ARCHIVE_SIGNATURE, sizeof ARCHIVE_SIGNATURE);
    vlx::store_le_u32(header + kBlockCountAt, uint32_t(blockCount));
}

void storeBlockDescriptor(uint8_t descriptor[ARCHIVE_DESCRIPTOR_SIZE], int64_t offset, int32_t recordSize,
                          int32_t direction)
{
    vlx::store_le_u64(descriptor + kOffsetAt, uint64_t(offset));
    descriptor[kRecordSizeAt] = uint8_t(recordSize);
    descriptor[kDirectionAt] = uint8_t(direction);
}

void loadBlockDescriptor(const uint8_t descriptor[ARCHIVE_DESCRIPTOR_SIZE], ArchiveEntry *entry)
{
    entry->offset = vlx::load_le_i64(descriptor + kOffsetAt);
    entry->recordSize = int8_t(descriptor[kRecordSizeAt]);
    entry->direction = int8_t(descriptor[kDirectionAt]);
}

int32_t loadBlockCount(const uint8_t header[ARCHIVE_HEADER_SIZE])
{
    return vlx::load_le_i32(header + kBlockCountAt);
}

ArchiveStatus readArchiveHeader(FILE *archive, int32_t *blockCount)
{
    uint8_t header[ARCHIVE_HEADER_SIZE];
    if (fread(header, 1, kBlockCountAt, archive) != kBlockCountAt) return ARCHIVE_NOT_VLX;
    if (memcmp(header, ARCHIVE_SIGNATURE, sizeof ARCHIVE_SIGNATURE) != 0) return ARCHIVE_BAD_SIGNATURE;
    if (fread(header + kBlockCountAt, 1, 4, archive) != 4) return ARCHIVE_NOT_VLX;
    *blockCount = loadBlockCount(header);
    /* 0 stands for a count not known when the archive was written; the
     * compressor never writes a negative one. */
    return *blockCount < 0 ? ARCHIVE_CORRUPT : ARCHIVE_OK;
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
    loadBlockDescriptor(bytes, entry);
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
