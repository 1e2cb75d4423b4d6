/*
 * fuzz_support.h - what the fuzz targets share: the size caps, a reader for
 * the parameter bytes in front of an input, checksum repair, and the check
 * that reports a broken property.
 *
 * Every target is one function `int fuzz_<name>::run(const uint8_t *, size_t)`.
 * Built as a fuzzer, each file also defines LLVMFuzzerTestOneInput; with
 * VLX_FUZZ_REPLAY defined (tests/fuzz_regression_test.cpp) the files are
 * compiled together by the normal compiler and a failed check is recorded
 * instead of aborting, so the test can name the input that broke it.
 */
#ifndef VLX_FUZZ_SUPPORT_H
#define VLX_FUZZ_SUPPORT_H

#include "libvlx/block.h"
#include "libvlx/internal.h"
#include "vlx/archive.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/* For the harnesses' own reference loops: not instrumented, since guiding
 * the fuzzer through them is worthless and tracing them costs most of the
 * time of the scanner targets. */
#if defined(__clang__)
#define FUZZ_PLAIN __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_PLAIN
#endif

namespace vlx_fuzz {

using Bytes = std::vector<uint8_t>;

/* Decoded sizes a header may claim before the harness skips the input: the
 * decoders honour claims up to 2 GiB, but a fuzzer that allocates and fills
 * that much for each of millions of inputs dies of memory or time.  1 MiB
 * is past every size-dependent path (sampled BWT indexes, threaded loops
 * and coder splits start at 64 KiB; the wide table forms need 8 MiB and
 * more and are left to the unit tests). */
constexpr int32_t kMaxData = 1 << 20;
/* All entries of one archive together. */
constexpr int64_t kMaxArchiveData = 8 << 20;
/* Transform inputs given as runs expand to at most this. */
constexpr size_t kMaxExpanded = 256 << 10;

#ifdef VLX_FUZZ_REPLAY
/* Failed checks of the current input (replay only). */
inline std::vector<std::string> &failures()
{
    static std::vector<std::string> list;
    return list;
}
#define FUZZ_REQUIRE(cond)                                                                  \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            ::vlx_fuzz::failures().push_back(std::string(__FILE__) + ":" +                  \
                                             std::to_string(__LINE__) + ": " #cond);        \
            return 0;                                                                       \
        }                                                                                   \
    } while (0)
#else
#define FUZZ_REQUIRE(cond)                                                                  \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond);      \
            abort();                                                                        \
        }                                                                                   \
    } while (0)
#endif

/* Parameter bytes at the front of an input; past the end every byte reads 0. */
struct Reader {
    const uint8_t *data;
    size_t size, pos = 0;

    Reader(const uint8_t *d, size_t n) : data(d), size(n) {}
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    const uint8_t *rest() const { return data + (pos < size ? pos : size); }
    size_t left() const { return pos < size ? size - pos : 0; }
};

/* The data as it stands, or expanded from (byte, run - 1) pairs: sorted
 * blocks are runs, so a short input can describe a block large enough for
 * the paths that only large blocks take.  Stops at limit bytes. */
FUZZ_PLAIN inline Bytes expand(const uint8_t *data, size_t size, bool runs, size_t limit)
{
    if (!runs) return Bytes(data, data + (size < limit ? size : limit));
    Bytes out;
    for (size_t i = 0; i + 1 < size && out.size() < limit; i += 2)
        out.insert(out.end(), std::min<size_t>(size_t(data[i + 1]) + 1, limit - out.size()), data[i]);
    return out;
}

/* The data repeated to `target` bytes (as it is when longer or empty). */
FUZZ_PLAIN inline Bytes tile(const uint8_t *data, size_t size, size_t target)
{
    if (size == 0) return Bytes();
    Bytes out(std::max(size, target));
    memcpy(out.data(), data, size);
    for (size_t have = size; have < out.size(); have *= 2)
        memcpy(out.data() + have, out.data(), std::min(have, out.size() - have));
    return out;
}

/* Makes both checksums of the block at b (available bytes) hold: the
 * payload checksum over what of block_size is there, then the header's. */
inline void repair_checksums(uint8_t *b, size_t available)
{
    if (available < BLOCK_HEADER_SIZE) return;
    const int64_t claimed = vlx::load_header(b).block_size;
    const size_t end = claimed >= BLOCK_HEADER_SIZE && size_t(claimed) <= available ? size_t(claimed) : available;
    vlx::seal_block(b, end - BLOCK_HEADER_SIZE);
}

/* Walks the entries of archive bytes as the readers do (header, then
 * descriptor, block header and block_size - 24 payload bytes each), repairing
 * each block's checksums when asked, so that mutations of the descriptors and
 * blocks get past them; false when the entries claim more data than the caps
 * above, since a reader would allocate what they say. */
inline bool prepare_archive(std::vector<uint8_t> &a, bool repair)
{
    int64_t total = 0;
    for (size_t p = ARCHIVE_HEADER_SIZE; p + ARCHIVE_DESCRIPTOR_SIZE + BLOCK_HEADER_SIZE <= a.size();) {
        uint8_t *const block = a.data() + p + ARCHIVE_DESCRIPTOR_SIZE;
        const BlockHeader h = vlx::load_header(block);
        if (h.data_size > kMaxData || (total += std::max(h.data_size, 0)) > kMaxArchiveData) return false;
        if (repair) repair_checksums(block, a.size() - p - ARCHIVE_DESCRIPTOR_SIZE);
        if (h.block_size < BLOCK_HEADER_SIZE) break;
        p += ARCHIVE_DESCRIPTOR_SIZE + size_t(h.block_size);
    }
    return true;
}

/* A heap area of exactly n bytes (at least one allocated), holding a copy
 * of `copy` bytes when given, so that the address sanitizer sees any access
 * past the n.  Not cleared: the checks only read what the code wrote, and
 * clearing megabytes per input would cost more than most decodes. */
struct Exact {
    uint8_t *p;
    explicit Exact(size_t n, const uint8_t *from = nullptr, size_t copy = 0)
        : p(static_cast<uint8_t *>(malloc(n ? n : 1)))
    {
        if (copy) memcpy(p, from, copy);
    }
    ~Exact() { free(p); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
};

} // namespace vlx_fuzz

#ifdef VLX_FUZZ_REPLAY
#define VLX_FUZZ_ENTRY(name)
#else
/* Inner teams of two threads unless OMP_NUM_THREADS says otherwise: enough
 * for every parallel path, and a campaign runs many fuzzers side by side. */
#define VLX_FUZZ_ENTRY(name)                                                                \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                                    \
    {                                                                                       \
        if (!getenv("OMP_NUM_THREADS")) omp_set_num_threads(2);                             \
        return 0;                                                                           \
    }                                                                                       \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)                 \
    {                                                                                       \
        return name(data, size);                                                            \
    }
#endif

#endif
