/*
 * budget_handles_test.cpp - archive handles side by side in one process:
 * writers and readers on threads of their own, each with its own thread
 * count, give the bytes each gives alone, and no handle ever has more
 * threads at work than its own settings give it (its budget's share counts
 * every thread in its regions and on its tasks), however the other handles
 * lend and hand out work meanwhile.
 */
#include "archive/budget.h"
#include "libvlx/vlx_archive.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

constexpr int32_t kBlock = 2 << 20;

/* Blocks of 2 MiB without LZP, so that each block is sorted on a team, is
 * coded in two sub-blocks, and is restored with its work as tasks; the
 * short last block lets the full ones borrow its threads. */
vlx_settings settingsFor(int threads)
{
    vlx_settings s;
    vlx_settings_init(&s);
    s.block_size = kBlock;
    s.lzp = 0;
    s.threads = threads;
    return s;
}

int appendBytes(void *opaque, const void *bytes, size_t n)
{
    Bytes *out = static_cast<Bytes *>(opaque);
    out->insert(out->end(), static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
    return 0;
}

struct Source {
    const Bytes *bytes;
    size_t at = 0;
};

int64_t readSource(void *opaque, void *bytes, size_t n)
{
    Source *s = static_cast<Source *>(opaque);
    const size_t take = std::min(n, s->bytes->size() - s->at);
    memcpy(bytes, s->bytes->data() + s->at, take);
    s->at += take;
    return int64_t(take);
}

/* What one handle made, and the most threads it had at work at once. */
struct Outcome {
    Bytes bytes;
    int peak = -1;
};

Outcome write(const Bytes &input, int threads)
{
    Outcome o;
    const vlx_settings s = settingsFor(threads);
    vlx_writer *w = nullptr;
    EXPECT_EQ(vlx_writer_open(&w, &s, int64_t(input.size()), appendBytes, nullptr, &o.bytes), CODEC_OK);
    if (!w) return o;
    for (size_t at = 0; at < input.size(); at += 1 << 20)
        EXPECT_EQ(vlx_writer_push(w, input.data() + at, std::min<size_t>(1 << 20, input.size() - at)), CODEC_OK);
    EXPECT_EQ(vlx_writer_finish(w), CODEC_OK);
    o.peak = writerBudget(w)->share.peak.load();
    vlx_writer_free(w);
    return o;
}

Outcome read(const Bytes &archive, int threads)
{
    Outcome o;
    const vlx_settings s = settingsFor(threads);
    Source source{&archive};
    vlx_reader *r = nullptr;
    EXPECT_EQ(vlx_reader_open(&r, &s, readSource, &source), CODEC_OK);
    if (!r) return o;
    std::vector<uint8_t> buffer(1 << 16);
    for (int64_t got; (got = vlx_reader_read(r, buffer.data(), buffer.size())) != 0;) {
        EXPECT_GT(got, 0) << vlx_result_message(int32_t(got));
        if (got < 0) break;
        o.bytes.insert(o.bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    o.peak = readerBudget(r)->share.peak.load();
    vlx_reader_free(r);
    return o;
}

} // namespace

TEST(BudgetHandles, SideBySideEachGivesItsOwnBytesWithinItsOwnThreads)
{
    const Bytes input = sample_text(size_t(3) * kBlock + 300000);
    const Bytes archive = write(input, 3).bytes;
    ASSERT_FALSE(archive.empty());

    struct Handle {
        bool writer;
        int threads;
    };
    struct Case {
        const char *name;
        Handle a, b;
    };
    const Case cases[] = {
        {"two writers", {true, 2}, {true, 6}},
        {"a writer beside a reader", {true, 5}, {false, 3}},
        {"two readers", {false, 2}, {false, 5}},
        {"one thread beside many", {false, 1}, {true, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        /* A few rounds, so that one handle's lending meets the other's
         * regions more than once. */
        for (int round = 0; round < 2; ++round) {
            Outcome outcomes[2];
            const Handle handles[2] = {c.a, c.b};
            std::vector<std::thread> threads;
            for (int k = 0; k < 2; ++k)
                threads.emplace_back([&, k] {
                    const Handle &h = handles[k];
                    outcomes[k] = h.writer ? write(input, h.threads) : read(archive, h.threads);
                });
            for (std::thread &t : threads) t.join();
            for (int k = 0; k < 2; ++k) {
                const Handle &h = handles[k];
                const std::string which = std::string(h.writer ? "writer" : "reader") + " on " +
                                          std::to_string(h.threads) + " threads";
                EXPECT_TRUE(outcomes[k].bytes == (h.writer ? archive : input)) << which;
                EXPECT_GE(outcomes[k].peak, 1) << which << ": its work counted to its own share";
                EXPECT_LE(outcomes[k].peak, h.threads) << which;
            }
        }
    }
}
