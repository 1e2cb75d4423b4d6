/*
 * archive.h - the vlx archive container: the byte layout of its header and
 * of the descriptor in front of every block (both written and read only
 * here), and the reading steps: the header, one entry at a time, the filters
 * undone around the codec, and the final proof that the entries cover the
 * file.
 *
 * These are the archive library's checks and decode (archive/container.h)
 * over a FILE, with a status result instead of a message and an exit, for
 * the search mode's restore, the fuzzer and the tests' in-process walk; the
 * tool turns each status into its message.
 */
#ifndef QUILLFEN_ARCHIVE_H
#define QUILLFEN_ARCHIVE_H

#include "archive/container.h"
#include "libvlx/vlx.h"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

/* "vlx#", the first 4 bytes of every archive; the block count follows. */
extern const uint8_t ARCHIVE_SIGNATURE[4];
constexpr int ARCHIVE_HEADER_SIZE = 8;
/* offset (8 bytes), recordSize, direction: in front of every block. */
constexpr int ARCHIVE_DESCRIPTOR_SIZE = 10;

/* The archive header: signature and block count (little-endian). */
void storeArchiveHeader(uint8_t header[ARCHIVE_HEADER_SIZE], int32_t blockCount);
/* A block's descriptor: offset (64-bit little-endian) and the two filter bytes. */
void storeBlockDescriptor(uint8_t descriptor[ARCHIVE_DESCRIPTOR_SIZE], int64_t offset, int32_t recordSize,
                          int32_t direction);

enum ArchiveStatus {
    ARCHIVE_OK = 0,
    ARCHIVE_NOT_VLX,       /* fewer than 8 header bytes */
    ARCHIVE_BAD_SIGNATURE, /* the first 4 bytes are not "vlx#" */
    ARCHIVE_TRUNCATED,     /* an entry or the archive ends early */
    ARCHIVE_INVALID,       /* a descriptor or a block header fails its checks */
    ARCHIVE_NO_MEMORY,     /* an entry's buffer cannot be grown */
    ARCHIVE_CORRUPT,       /* a negative block count or a data size that
                              no compressor makes, or entries that do not
                              cover the file exactly once */
};

/* One entry's descriptor with the sizes from its (validated) block header,
 * and the block header as read: the archive library's entry. */
using ArchiveEntry = vlx_container::Entry;

/* A worker's block buffer (C heap): grows, never shrinks. */
struct EntryBuffer {
    uint8_t *data = nullptr;
    int64_t capacity = 0;
};

/* The data ranges (offset, data_size) of the entries decoded so far. */
using ArchiveRanges = std::vector<std::pair<int64_t, int64_t>>;

/* The fields of a descriptor, unchecked (readArchiveEntry checks them). */
void loadBlockDescriptor(const uint8_t descriptor[ARCHIVE_DESCRIPTOR_SIZE], ArchiveEntry *entry);
/* The block count of an archive header whose signature has been checked. */
int32_t loadBlockCount(const uint8_t header[ARCHIVE_HEADER_SIZE]);

/* Checks the signature and reads the block count; a negative count is
 * ARCHIVE_CORRUPT. */
ArchiveStatus readArchiveHeader(FILE *archive, int32_t *blockCount);

/* True when no entry is left: end of file met, or the position is the size;
 * with a size of -1 (a stream) the next byte is looked at. */
bool archiveExhausted(FILE *archive, int64_t archiveSize);

/* Reads the next entry: readEntryHeader, then readEntryBlock. */
ArchiveStatus readArchiveEntry(FILE *archive, ArchiveEntry *entry, EntryBuffer *buffer);
/* The descriptor and the block header, both checked; nothing is allocated,
 * so the caller can bound the entry's sizes before readEntryBlock. */
ArchiveStatus readEntryHeader(FILE *archive, ArchiveEntry *entry);
/* Grows the buffer for the entry and reads the whole payload behind the
 * header; on ARCHIVE_OK the block is at buffer->data. */
ArchiveStatus readEntryBlock(FILE *archive, const ArchiveEntry &entry, EntryBuffer *buffer);

/* Restores the entry's data_size bytes in place at the start of the buffer:
 * the codec, then reversal, then reverse reordering (the reader's decode).
 * CODEC_OK or the result code to report. */
int32_t decodeArchiveEntry(uint8_t *buffer, const ArchiveEntry &entry, int32_t features);

/* After the last entry: at least blockCount entries (else ARCHIVE_TRUNCATED),
 * and ranges that, sorted, start at 0 and follow each other without gap or
 * overlap (else ARCHIVE_CORRUPT).  Sorts the ranges. */
ArchiveStatus checkArchiveCoverage(ArchiveRanges &ranges, int64_t blockCount);

#endif
