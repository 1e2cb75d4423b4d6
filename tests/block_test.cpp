/*
 * block_test.cpp - header validation, CRC-32, the work-area pool, and the
 * block pipelines in both variants.
 */
#include "libvlx/block.h"
#include "libvlx/pool.h"
#include "libvlx/team.h"
#include "qlfc/qlfc.h"
#include "coder_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace testing_support;

TEST(Crc32, StandardCheckValue)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(vlx::crc32(digits, 9), 0xCBF43926u);
    EXPECT_EQ(vlx::crc32(digits, 0), 0u);
    /* The sliced loop and the byte loop agree at every alignment and length. */
    const Bytes data = random_bytes(300, 7);
    for (size_t start = 0; start < 9; ++start)
        for (size_t len = 0; len + start <= data.size(); len += 37) {
            uint32_t bytewise = VLX_CRC32_INIT;
            for (size_t i = 0; i < len; ++i) bytewise = crc32_update(bytewise, &data[start + i], 1);
            EXPECT_EQ(crc32_update(VLX_CRC32_INIT, &data[start], len), bytewise);
        }
}

namespace {

struct Fields {
    int32_t block_size = 124, data_size = 100;
    uint32_t mode = SORTER_BWT | 128 << 8 | 16 << 16;
    int32_t primary = 7;
};

Bytes make_header(const Fields &f)
{
    return header_bytes(BlockHeader{f.block_size, f.data_size, f.mode, f.primary, 0x12345678u, 0});
}

} // namespace

TEST(BlockInfo, HeaderRulesInOrder)
{
    struct Case {
        const char *what;
        Fields f;
        int32_t expected;
    };
    const Case cases[] = {
        {"valid coded header", {}, CODEC_OK},
        {"stored mode word", {124, 100, 0, 0}, CODEC_OK},
        {"sorter 0 with valid LZP bytes passes", {124, 100, 0 | 128 << 8 | 16 << 16, 0}, CODEC_OK},
        {"sorter 5", {124, 100, 5, 0}, CODEC_ERR_CORRUPT},
        {"LZP 255 with 28 bits", {124, 100, 1 | 255 << 8 | 28 << 16, 0}, CODEC_OK},
        {"LZP 4 with 10 bits", {124, 100, 1 | 4 << 8 | 10 << 16, 0}, CODEC_OK},
        {"minimum length 3", {124, 100, 1 | 3 << 8 | 16 << 16, 0}, CODEC_ERR_CORRUPT},
        {"hash bits 9", {124, 100, 1 | 128 << 8 | 9 << 16, 0}, CODEC_ERR_CORRUPT},
        {"hash bits 29", {124, 100, 1 | 128 << 8 | 29 << 16, 0}, CODEC_ERR_CORRUPT},
        {"hash bits without length", {124, 100, 1 | 16 << 16, 0}, CODEC_ERR_CORRUPT},
        {"reserved byte set", {124, 100, 1u | 1u << 31, 0}, CODEC_ERR_CORRUPT},
        {"block_size = data_size + 24", {124, 100, 1, 0}, CODEC_OK},
        {"block_size one more", {125, 100, 1, 0}, CODEC_ERR_CORRUPT},
        {"block_size 23", {23, 100, 1, 0}, CODEC_ERR_CORRUPT},
        {"negative data_size", {24, -1, 1, 0}, CODEC_ERR_CORRUPT},
        {"huge data_size", {INT32_MAX, INT32_MAX, 1, INT32_MAX}, CODEC_OK},
        {"primary = data_size", {124, 100, 4, 100}, CODEC_OK},
        {"primary past data_size", {124, 100, 4, 101}, CODEC_ERR_CORRUPT},
        {"primary -1", {124, 100, 4, -1}, CODEC_ERR_CORRUPT},
    };
    for (const Case &c : cases) {
        const Bytes h = make_header(c.f);
        int32_t bs = -7, ds = -7;
        EXPECT_EQ(vlx_block_info(h.data(), BLOCK_HEADER_SIZE, &bs, &ds), c.expected) << c.what;
        EXPECT_EQ(bs, c.expected == CODEC_OK ? c.f.block_size : -7) << c.what;
        EXPECT_EQ(ds, c.expected == CODEC_OK ? c.f.data_size : -7) << c.what;
        EXPECT_EQ(vlx_block_info(h.data(), BLOCK_HEADER_SIZE, nullptr, nullptr), c.expected) << c.what;
    }
}

TEST(BlockInfo, TruncationAndHeaderChecksum)
{
    const Bytes zeros(BLOCK_HEADER_SIZE, 0);
    EXPECT_EQ(vlx_block_info(make_header({}).data(), 23, nullptr, nullptr), CODEC_ERR_TRUNCATED);
    EXPECT_EQ(vlx_block_info(zeros.data(), BLOCK_HEADER_SIZE, nullptr, nullptr), CODEC_ERR_CORRUPT);
    /* Any single change in the first 20 bytes breaks the header checksum. */
    for (int i = 0; i < 20; ++i) {
        Bytes h = make_header({});
        h[size_t(i)] ^= 0x10;
        EXPECT_EQ(vlx_block_info(h.data(), BLOCK_HEADER_SIZE, nullptr, nullptr), CODEC_ERR_CORRUPT) << i;
    }
}

namespace {

/* Compresses with both variants and checks the block restores with both. */
void expect_round_trip(const Bytes &data, int32_t bits, int32_t length, int32_t sorter, int32_t features)
{
    const int32_t n = int32_t(data.size());
    Bytes out(data.size() + BLOCK_HEADER_SIZE);
    const int32_t size = vlx_compress(data.data(), out.data(), n, bits, length, sorter, features);
    ASSERT_GE(size, BLOCK_HEADER_SIZE);
    ASSERT_LE(size, n + BLOCK_HEADER_SIZE);
    int32_t bs = 0, ds = 0;
    ASSERT_EQ(vlx_block_info(out.data(), size, &bs, &ds), CODEC_OK);
    EXPECT_EQ(bs, size);
    EXPECT_EQ(ds, n);

    Bytes restored(data.size());
    ASSERT_EQ(vlx_decompress(out.data(), size, restored.data(), n, features), CODEC_OK);
    EXPECT_EQ(restored, data);

    Bytes buffer = out;
    buffer.resize(std::max<size_t>(size_t(size), data.size()) + 1);
    ASSERT_EQ(vlx_decompress(buffer.data(), size, buffer.data(), int32_t(buffer.size()), features), CODEC_OK);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));

    /* In place gives the same block unless it had to be stored. */
    Bytes inplace = data;
    inplace.resize(data.size() + BLOCK_HEADER_SIZE);
    const int32_t r = vlx_compress(inplace.data(), inplace.data(), n, bits, length, sorter, features);
    if (vlx::load_header(out.data()).mode == 0 && n > BLOCK_HEADER_SIZE) {
        EXPECT_EQ(r, CODEC_ERR_INCOMPRESSIBLE);
    } else {
        ASSERT_EQ(r, size);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + size, inplace.begin()));
    }
}

} // namespace

/* A kept area comes back zero-filled over every byte a fresh one would show,
 * also when a smaller request is served from a larger kept area. */
TEST(Pool, AreasComeBackZeroFilled)
{
    struct Case {
        size_t kept, asked;
    };
    const Case cases[] = {{1, 1}, {kVlxPageSize, kVlxPageSize}, {kVlxPageSize + 1, kVlxPageSize + 1},
                          {3578964, 3578964}, {65536, 40000}, {262144, 200001}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kept " << c.kept << " asked " << c.asked);
        uint8_t *a = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(c.kept));
        ASSERT_NE(a, nullptr);
        memset(a, 0xA5, c.kept);
        vlx_pool_free(a);
        uint8_t *b = static_cast<uint8_t *>(vlx_pool_alloc(c.asked));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b, a); /* the thread's pool served it */
        const size_t shown = (c.asked + kVlxPageSize - 1) / kVlxPageSize * kVlxPageSize;
        EXPECT_EQ(std::count(b, b + shown, 0), std::ptrdiff_t(shown));
        vlx_pool_free(b);
    }
}

/* A thread that restores block after block keeps the areas beyond the
 * pool's limits in the stash: the next request beyond them takes one again
 * (zero-filled when asked so), whatever its size if it holds the request; a
 * request none holds gets a fresh area, and small requests never take them;
 * when the mode ends, the areas go back to the system and nothing of them is
 * handed out again. */
TEST(Pool, RestoringThreadsKeepLargeAreasInAStash)
{
    const size_t MiB = size_t(1) << 20;
    struct Case {
        size_t kept, asked;
        bool zeroed, reused;
    };
    const Case cases[] = {{48 * MiB, 48 * MiB, false, true}, {48 * MiB, 9 * MiB, true, true},
                          {20 * MiB, 21 * MiB, false, false}, {9 * MiB, 4 * MiB, false, false},
                          /* A fresh area comes in whole MiB for the next block's slightly larger table. */
                          {20 * MiB + 4096, 20 * MiB + 65536, false, true}};
    std::thread([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "kept " << c.kept << " asked " << c.asked);
            vlx_pool_keep_large(true);
            uint8_t *a = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(c.kept));
            ASSERT_NE(a, nullptr);
            memset(a, 0xA5, c.kept);
            vlx_pool_free(a);
            uint8_t *b = static_cast<uint8_t *>(c.zeroed ? vlx_pool_alloc(c.asked) : vlx_pool_alloc_unzeroed(c.asked));
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b == a, c.reused);
            if (c.zeroed) {
                EXPECT_EQ(std::count(b, b + c.asked, 0), std::ptrdiff_t(c.asked));
            }
            memset(b, 0x5A, c.asked);
            vlx_pool_free(b);
            vlx_pool_keep_large(false);
            /* Fresh pages, or the bytes of a or b would show. */
            uint8_t *fresh = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(c.kept));
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(std::count(fresh, fresh + c.kept, 0), std::ptrdiff_t(c.kept));
            vlx_pool_free(fresh);
        }
    }).join();
}

/* A restoring thread whose stash is full keeps one more large area, so that
 * a restore's last tables are not unmapped inside the codec: its next
 * request takes that area again; once the thread releases its work areas or
 * leaves the mode, the area goes back to the system (a later request sees
 * fresh pages), while the stash keeps its own. */
TEST(Pool, ARestoringThreadKeepsOneAreaTheStashHasNoRoomFor)
{
    const size_t size = size_t(48) << 20;
    for (const bool leaveMode : {false, true}) {
        SCOPED_TRACE(leaveMode ? "leaving the mode" : "releasing the work areas");
        std::thread([&] {
            VlxShare share;
            const VlxShareScope scope(&share);
            vlx_pool_keep_large(true); /* one holder: the stash keeps one area */
            /* Every path ends the mode while the share still exists. */
            [&] {
                uint8_t *const a = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size));
                uint8_t *const b = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size));
                ASSERT_NE(a, nullptr);
                ASSERT_NE(b, nullptr);
                memset(a, 0xA5, size);
                memset(b, 0x5A, size);
                vlx_pool_free(a); /* into the stash */
                vlx_pool_free(b); /* kept by the thread */
                uint8_t *const again = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size));
                ASSERT_NE(again, nullptr);
                EXPECT_EQ(again, b);
                EXPECT_EQ(again[0], 0x5A); /* not unmapped and mapped afresh */
                vlx_pool_free(again);
                if (leaveMode) {
                    vlx_pool_keep_large(false);
                    vlx_pool_keep_large(true);
                } else {
                    vlx_release_work_areas();
                }
                uint8_t *const kept = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size));
                uint8_t *const fresh = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size));
                ASSERT_NE(kept, nullptr);
                ASSERT_NE(fresh, nullptr);
                /* The stash's area, unless leaving the mode emptied the stash too. */
                EXPECT_EQ(kept[0], leaveMode ? 0 : 0xA5);
                EXPECT_EQ(std::count(fresh, fresh + size, 0), std::ptrdiff_t(size));
                vlx_pool_free(kept);
                vlx_pool_free(fresh);
            }();
            vlx_pool_keep_large(false);
        }).join();
    }
}

/* A handle whose one worker runs on its caller's thread anchors its stash:
 * the areas wait there between the worker's holds and go once the anchor is
 * lifted. */
TEST(Pool, AnAnchoredStashKeepsItsAreasBetweenHolds)
{
    const size_t size = size_t(48) << 20;
    std::thread([&] {
        VlxShare share;
        const VlxShareScope scope(&share);
        vlx_stash_anchor(share.stash, true);
        const auto hold_and_take = [&] {
            vlx_pool_keep_large(true);
            uint8_t *const area = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size));
            EXPECT_NE(area, nullptr);
            if (area) {
                const bool fresh = std::count(area, area + size, 0) == std::ptrdiff_t(size);
                memset(area, 0xA5, size);
                vlx_pool_free(area);
                vlx_pool_keep_large(false);
                return std::make_pair(area, fresh);
            }
            vlx_pool_keep_large(false);
            return std::make_pair(area, true);
        };
        const auto first = hold_and_take();
        const auto again = hold_and_take();
        EXPECT_TRUE(first.second);
        EXPECT_EQ(again.first, first.first);
        EXPECT_FALSE(again.second);
        vlx_stash_anchor(share.stash, false);
        EXPECT_TRUE(hold_and_take().second);
    }).join();
}

/* While an operation that shares areas is in flight, threads cut their areas
 * from one reserved span and from each other's released ones: live areas
 * never overlap, zero-filled ones (never cut from the bin) come back
 * zero-filled, and released pieces grow back into one span that a request
 * for the whole can take again. */
TEST(Pool, SharedBinCutsAreasThatNeverOverlap)
{
    const size_t span = size_t(24) << 20;
    VlxOperation operation(true);
    operation.reserve(span);
    /* The span's first piece (larger than a thread keeps, so not one of the
     * thread's own areas). */
    void *const first = vlx_pool_alloc_unzeroed(size_t(9) << 20);
    vlx_pool_free(first);
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    std::vector<int> faults(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &faults] {
            std::mt19937 rng(uint32_t(t) + 1);
            struct Held {
                uint8_t *p;
                size_t size;
            };
            std::vector<Held> held;
            for (int r = 0; r < kRounds; ++r) {
                /* Larger than a thread keeps, so every release reaches the bin. */
                const size_t size = (size_t(9) << 20) + rng() % (size_t(3) << 20);
                const bool zeroed = rng() % 2 == 0;
                uint8_t *p = static_cast<uint8_t *>(zeroed ? vlx_pool_alloc(size) : vlx_pool_alloc_unzeroed(size));
                if (!p) {
                    ++faults[size_t(t)];
                    continue;
                }
                if (zeroed && (p[0] != 0 || p[size / 2] != 0 || p[size - 1] != 0)) ++faults[size_t(t)];
                memset(p, 0xB0 + t, size);
                held.push_back(Held{p, size});
                if (held.size() > 1 || rng() % 3 == 0) {
                    const size_t k = rng() % held.size();
                    const Held h = held[k];
                    /* Another thread's cut over these bytes would have changed them. */
                    if (h.p[0] != 0xB0 + t || h.p[h.size / 2] != 0xB0 + t || h.p[h.size - 1] != 0xB0 + t)
                        ++faults[size_t(t)];
                    vlx_pool_free(h.p);
                    held.erase(held.begin() + long(k));
                }
            }
            for (const Held &h : held) vlx_pool_free(h.p);
        });
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[size_t(t)], 0) << "thread " << t;
    void *const whole = vlx_pool_alloc_unzeroed(span);
    EXPECT_EQ(whole, first);
    vlx_pool_free(whole);
}

/* A block's bytes do not depend on what the thread coded before: the same
 * block compressed on a fresh thread and after other blocks (whose models,
 * tables and scratch areas the pool hands on) is the same, and restores. */
TEST(Pool, EarlierBlocksLeaveNoTrace)
{
    /* Long repeats so that LZP pays, and noise with every byte value, 242
     * included, which a stale LZP slot would misread as a match flag. */
    const Bytes noise = random_bytes(30000, 5);
    Bytes text = sample_text(20000);
    text.insert(text.end(), noise.begin(), noise.begin() + 3000);
    text.insert(text.end(), text.begin(), text.begin() + 23000);
    const int32_t settings[][3] = {{16, 128, SORTER_BWT}, {12, 32, SORTER_ST4}, {0, 0, SORTER_ST5}};
    for (const auto &s : settings) {
        for (int32_t features : {0, FEATURE_FASTMODE}) {
            SCOPED_TRACE(testing::Message() << "sorter " << s[2] << " features " << features);
            Bytes fresh(text.size() + BLOCK_HEADER_SIZE);
            int32_t fresh_size = 0;
            std::thread([&] {
                fresh_size = vlx_compress(text.data(), fresh.data(), int32_t(text.size()), s[0], s[1], s[2], features);
            }).join();
            ASSERT_GT(fresh_size, 0);
            fresh.resize(size_t(fresh_size));

            Bytes other(noise.size() + BLOCK_HEADER_SIZE), again(text.size() + BLOCK_HEADER_SIZE), restored(text.size());
            for (int32_t sorter = SORTER_ST3; sorter <= SORTER_BWT; ++sorter)
                ASSERT_GT(vlx_compress(noise.data(), other.data(), int32_t(noise.size()), 10, 4, sorter,
                                       FEATURE_FASTMODE - features),
                          0);
            const int32_t size = vlx_compress(text.data(), again.data(), int32_t(text.size()), s[0], s[1], s[2], features);
            again.resize(size_t(std::max(size, 0)));
            EXPECT_EQ(again, fresh);
            ASSERT_EQ(vlx_decompress(again.data(), size, restored.data(), int32_t(restored.size()), 0), CODEC_OK);
            EXPECT_EQ(restored, text);
        }
    }
}

TEST(Pipeline, ParameterErrorsForEverySize)
{
    uint8_t buf[64] = {};
    const struct {
        int32_t bits, length, sorter;
    } bad[] = {{0, 0, 0}, {0, 0, 5}, {16, 0, 4}, {0, 128, 4}, {9, 128, 4}, {29, 128, 4}, {16, 3, 4}, {16, 256, 4}};
    for (const auto &b : bad)
        for (int32_t n : {0, 10, 30}) {
            EXPECT_EQ(vlx_compress(buf, buf + 32, n > 24 ? 24 : n, b.bits, b.length, b.sorter, 0), CODEC_ERR_PARAMETER);
            EXPECT_EQ(vlx_compress_inplace(buf, n, b.bits, b.length, b.sorter, 0), CODEC_ERR_PARAMETER);
        }
}

TEST(Pipeline, SmallInputsAreStored)
{
    for (int32_t n : {0, 1, 24}) {
        const Bytes data = sample_text(size_t(n));
        Bytes out(size_t(n) + BLOCK_HEADER_SIZE);
        ASSERT_EQ(vlx_compress(data.data(), out.data(), n, 16, 128, SORTER_BWT, 0), n + BLOCK_HEADER_SIZE);
        const BlockHeader h = vlx::load_header(out.data());
        EXPECT_EQ(h.mode, 0u) << n;
        EXPECT_EQ(h.primary_index, 0) << n;
        EXPECT_EQ(h.payload_crc, n == 0 ? 0u : vlx::crc32(data.data(), size_t(n)));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + BLOCK_HEADER_SIZE));
        /* In place the bytes move up behind the header. */
        Bytes buf = data;
        buf.resize(size_t(n) + BLOCK_HEADER_SIZE);
        ASSERT_EQ(vlx_compress_inplace(buf.data(), n, 0, 0, SORTER_ST3, 0), n + BLOCK_HEADER_SIZE);
        EXPECT_EQ(buf, out);
        expect_round_trip(data, 16, 128, SORTER_BWT, 0);
    }
}

TEST(Pipeline, RoundTripsEverySorterAndFeature)
{
    const Bytes text = sample_text(200000);
    const Bytes noise = random_bytes(70000, 3);
    for (int32_t sorter = SORTER_ST3; sorter <= SORTER_BWT; ++sorter)
        for (int32_t features : {0, FEATURE_MULTITHREADING, FEATURE_FASTMODE | FEATURE_MULTITHREADING}) {
            SCOPED_TRACE(testing::Message() << "sorter " << sorter << " features " << features);
            expect_round_trip(Bytes(text.begin(), text.begin() + 25), 16, 128, sorter, features);
            expect_round_trip(text, 16, 128, sorter, features);
            expect_round_trip(text, 0, 0, sorter, features);
            expect_round_trip(Bytes(100000, 'x'), 10, 4, sorter, features);
            expect_round_trip(noise, 16, 128, sorter, features);
        }
}

TEST(Pipeline, RandomDataIsStoredOrRefusedInPlace)
{
    const Bytes noise = random_bytes(5000, 11);
    Bytes out(noise.size() + BLOCK_HEADER_SIZE);
    ASSERT_EQ(vlx_compress(noise.data(), out.data(), 5000, 16, 128, SORTER_BWT, 0), 5000 + BLOCK_HEADER_SIZE);
    EXPECT_EQ(vlx::load_header(out.data()).mode, 0u);
    Bytes buf = noise;
    buf.resize(5000 + BLOCK_HEADER_SIZE);
    EXPECT_EQ(vlx_compress_inplace(buf.data(), 5000, 16, 128, SORTER_BWT, 0), CODEC_ERR_INCOMPRESSIBLE);
}

TEST(Decompress, RefusesShortAndDamagedBlocks)
{
    const Bytes data = sample_text(1000);
    Bytes block(1024);
    const int32_t size = vlx_compress(data.data(), block.data(), 1000, 16, 128, SORTER_BWT, 0);
    ASSERT_GT(size, BLOCK_HEADER_SIZE);
    block.resize(size_t(size));
    Bytes out(1000);

    EXPECT_EQ(vlx_decompress(block.data(), size - 1, out.data(), 1000, 0), CODEC_ERR_TRUNCATED);
    EXPECT_EQ(vlx_decompress(block.data(), size, out.data(), 999, 0), CODEC_ERR_TRUNCATED);
    EXPECT_EQ(vlx_decompress(block.data(), BLOCK_HEADER_SIZE - 1, out.data(), 1000, 0), CODEC_ERR_TRUNCATED);
    for (size_t i = BLOCK_HEADER_SIZE; i < block.size(); i += 97) {
        Bytes damaged = block;
        damaged[i] ^= 1;
        EXPECT_EQ(vlx_decompress(damaged.data(), size, out.data(), 1000, 0), CODEC_ERR_CORRUPT) << i;
    }
}

namespace {

/* The coder stream of `data`, for crafted blocks whose stream decodes. */
Bytes coder_stream(const Bytes &data)
{
    Bytes out(data.size() + QLFC_OUTPUT_SLACK);
    const int32_t e = vlx_qlfc_compress(data.data(), out.data(), int32_t(data.size()), 0);
    EXPECT_GT(e, 0);
    out.resize(size_t(std::max(e, 0)));
    return out;
}

} // namespace

TEST(Decompress, CraftedBlocksWithValidChecksumsAreCorrupt)
{
    /* Whatever a stage refuses in a block whose checksums hold is damaged
     * data: the stages only ever see values that came from the block. */
    const Bytes text = sample_text(3000);
    Bytes stream = coder_stream(text);
    stream.push_back(0); /* index count */
    Bytes tiny = forge(3, {'x', 'x'}, {{1, 3}}); /* decodes to "xxx" */
    tiny.push_back(0);
    struct Case {
        const char *what;
        Bytes payload;
        int32_t data_size;
        uint32_t mode;
        int32_t primary;
    };
    const Case cases[] = {
        {"stored block shorter than its data", Bytes(10, 'a'), 20, 0, 0},
        {"index count beyond the payload", Bytes{1, 2, 3, 200}, 100, SORTER_BWT, 0},
        {"empty coder stream", Bytes{0}, 100, SORTER_BWT, 0},
        {"sorter 0 with LZP bytes", Bytes(40, 0), 100, vlx::pack_mode(0, 128, 16), 0},
        {"garbage stream", random_bytes(60, 5), 100, SORTER_ST4, 0},
        {"garbage stream with LZP", random_bytes(60, 6), 100, vlx::pack_mode(SORTER_BWT, 4, 10), 0},
        {"stream shorter than data_size", stream, 3001, SORTER_BWT, 1},
        {"BWT primary index 0", stream, 3000, SORTER_BWT, 0},
        {"ST primary index past the block", stream, 3001, SORTER_ST3, 3001},
        {"BWT primary index past the sorted length", stream, 4000, vlx::pack_mode(SORTER_BWT, 4, 10), 3001},
        {"LZP stream of 3 bytes", tiny, 100, vlx::pack_mode(SORTER_ST3, 4, 10), 0},
    };
    for (const Case &c : cases) {
        const Bytes block = sealed_block(c.payload, c.data_size, c.mode, c.primary);
        ASSERT_EQ(vlx_block_info(block.data(), int32_t(block.size()), nullptr, nullptr), CODEC_OK) << c.what;
        Bytes out(size_t(c.data_size));
        EXPECT_EQ(vlx_decompress(block.data(), int32_t(block.size()), out.data(), c.data_size, 0), CODEC_ERR_CORRUPT)
            << c.what;
        Bytes buf = block;
        buf.resize(std::max(block.size(), out.size()));
        EXPECT_EQ(vlx_decompress_inplace(buf.data(), int32_t(block.size()), int32_t(buf.size()), 0), CODEC_ERR_CORRUPT)
            << c.what;
    }
}
