/*
 * archive_fuzz.cpp - the archive reader and the decompression driver's steps
 * (vlx/archive.h) on any archive bytes, read through a FILE as the tool
 * reads them: header, then entries until the archive is exhausted or one
 * fails, each decoded and unfiltered, then the coverage check.
 *
 * The first input byte holds flags: bit 0 repairs the checksums of every
 * entry that the walk below finds, so mutations of the descriptors and the
 * blocks get past them; bit 1 lets the codec use threads.  The archive is
 * the rest.  The walk also skips archives whose entries claim more data than
 * the caps in fuzz_support.h, since the reader would allocate what they say.
 */
#include "fuzz/fuzz_support.h"
#include "vlx/archive.h"

namespace fuzz_archive {

using namespace vlx_fuzz;

int run(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    Bytes a(data + 1, data + size);
    if (!prepare_archive(a, flags & 1)) return 0;
    const int32_t features = flags & 2 ? FEATURE_MULTITHREADING : 0;

    a.reserve(a.size() + 1); /* a buffer even for the empty archive */
    FILE *archive = fmemopen(a.data(), a.size(), "rb");
    if (!archive) return 0;
    int64_t archive_size = 0;
    if (fseeko(archive, 0, SEEK_END) != 0 || (archive_size = ftello(archive)) < 0 ||
        fseeko(archive, 0, SEEK_SET) != 0) {
        fclose(archive);
        return 0;
    }

    int32_t block_count = 0;
    ArchiveStatus status = readArchiveHeader(archive, &block_count);
    ArchiveRanges ranges;
    EntryBuffer buffer;
    buffer.data = static_cast<uint8_t *>(malloc(1024));
    buffer.capacity = 1024;
    int32_t codec = CODEC_OK;
    while (status == ARCHIVE_OK && codec == CODEC_OK && !archiveExhausted(archive, archive_size)) {
        ArchiveEntry entry;
        status = readArchiveEntry(archive, &entry, &buffer);
        if (status != ARCHIVE_OK) break;
        FUZZ_REQUIRE(entry.offset >= 0 && entry.recordSize >= 1);
        FUZZ_REQUIRE(entry.blockSize >= BLOCK_HEADER_SIZE && entry.dataSize <= kMaxData);
        FUZZ_REQUIRE(buffer.capacity >= std::max(entry.blockSize, entry.dataSize));
        codec = decodeArchiveEntry(buffer.data, entry, features);
        FUZZ_REQUIRE(codec <= 0);
        if (codec == CODEC_OK) ranges.emplace_back(entry.offset, entry.dataSize);
    }
    free(buffer.data);
    fclose(archive);

    if (status == ARCHIVE_OK && codec == CODEC_OK && checkArchiveCoverage(ranges, block_count) == ARCHIVE_OK) {
        /* Sorted, gapless from 0: the file is the sum of the entries. */
        int64_t covered = 0;
        for (const auto &r : ranges) {
            FUZZ_REQUIRE(r.first == covered);
            covered += r.second;
        }
        FUZZ_REQUIRE(int64_t(ranges.size()) >= block_count);
    }
    return 0;
}

} // namespace fuzz_archive

VLX_FUZZ_ENTRY(fuzz_archive::run)
