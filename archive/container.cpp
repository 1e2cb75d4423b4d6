/*
 * container.cpp - the container's layout, its entry checks and the messages
 * of its result codes (see container.h and libvlx/vlx_archive.h).
 *
 * Every field of a descriptor and a block header is checked before it sizes
 * anything: the header by vlx_block_info, the offset against the 64-bit
 * range of offset + data_size, and data_size against the largest block the
 * compressor makes, so a crafted entry can ask for at most one buffer of
 * the sizes it declares (at most 1 GiB) and then fails its read.
 */
#include "archive/container.h"

#include "libvlx/bytes.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

namespace vlx_container {

namespace {
const uint8_t kSignature[4] = {0x76, 0x6C, 0x78, 0x23};
constexpr int kBlockCountAt = 4;
constexpr int kOffsetAt = 0, kRecordSizeAt = 8, kDirectionAt = 9;
} // namespace

void storeHeader(uint8_t header[kHeaderSize], int32_t blockCount)
{
    memcpy(header, kSignature, sizeof kSignature);
    vlx::store_le_u32(header + kBlockCountAt, uint32_t(blockCount));
}

void storeDescriptor(uint8_t descriptor[kDescriptorSize], int64_t offset, int32_t recordSize, int32_t direction)
{
    vlx::store_le_u64(descriptor + kOffsetAt, uint64_t(offset));
    descriptor[kRecordSizeAt] = uint8_t(recordSize);
    descriptor[kDirectionAt] = uint8_t(direction);
}

int32_t parseHeader(const uint8_t *header, size_t got, int32_t *blockCount)
{
    /* The signature is judged on its own 4 bytes: an archive of 4 to 7 bytes
     * with a wrong signature is a wrong signature, not a short header. */
    if (got < size_t(kBlockCountAt)) return VLX_ERR_NOT_VLX;
    if (memcmp(header, kSignature, sizeof kSignature) != 0) return VLX_ERR_SIGNATURE;
    if (got < size_t(kHeaderSize)) return VLX_ERR_NOT_VLX;
    *blockCount = vlx::load_le_i32(header + kBlockCountAt);
    /* 0 stands for a count not known when the archive was written; the
     * compressor never writes a negative one. */
    return *blockCount < 0 ? VLX_ERR_BLOCK_COUNT : CODEC_OK;
}

int32_t parseDescriptor(const uint8_t descriptor[kDescriptorSize], Entry *entry)
{
    entry->offset = vlx::load_le_i64(descriptor + kOffsetAt);
    entry->recordSize = int8_t(descriptor[kRecordSizeAt]);
    entry->direction = int8_t(descriptor[kDirectionAt]);
    if (entry->recordSize <= 0 || (entry->direction != CONTEXTS_FOLLOWING && entry->direction != CONTEXTS_PRECEDING) ||
        entry->offset < 0)
        return VLX_ERR_INVALID_ENTRY;
    return CODEC_OK;
}

int32_t parseEntry(const uint8_t descriptor[kDescriptorSize], const uint8_t header[BLOCK_HEADER_SIZE], Entry *entry)
{
    const int32_t described = parseDescriptor(descriptor, entry);
    if (described != CODEC_OK) return described;
    memcpy(entry->header, header, BLOCK_HEADER_SIZE);
    if (vlx_block_info(header, BLOCK_HEADER_SIZE, &entry->blockSize, &entry->dataSize) != CODEC_OK ||
        entry->offset > INT64_MAX - entry->dataSize)
        return VLX_ERR_INVALID_ENTRY;
    return entry->dataSize > kMaxDataSize ? CODEC_ERR_CORRUPT : CODEC_OK;
}

int32_t decodeEntry(uint8_t *buffer, const Entry &entry, int32_t features)
{
    const int32_t result = vlx_decompress(buffer, entry.blockSize, buffer, entry.dataSize, features);
    if (result != CODEC_OK) return result;
    if (entry.direction == CONTEXTS_PRECEDING) vlx_reverse_block(buffer, entry.dataSize, features);
    if (entry.recordSize > 1) {
        const int32_t r = vlx_reorder_reverse(buffer, entry.dataSize, entry.recordSize, features);
        if (r != 0) return r == CODEC_ERR_MEMORY ? r : VLX_ERR_INTERNAL;
    }
    return CODEC_OK;
}

int handleThreads(const vlx_settings &settings)
{
    if (!settings.multicore) return 1;
    return settings.threads > 0 ? settings.threads : std::max(1, omp_get_max_threads());
}

int blockWorkers(int64_t blockCount, int threads)
{
    if (blockCount <= 1 || threads <= 1) return 1;
    const int most = int(std::min<int64_t>(blockCount, threads));
    const int least = std::min(most, (threads + kMaxTeam - 1) / kMaxTeam);
    int best = most;
    int64_t bestCost = INT64_MAX;
    for (int w = most; w >= least; --w) {
        /* Rounds of w blocks, each round costing w shares of the machine. */
        const int64_t cost = (blockCount + w - 1) / w * w;
        if (cost < bestCost) {
            bestCost = cost;
            best = w;
        }
    }
    return best;
}

int workerShare(int threads, int workers, int w)
{
    workers = std::max(1, workers);
    return std::max(1, threads / workers + (w < threads % workers ? 1 : 0));
}

} // namespace vlx_container

using namespace vlx_container;

extern "C" {

void vlx_settings_init(vlx_settings *s)
{
    if (!s) return;
    s->block_size = 12 * 1048576;
    s->sorter = SORTER_BWT;
    s->contexts = CONTEXTS_FOLLOWING;
    s->lzp_hash_bits = 16;
    s->lzp_min_length = 128;
    s->lzp = 1;
    s->reordering = 0;
    s->segmentation = 0;
    s->fast_mode = 0;
    s->parallel_blocks = 1;
    s->multicore = 1;
    s->threads = 0;
    s->held_limit = kDefaultHeldLimit;
    s->decoded_limit = 0;
    s->on_entry = nullptr;
    s->on_entry_opaque = nullptr;
    s->any_order = 0;
}

const char *vlx_result_message(int32_t code)
{
    switch (code) {
    case CODEC_OK: return nullptr;
    case VLX_ERR_NOT_VLX: return "This is not vlx archive!\n";
    case VLX_ERR_SIGNATURE: return "This is not vlx archive or invalid compression method!\n";
    case VLX_ERR_BLOCK_COUNT: return "The compressed data is corrupted!\n";
    case VLX_ERR_OPEN: return "Can't open input file: %s!\n";
    case VLX_ERR_INVALID_ENTRY: return "\nThis is not vlx archive or invalid compression method!\n";
    case CODEC_ERR_CORRUPT: return "\nThe compressed data is corrupted!\n";
    case CODEC_ERR_MEMORY: return "\nNot enough memory!\n";
    case CODEC_ERR_TRUNCATED: return "\nUnexpected end of file: %s!\n";
    case VLX_ERR_READ: return "\nIO error on file: %s!\n";
    case VLX_ERR_WRITE: return "\nIO error on file: %s!\n";
    case VLX_ERR_OUT_OF_ORDER:
        return "\nThe archive's blocks are too far out of order to restore to a pipe: %s!\n";
    case VLX_ERR_NOT_SEEKABLE: return "\nThe archive cannot seek: %s!\n";
    case VLX_ERR_TOO_LARGE: return "\nA block of the archive is too large to restore here: %s!\n";
    case CODEC_ERR_PARAMETER:
    case CODEC_ERR_INCOMPRESSIBLE:
    case VLX_ERR_INTERNAL: return "\nInternal program error, please contact the author!\n";
    default: return nullptr;
    }
}

int32_t vlx_result_exit_code(int32_t code)
{
    switch (code) {
    case CODEC_OK: return 0;
    case VLX_ERR_NOT_VLX:
    case CODEC_ERR_TRUNCATED:
    case VLX_ERR_READ:
    case VLX_ERR_WRITE:
    case VLX_ERR_OUT_OF_ORDER:
    case VLX_ERR_NOT_SEEKABLE:
    case VLX_ERR_TOO_LARGE:
    case VLX_ERR_OPEN: return 1;
    default: return 2;
    }
}

} // extern "C"
