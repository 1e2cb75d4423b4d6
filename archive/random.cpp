/*
 * random.cpp - the archive handle (libvlx/vlx_archive.h): every entry
 * carries the offset of its data, so an archive is already an index of its
 * blocks.  Opening walks the descriptors and block headers, skipping the
 * payloads (a few hundred bytes read for a 228 MB archive), and proves the
 * coverage before any read; a read then decodes only the blocks that cover
 * its range, each on all the handle's threads, and keeps the last few for
 * the reads nearby.
 */
#include "archive/container.h"

#include "libvlx/block.h"
#include "libvlx/team.h"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

using namespace vlx_container;

namespace {

/* Decoded blocks kept, and the bytes they may take together beyond one. */
constexpr size_t kCacheBlocks = 4;
// Capacities are counted here, not decoded sizes, so a buffer grown for one large block goes on
// counting in full while smaller blocks reuse it.
constexpr int64_t kCacheBytes = int64_t(64) << 20;

// The descriptor's number travels in the opaque pointer itself, so nothing is allocated for it and
// nothing has to be freed. Short reads are repeated until n bytes are in or the file ends; a
// result below n therefore means end of file, which readAt reports as truncation. An error after
// some bytes have arrived still returns -1, and the partial count is dropped.
int64_t fdPread(void *opaque, void *bytes, size_t n, int64_t offset)
{
    const int fd = int(reinterpret_cast<intptr_t>(opaque));
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, static_cast<uint8_t *>(bytes) + got, n - got, off_t(offset + int64_t(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return int64_t(got);
}

// Owns data by hand: the struct has no destructor and a copy shares the pointer, so whoever drops
// or resets a slot must free data first. An entry of -1 matches no block, while the buffer may
// still be there for reuse.
struct Cached {
    int32_t entry = -1;
    uint8_t *data = nullptr;
    int64_t capacity = 0;
    uint64_t used = 0; /* last use, for eviction */
};

} // namespace

// Everything but cache and clock is settled while the archive is opened and only read afterwards;
// those two change with each read and are used under lock. The vectors entries and infos run in
// parallel, in archive order, and byOffset holds indexes into both.
struct vlx_archive {
    vlx_pread_fn pread = nullptr;
    void *opaque = nullptr;
    // Stays -1 when the caller keeps the descriptor; otherwise vlx_archive_free closes it.
    int ownFd = -1;
    int64_t size = 0, dataSize = 0;
    int32_t features = 0;
    int threads = 1;
    std::vector<Entry> entries;
    std::vector<vlx_entry_info> infos;
    std::vector<int32_t> byOffset; /* entry indexes sorted by offset */
    std::mutex lock;
    std::vector<Cached> cache;
    uint64_t clock = 0;
    VlxShare share; /* the share its decodes work for (libvlx/team.h) */
};

namespace {

/* Exactly n bytes at offset: CODEC_OK, CODEC_ERR_TRUNCATED or VLX_ERR_READ. */
int32_t readAt(vlx_archive *a, void *bytes, size_t n, int64_t offset)
{
    const int64_t got = a->pread(a->opaque, bytes, n, offset);
    if (got < 0) return VLX_ERR_READ;
    return size_t(got) == n ? CODEC_OK : CODEC_ERR_TRUNCATED;
}

/* The coder's sub-block count and mode from the first payload bytes. */
void describeCoder(const uint8_t *payload, int32_t available, uint32_t mode, vlx_entry_info *info)
{
    // Both stay 0 when mode is 0 or no payload byte is at hand. Otherwise byte 0 is the sub-block
    // count, and the byte examined for the mode is at 1 for a single sub-block and at 9 for other
    // counts, which is why index reads up to 10 payload bytes.
    info->coder_mode = 0;
    info->sub_blocks = 0;
    if (mode == 0 || available < 1) return;
    info->sub_blocks = payload[0];
    const int32_t at = payload[0] == 1 ? 1 : 9;
    if (at < available) info->coder_mode = payload[at] == 0 ? 1 : 2;
}

/* Walks the entries from the header on. */
int32_t index(vlx_archive *a)
{
    uint8_t header[kHeaderSize] = {};
    const int64_t got = a->pread(a->opaque, header, kHeaderSize, 0);
    if (got < 0) return VLX_ERR_READ;
    int32_t blockCount = 0;
    // The callback may report more bytes than the declared size, so only those inside the archive
    // count towards a complete header.
    const int32_t parsed = parseHeader(header, size_t(std::min<int64_t>(got, a->size)), &blockCount);
    if (parsed != CODEC_OK) return parsed;

    int64_t position = kHeaderSize;
    while (position < a->size) {
        uint8_t bytes[kDescriptorSize + BLOCK_HEADER_SIZE + 10];
        const int64_t left = a->size - position;
        if (left < kDescriptorSize) return CODEC_ERR_TRUNCATED;
        Entry e;
        int32_t r = readAt(a, bytes, kDescriptorSize, position);
        if (r != CODEC_OK) return r;
        // The descriptor is judged before the block header is read, so a bad descriptor at the
        // very end of the archive is reported as an invalid entry and not as a truncated one.
        r = parseDescriptor(bytes, &e);
        if (r != CODEC_OK) return r;
        if (left < kDescriptorSize + BLOCK_HEADER_SIZE) return CODEC_ERR_TRUNCATED;
        const size_t extra = size_t(std::min<int64_t>(10, left - kDescriptorSize - BLOCK_HEADER_SIZE));
        r = readAt(a, bytes + kDescriptorSize, BLOCK_HEADER_SIZE + extra, position + kDescriptorSize);
        if (r != CODEC_OK) return r;
        r = parseEntry(bytes, bytes + kDescriptorSize, &e);
        if (r != CODEC_OK) return r;
        // The block must fit in what is left behind its descriptor, which keeps position from ever
        // passing the archive's size. A block of a header alone, with no payload, counts as
        // truncated too.
        if (e.blockSize == BLOCK_HEADER_SIZE || e.blockSize > left - kDescriptorSize) return CODEC_ERR_TRUNCATED;

        vlx_entry_info info{};
        info.offset = e.offset;
        info.position = position;
        info.data_size = e.dataSize;
        info.block_size = e.blockSize;
        const uint32_t mode = vlx::load_header(e.header).mode;
        info.sorter = int32_t(vlx::mode_sorter(mode));
        info.lzp_min_length = int32_t(vlx::mode_min_length(mode));
        info.lzp_hash_bits = int32_t(vlx::mode_hash_bits(mode));
        info.record_size = e.recordSize;
        info.direction = e.direction;
        describeCoder(bytes + kDescriptorSize + BLOCK_HEADER_SIZE,
                      int32_t(std::min<int64_t>(int64_t(extra), e.blockSize - BLOCK_HEADER_SIZE)), mode, &info);
        a->entries.push_back(e);
        a->infos.push_back(info);
        position += kDescriptorSize + e.blockSize;
    }

    // Only a shortfall is an error: a header count of 0 passes with whatever number of entries the
    // walk found, and so does a count lower than that number.
    if (int64_t(a->entries.size()) < blockCount) return CODEC_ERR_TRUNCATED;
    // Entry indexes are held as int32_t in byOffset and in the cache, and the entry count is
    // returned as one.
    if (a->entries.size() > size_t(INT32_MAX)) return CODEC_ERR_CORRUPT;
    a->byOffset.resize(a->entries.size());
    for (size_t i = 0; i < a->entries.size(); ++i) a->byOffset[i] = int32_t(i);
    // Equal offsets fall back to archive order, so the result does not depend on how the sort
    // treats ties.
    std::sort(a->byOffset.begin(), a->byOffset.end(), [a](int32_t x, int32_t y) {
        return a->entries[size_t(x)].offset < a->entries[size_t(y)].offset ||
               (a->entries[size_t(x)].offset == a->entries[size_t(y)].offset && x < y);
    });
    // In offset order each entry must begin exactly where the one before ended. Sizes 100 and 50
    // at offsets 0 and 100 cover 150 bytes; a second offset of 120 would leave a gap and one of 80
    // an overlap, and both are refused. The sum cannot overflow, since parseEntry has bounded
    // offset plus data size.
    int64_t covered = 0;
    for (const int32_t i : a->byOffset) {
        const Entry &e = a->entries[size_t(i)];
        if (e.offset != covered) return CODEC_ERR_CORRUPT;
        covered += e.dataSize;
    }
    a->dataSize = covered;
    return CODEC_OK;
}

/* The decoded data of entry i, from the cache or decoded now. */
int32_t decoded(vlx_archive *a, int32_t i, const uint8_t **data)
{
    for (Cached &c : a->cache) {
        if (c.entry == i) {
            c.used = ++a->clock;
            *data = c.data;
            return CODEC_OK;
        }
    }
    const Entry &e = a->entries[size_t(i)];
    // The block is read into this buffer and decoded in place, so it must hold the larger of the
    // packed and the restored size.
    const int64_t need = std::max(e.blockSize, e.dataSize);
    /* A slot: a free one, else the least recently used; past the byte
     * bound the others go. */
    Cached *slot = nullptr;
    int64_t held = 0;
    for (Cached &c : a->cache) held += c.capacity;
    if (a->cache.size() < kCacheBlocks && held + need <= kCacheBytes) {
        a->cache.emplace_back();
        slot = &a->cache.back();
    } else {
        for (Cached &c : a->cache)
            if (!slot || c.used < slot->used) slot = &c;
        if (held + need > kCacheBytes) {
            for (Cached &c : a->cache) {
                if (&c == slot) continue;
                free(c.data);
                // The emptied slot stays in the vector with a last use of 0, so it is the first
                // choice when a slot is next reused. With three 20 MiB buffers held and 20 MiB
                // needed, 80 MiB passes the bound of 64: the oldest slot is taken and the other
                // two are freed.
                c = Cached();
            }
        }
    }
    if (need > slot->capacity) {
        // The old contents are about to be overwritten, so free and malloc avoid the copy a
        // realloc could make. A failed malloc leaves capacity 0, in step with the null pointer.
        free(slot->data);
        slot->data = static_cast<uint8_t *>(malloc(size_t(need)));
        slot->capacity = slot->data ? need : 0;
    }
    // From here the buffer no longer holds its former block. Clearing the index first means that a
    // failed read or decode leaves a slot no later lookup can match.
    slot->entry = -1;
    if (!slot->data) return CODEC_ERR_MEMORY;
    int32_t r = readAt(a, slot->data, size_t(e.blockSize), a->infos[size_t(i)].position + kDescriptorSize);
    if (r == CODEC_OK) {
        /* The block must be the one the walk checked. */
        if (memcmp(slot->data, e.header, BLOCK_HEADER_SIZE) != 0) return CODEC_ERR_CORRUPT;
        // The team size belongs to the calling thread, which is the user's own, so it is saved
        // here and put back after the decode.
        const int teams = omp_get_max_threads();
        const VlxShareScope bound(&a->share);
        omp_set_num_threads(a->threads);
        r = decodeEntry(slot->data, e, a->features);
        omp_set_num_threads(teams);
        if (r != CODEC_OK && r != CODEC_ERR_MEMORY && r != CODEC_ERR_CORRUPT) r = VLX_ERR_INTERNAL;
    }
    if (r != CODEC_OK) return r;
    // Set only after a full decode, so a cache hit never returns partial data.
    slot->entry = i;
    slot->used = ++a->clock;
    *data = slot->data;
    return CODEC_OK;
}

int32_t openArchive(vlx_archive **out, const vlx_settings *settings, vlx_pread_fn pread, void *opaque, int64_t size,
                    int ownFd)
{
    *out = nullptr;
    vlx_settings s;
    vlx_settings_init(&s);
    // The caller's settings replace the defaults as a whole; nothing is merged field by field.
    if (settings) s = *settings;
    vlx_archive *a = new (std::nothrow) vlx_archive;
    if (!a) {
        // From this call on ownFd belongs to openArchive, which closes it on every failure: here
        // directly, later through vlx_archive_free.
        if (ownFd >= 0) close(ownFd);
        return CODEC_ERR_MEMORY;
    }
    a->pread = pread;
    a->opaque = opaque;
    a->ownFd = ownFd;
    a->size = size;
    a->features = s.multicore ? FEATURE_MULTITHREADING : 0;
    a->threads = handleThreads(s);
    int32_t r = CODEC_OK;
    // Growing the vectors can throw, and an exception must not leave through the C interface;
    // whatever is thrown becomes CODEC_ERR_MEMORY.
    try {
        r = index(a);
    } catch (...) {
        r = CODEC_ERR_MEMORY;
    }
    if (r != CODEC_OK) {
        vlx_archive_free(a);
        return r;
    }
    *out = a;
    return CODEC_OK;
}

} // namespace

extern "C" {

int32_t vlx_archive_open(vlx_archive **archive, const vlx_settings *settings, vlx_pread_fn pread, void *opaque,
                         int64_t size)
{
    if (!archive || !pread || size < 0) return CODEC_ERR_PARAMETER;
    return openArchive(archive, settings, pread, opaque, size, -1);
}

// The descriptor is borrowed: it must stay open as long as the archive is read, and
// vlx_archive_free leaves it open.
int32_t vlx_archive_open_fd(vlx_archive **archive, const vlx_settings *settings, int fd)
{
    if (!archive || fd < 0) return CODEC_ERR_PARAMETER;
    *archive = nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) return VLX_ERR_READ;
    // The archive's size comes from fstat, which gives a usable length only for a regular file, so
    // pipes and devices are turned away.
    if (!S_ISREG(st.st_mode)) return VLX_ERR_NOT_SEEKABLE;
    return openArchive(archive, settings, fdPread, reinterpret_cast<void *>(intptr_t(fd)), int64_t(st.st_size), -1);
}

int32_t vlx_archive_open_file(vlx_archive **archive, const vlx_settings *settings, const char *path)
{
    if (!archive || !path) return CODEC_ERR_PARAMETER;
    *archive = nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VLX_ERR_OPEN;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return VLX_ERR_NOT_SEEKABLE;
    }
    return openArchive(archive, settings, fdPread, reinterpret_cast<void *>(intptr_t(fd)), int64_t(st.st_size), fd);
}

int64_t vlx_archive_data_size(const vlx_archive *a) { return a ? a->dataSize : CODEC_ERR_PARAMETER; }

int32_t vlx_archive_entry_count(const vlx_archive *a) { return a ? int32_t(a->entries.size()) : CODEC_ERR_PARAMETER; }

int32_t vlx_archive_entry(const vlx_archive *a, int32_t i, vlx_entry_info *info)
{
    if (!a || !info || i < 0 || size_t(i) >= a->infos.size()) return CODEC_ERR_PARAMETER;
    *info = a->infos[size_t(i)];
    return CODEC_OK;
}

int64_t vlx_archive_pread(vlx_archive *a, void *bytes, size_t n, int64_t offset)
{
    if (!a || offset < 0 || (n > 0 && !bytes)) return CODEC_ERR_PARAMETER;
    if (offset >= a->dataSize || n == 0) return 0;
    // The count is clamped as an unsigned 64-bit value before the sum, so a huge n can neither
    // turn negative nor push end past the data.
    const int64_t end = offset + int64_t(std::min<uint64_t>(n, uint64_t(a->dataSize - offset)));
    // Held for the whole read, decoding included, so reads of one archive run one after another.
    std::lock_guard<std::mutex> hold(a->lock);
    /* The first entry whose data ends past offset. */
    size_t k = size_t(std::upper_bound(a->byOffset.begin(), a->byOffset.end(), offset,
                                       [a](int64_t x, int32_t i) { return x < a->entries[size_t(i)].offset; }) -
                      a->byOffset.begin());
    // The search finds the first entry that starts after offset, and the one before it holds the
    // byte. With entries at 0, 100 and 150, offset 120 finds index 2 and steps back to 1.
    if (k > 0) --k;
    uint8_t *out = static_cast<uint8_t *>(bytes);
    int64_t at = offset;
    for (; at < end && k < a->byOffset.size(); ++k) {
        const int32_t i = a->byOffset[k];
        const Entry &e = a->entries[size_t(i)];
        if (e.offset + e.dataSize <= at) continue;
        const uint8_t *data = nullptr;
        // The pointer leads into a cache slot that the next call may overwrite or free, so the
        // bytes are copied out before the loop goes on. On failure the code is returned even if
        // earlier blocks have already been copied.
        const int32_t r = decoded(a, i, &data);
        if (r != CODEC_OK) return r;
        // For 60 bytes at 120 with entries of 100, 50 and 70 bytes, the second entry gives 30 from
        // its byte 20, then the third gives 30 from its start.
        const int64_t from = at - e.offset, take = std::min<int64_t>(end - at, e.dataSize - from);
        memcpy(out + (at - offset), data + from, size_t(take));
        at += take;
    }
    return at - offset;
}

void vlx_archive_free(vlx_archive *a)
{
    if (!a) return;
    // The cache's buffers come from malloc and have no owner but the slots, so they go before the
    // vector does. No read may still be running, as the lock is destroyed too.
    for (Cached &c : a->cache) free(c.data);
    if (a->ownFd >= 0) close(a->ownFd);
    delete a;
}

} // extern "C"
