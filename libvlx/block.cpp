/*
 * block.cpp - CRC-32, the page allocator, the per-thread pool of work areas,
 * header validation and stored blocks.
 *
 * The CRC runs slicing-by-8: eight tables built at compile time let one step
 * consume eight bytes with eight independent lookups, several times faster
 * than the byte-wise loop and bit-identical to it.
 *
 * The pool keeps a few released work areas per thread and hands them out
 * again.  A fresh mapping costs a page fault (and the kernel's clearing) for
 * every page it touches and an unmapping at the end; on a machine under load
 * that is several microseconds a page, 4 ms for the coder's 3.5 MB model, more
 * than decoding a small block takes.  Clearing an area that is still in the
 * cache is one memset, and areas that their user fills whole are not even
 * cleared.
 */
#include "libvlx/block.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables()
{
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) t[s][i] = t[0][t[s - 1][i] & 0xFF] ^ (t[s - 1][i] >> 8);
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();

/* Page allocations carry their length in a leading page so that page_free
 * needs only the pointer; the caller's region starts one page in. */
constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t(2) << 20;

/* The page just below every region: the whole mapping it belongs to. */
struct Mapping {
    void *start;
    size_t length; /* of the whole mapping */
    size_t room;   /* usable bytes from the region's start */
};

const Mapping *mapping_of(const void *region)
{
    return reinterpret_cast<const Mapping *>(static_cast<const uint8_t *>(region) - kPage);
}

/* Usable bytes of a page_alloc region. */
size_t region_room(const void *region) { return mapping_of(region)->room; }

size_t whole_pages(size_t size) { return (size + kPage - 1) / kPage * kPage; }

/* What one thread keeps: at most kPoolSlots areas and kPoolBytes bytes, the
 * most recently released last.  Larger areas are never kept, so a thread
 * that once worked on a huge block holds nothing for it afterwards.  Plain
 * arrays, no heap: the areas go back to the system when the thread ends. */
constexpr int kPoolSlots = 8;
constexpr size_t kPoolBytes = size_t(8) << 20;

struct KeptArea {
    void *region;
    size_t room;
};

struct ThreadPool {
    KeptArea kept[kPoolSlots];
    int count = 0;
    size_t bytes = 0;

    /* Takes the smallest kept area that holds size bytes without wasting more
     * than its own size again; null when there is none. */
    void *take(size_t size)
    {
        int best = -1;
        for (int i = 0; i < count; ++i)
            if (kept[i].room >= size && kept[i].room / 2 <= whole_pages(size) &&
                (best < 0 || kept[i].room < kept[best].room))
                best = i;
        if (best < 0) return nullptr;
        void *const region = kept[best].region;
        remove(best);
        return region;
    }

    void keep(void *region)
    {
        const size_t room = region_room(region);
        if (room > kPoolBytes) {
            page_free(region);
            return;
        }
        while (count == kPoolSlots || bytes + room > kPoolBytes) {
            page_free(kept[0].region);
            remove(0);
        }
        kept[count++] = KeptArea{region, room};
        bytes += room;
    }

    void remove(int i)
    {
        bytes -= kept[i].room;
        for (--count; i < count; ++i) kept[i] = kept[i + 1];
    }

    ~ThreadPool()
    {
        for (int i = 0; i < count; ++i) page_free(kept[i].region);
    }
};

thread_local ThreadPool pool;

} // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t len)
{
    while (len >= 8) {
        const uint32_t lo = crc ^ vlx::load_le_u32(p);
        const uint32_t hi = vlx::load_le_u32(p + 4);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^
              kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xFF] ^ kCrc[2][(hi >> 8) & 0xFF] ^
              kCrc[1][(hi >> 16) & 0xFF] ^ kCrc[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--) crc = kCrc[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

extern "C" void *page_alloc(size_t size)
{
    if (size > SIZE_MAX - 2 * kPage - kHugePage) return nullptr;
    const size_t total = (size + 2 * kPage - 1) / kPage * kPage;
    /* Large areas (suffix arrays, inverse-transform tables, hash tables) are
     * read at random: on 4 KiB pages nearly every access also misses the TLB.
     * Their data starts on a 2 MiB boundary inside a mapping 2 MiB longer,
     * and the kernel is asked for huge pages; the bookkeeping page sits just
     * below.  The slack is never touched, so it costs address space only, and
     * is not unmapped apart: every unmapping of a threaded process interrupts
     * all of its cores.  Where huge pages are off the advice is ignored. */
    const bool huge = total >= kHugePage;
    const size_t span = huge ? total + kHugePage : total;
    uint8_t *const raw = static_cast<uint8_t *>(
        mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (raw == MAP_FAILED) return nullptr;
    uint8_t *base = raw;
    if (huge) {
        base = reinterpret_cast<uint8_t *>(((uintptr_t(raw) + kPage + kHugePage - 1) & ~uintptr_t(kHugePage - 1)) -
                                           kPage);
#ifdef MADV_HUGEPAGE
        madvise(base + kPage, total - kPage, MADV_HUGEPAGE);
#endif
    }
    Mapping *const m = reinterpret_cast<Mapping *>(base);
    m->start = raw;
    m->length = span;
    m->room = total - kPage;
    return base + kPage;
}

extern "C" void page_free(void *region)
{
    if (!region) return;
    const Mapping *const m = mapping_of(region);
    munmap(m->start, m->length);
}

void *vlx_pool_alloc_unzeroed(size_t size)
{
    void *const region = pool.take(size);
    return region ? region : page_alloc(size);
}

void *vlx_pool_alloc(size_t size)
{
    void *const region = pool.take(size);
    if (!region) return page_alloc(size);
    /* As much as a fresh region of this size would show zeroed. */
    memset(region, 0, whole_pages(size));
    return region;
}

void vlx_pool_free(void *region)
{
    if (region) pool.keep(region);
}

extern "C" int32_t vlx_block_info(const uint8_t *block, int32_t available,
                                  int32_t *block_size, int32_t *data_size)
{
    if (available < BLOCK_HEADER_SIZE) return CODEC_ERR_TRUNCATED;
    const BlockHeader h = vlx::load_header(block);
    if (vlx::header_checksum(block) != h.header_crc) return CODEC_ERR_CORRUPT;

    const uint32_t sorter = vlx::mode_sorter(h.mode), min_length = vlx::mode_min_length(h.mode),
                   hash_bits = vlx::mode_hash_bits(h.mode);
    if (sorter > SORTER_BWT) return CODEC_ERR_CORRUPT;
    if (min_length == 0 ? hash_bits != 0 : !vlx_lzp_parameters_valid(int32_t(hash_bits), int32_t(min_length)))
        return CODEC_ERR_CORRUPT;
    if (vlx::pack_mode(sorter, min_length, hash_bits) != h.mode) return CODEC_ERR_CORRUPT;

    /* 64-bit sums: a hostile data_size near INT32_MAX must not overflow. */
    const int64_t bsize = h.block_size, dsize = h.data_size, primary = h.primary_index;
    if (bsize < BLOCK_HEADER_SIZE || bsize > dsize + BLOCK_HEADER_SIZE) return CODEC_ERR_CORRUPT;
    if (primary < 0 || primary > dsize) return CODEC_ERR_CORRUPT;

    if (block_size) *block_size = h.block_size;
    if (data_size) *data_size = h.data_size;
    return CODEC_OK;
}

extern "C" int32_t vlx_store_block(const uint8_t *input, uint8_t *output, int32_t n)
{
    if (n < 0 || n > INT32_MAX - BLOCK_HEADER_SIZE) return CODEC_ERR_PARAMETER;
    /* memmove: in place the data moves 24 bytes up over itself. */
    if (n > 0) memmove(output + BLOCK_HEADER_SIZE, input, size_t(n));
    return vlx::write_stored_header(output, n);
}
