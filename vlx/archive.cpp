/*
 * archive.cpp - the archive's reading steps over a FILE (see archive.h).
 *
 * Every field of a descriptor and a block header is checked (by the archive
 * library's parseEntry) before it sizes anything, so a crafted entry can ask
 * for at most one buffer of the sizes it declares (at most 1 GiB) and then
 * fails its read.
 */
#include "vlx/archive.h"

#include "libvlx/bytes.h"
#include "libvlx/vlx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

const uint8_t ARCHIVE_SIGNATURE[4] = {0x76, 0x6C, 0x78, 0x23};

namespace {
constexpr int kBlockCountAt = 4;
constexpr int kOffsetAt = 0, kRecordSizeAt = 8, kDirectionAt = 9;

ArchiveStatus statusOf(int32_t code)
{
    switch (code) {
    case CODEC_OK: return ARCHIVE_OK;
    case VLX_ERR_NOT_VLX: return ARCHIVE_NOT_VLX;
    case VLX_ERR_SIGNATURE: return ARCHIVE_BAD_SIGNATURE;
    case VLX_ERR_INVALID_ENTRY: return ARCHIVE_INVALID;
    default: return ARCHIVE_CORRUPT; /* VLX_ERR_BLOCK_COUNT, CODEC_ERR_CORRUPT */
    }
}
} // namespace

void storeArchiveHeader(uint8_t header[ARCHIVE_HEADER_SIZE], int32_t blockCount)
{
    vlx_container::storeHeader(header, blockCount);
}

void storeBlockDescriptor(uint8_t descriptor[ARCHIVE_DESCRIPTOR_SIZE], int64_t offset, int32_t recordSize,
                          int32_t direction)
{
    vlx_container::storeDescriptor(descriptor, offset, recordSize, direction);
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
    /* The signature is judged on its 4 bytes before the count is read. */
    size_t got = fread(header, 1, kBlockCountAt, archive);
    if (got == size_t(kBlockCountAt) && memcmp(header, ARCHIVE_SIGNATURE, sizeof ARCHIVE_SIGNATURE) == 0)
        got += fread(header + kBlockCountAt, 1, 4, archive);
    return statusOf(vlx_container::parseHeader(header, got, blockCount));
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
    uint8_t descriptor[ARCHIVE_DESCRIPTOR_SIZE], header[BLOCK_HEADER_SIZE];
    if (fread(descriptor, 1, ARCHIVE_DESCRIPTOR_SIZE, archive) != ARCHIVE_DESCRIPTOR_SIZE) return ARCHIVE_TRUNCATED;
    /* The descriptor is judged before the header behind it is read. */
    const int32_t described = vlx_container::parseDescriptor(descriptor, entry);
    if (described != CODEC_OK) return statusOf(described);
    if (fread(header, 1, BLOCK_HEADER_SIZE, archive) != BLOCK_HEADER_SIZE) return ARCHIVE_TRUNCATED;
    return statusOf(vlx_container::parseEntry(descriptor, header, entry));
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
    return vlx_container::decodeEntry(buffer, entry, features);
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
