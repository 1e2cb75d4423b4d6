/*
 * filters_tool_test.cpp - segmentation, reordering and context direction
 * through the tool: archives restore exactly, their descriptors carry what
 * the detectors chose, and crafted descriptors are undone or refused safely.
 *
 * Blocks the codec cannot shrink are stored as read, with record size 1 and
 * direction 1; the checks below hold for stored and coded blocks alike.
 */
#include "filters/detectors.h"
#include "libvlx/bytes.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

void append_le32(Bytes &out, uint32_t v)
{
    uint8_t word[4];
    vlx::store_le_u32(word, v);
    out.insert(out.end(), word, word + 4);
}

/* Compresses data with the switches, restores it, and returns the archive's
 * entries, sorted by offset and checked to cover the file once. */
Archive round_trip(const Bytes &data, const std::vector<std::string> &switches)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in", data);
    std::vector<std::string> args = {"e", dir + "/in", dir + "/in.vlx"};
    args.insert(args.end(), switches.begin(), switches.end());
    const RunResult enc = run_tool(args);
    // The checks here are EXPECT rather than ASSERT because GoogleTest's ASSERT macros need a void
    // function and this one returns the archive. After a failed run the later steps therefore
    // still execute.
    EXPECT_EQ(enc.code, 0) << enc.err;
    const RunResult dec = run_tool({"d", dir + "/in.vlx", dir + "/out"});
    EXPECT_EQ(dec.code, 0) << dec.err;
    EXPECT_TRUE(read_file(dir + "/out") == data) << "restored file differs";

    Archive archive = parse_archive(read_file(dir + "/in.vlx"));
    // Entries may stand in the archive in another order than their offsets, so they are sorted
    // before the sweep below.
    std::sort(archive.entries.begin(), archive.entries.end(),
              [](const ArchiveEntry &x, const ArchiveEntry &y) { return x.offset < y.offset; });
    int64_t covered = 0;
    for (const ArchiveEntry &e : archive.entries) {
        // Each entry must begin exactly where the one before it ended, so a gap, an overlap or a
        // duplicate fails here. A missing tail shows only in the total after the loop.
        EXPECT_EQ(e.offset, covered);
        covered += e.data_size();
    }
    EXPECT_EQ(covered, int64_t(data.size()));
    return archive;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Makes little-endian 16-bit samples from two sines plus noise of -32 to 31. The sum stays within
// about 13032 either way, so it fits a signed 16-bit sample. An odd n cuts the last sample in
// half.
Bytes wave16(size_t n)
{
    Bytes out;
    const Bytes noise = random_bytes(n / 2 + 1, 77);
    for (size_t i = 0; out.size() < n; ++i) {
        const int s = int(9000 * std::sin(double(i) / 15.0) + 4000 * std::sin(double(i) / 161.0)) + noise[i] % 64 - 32;
        out.push_back(uint8_t(s));
        out.push_back(uint8_t(s >> 8));
    }
    out.resize(n);
    return out;
}

// Makes little-endian 32-bit values that rise by 1 to 16 each step. For the 700001 bytes used
// below that is 175001 values, all under 4 million, so the top byte of each record stays zero, and
// only one byte of the last value is kept.
Bytes growing_int32(size_t n)
{
    Bytes out;
    const Bytes noise = random_bytes(n / 4 + 1, 78);
    uint32_t v = 1000000;
    for (size_t i = 0; out.size() < n; ++i) {
        v += 1 + noise[i] % 16;
        append_le32(out, v);
    }
    out.resize(n);
    return out;
}

// Sets the thread count for tool runs started while the object lives, so it must be constructed
// before round_trip is called. The destructor removes the variable and does not bring back an
// earlier value.
class ThreadCount {
  public:
    explicit ThreadCount(const char *n) { setenv("OMP_NUM_THREADS", n, 1); }
    ~ThreadCount() { unsetenv("OMP_NUM_THREADS"); }
};

} // namespace

TEST(FiltersTool, SegmentationCutsTextBinaryTextAndRestoresExactly)
{
    const Bytes data = concat({sample_text(600000), random_bytes(600000, 31), sample_text(600000)});
    for (const char *threads : {"1", "4"})
        for (const std::vector<std::string> &switches :
             {std::vector<std::string>{"-b1s"}, {"-b1s", "-t"}, {"-b1s", "-T"}, {"-b1", "-s", "-r", "-ca"}}) {
            SCOPED_TRACE(switches[0] + " " + switches.back() + " OMP_NUM_THREADS=" + threads);
            ThreadCount env(threads);
            const Archive a = round_trip(data, switches);
            /* More entries than the two blocks read, and the header counts them all. */
            EXPECT_GT(a.entries.size(), 2u);
            EXPECT_EQ(a.block_count, int32_t(a.entries.size()));
            /* The detector cuts near the two seams, wherever the reads fall. */
            std::vector<int64_t> starts;
            for (const ArchiveEntry &e : a.entries) starts.push_back(e.offset);
            // A cut may miss a seam by less than 20000 bytes: a start at 590000 passes for 600000.
            // The entry at offset 0 is too far from either seam to count.
            for (const int64_t seam : {600000, 1200000})
                EXPECT_TRUE(std::any_of(starts.begin(), starts.end(),
                                        [&](int64_t s) { return std::abs(s - seam) < 20000; }))
                    << "no cut near " << seam;
        }
}

TEST(FiltersTool, SegmentationLeavesShortInputWhole)
{
    // The content changes at 12000 as sharply as in the test above, so a single entry shows that
    // such a change does not cut an input of only 24000 bytes.
    const Archive a = round_trip(concat({sample_text(12000), random_bytes(12000, 2)}), {"-s"});
    EXPECT_EQ(a.entries.size(), 1u);
}

TEST(FiltersTool, ReorderingAndDirectionRoundTripAndAreRecorded)
{
    struct Case {
        std::string name;
        Bytes data;
    };
    // Some lengths sit on edges. 700001 leaves a partial record for every even record size. 25
    // bytes is the shortest block that the stored-block branch below can accept, while the 10-byte
    // block must show the chosen filters even when stored.
    const Case cases[] = {
        {"16-bit audio", wave16(1500000)},
        {"32-bit integers", growing_int32(700001)},
        {"text", sample_text(500000)},
        {"text backwards", [] { Bytes t = sample_text(300000); std::reverse(t.begin(), t.end()); return t; }()},
        {"random", random_bytes(100000, 4)},
        {"10 bytes", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"25 bytes", random_bytes(25, 5)},
    };
    const std::vector<std::vector<std::string>> switch_sets = {
        {"-r"}, {"-cp"}, {"-ca"}, {"-r", "-ca"}, {"-r", "-cp", "-b1"}, {"-r", "-ca", "-b1", "-T"}, {"-r", "-ca", "-s", "-b1"},
    };
    for (const Case &c : cases)
        for (const auto &switches : switch_sets) {
            std::string label = c.name;
            for (const std::string &s : switches) label += " " + s;
            SCOPED_TRACE(label);
            const bool reorder = std::find(switches.begin(), switches.end(), "-r") != switches.end();
            const bool preceding = std::find(switches.begin(), switches.end(), "-cp") != switches.end();
            const bool detect = std::find(switches.begin(), switches.end(), "-ca") != switches.end();
            // Looping over a data member of the returned temporary keeps the whole Archive alive
            // for the loop.
            for (const ArchiveEntry &e : round_trip(c.data, switches).entries) {
                /* The driver stores an incompressible block of more than 24
                 * bytes as read, without filters. */
                if (e.mode() == 0 && e.data_size() > 24) {
                    EXPECT_EQ(e.record_size, 1);
                    EXPECT_EQ(e.direction, 1);
                    continue;
                }
                // The expected descriptor is worked out from a copy of the original bytes at the
                // entry's own offset, because the reordering below changes the block in place.
                Bytes block(c.data.begin() + e.offset, c.data.begin() + e.offset + e.data_size());
                const int32_t r = reorder ? vlx_guess_record_size(block.data(), e.data_size()) : 1;
                EXPECT_EQ(e.record_size, r);
                // The direction is guessed on the reordered bytes, so this step must come before
                // the guess. Guessing on the raw block could give another answer than the tool
                // recorded.
                if (r > 1) vlx_reorder_forward(block.data(), e.data_size(), r, 0);
                const int32_t d = detect ? vlx_guess_context_direction(block.data(), e.data_size()) : preceding ? 2 : 1;
                EXPECT_EQ(e.direction, d);
            }
        }
}

TEST(FiltersTool, TenBytesWithPrecedingContextsAreStoredReversed)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in", Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    ASSERT_EQ(run_tool({"e", dir + "/in", dir + "/in.vlx", "-cp"}).code, 0);
    const Bytes a = read_file(dir + "/in.vlx");
    // The file header takes 8 bytes and the descriptor the next 10, so byte 17 is the descriptor's
    // last, the direction. The 24-byte block header follows, and the payload starts at 8 + 10 + 24
    // = 42. Asserting the size first keeps the reads below in range.
    ASSERT_EQ(a.size(), 8u + 10 + 24 + 10);
    EXPECT_EQ(a[17], 2);
    EXPECT_EQ(std::string(a.begin() + 42, a.end()), "9876543210");
}

namespace {

/* An archive of one stored block holding payload, with a descriptor that
 * names any record size and direction. */
Bytes crafted_archive(const Bytes &payload, uint8_t record_size, uint8_t direction)
{
    Archive a;
    a.block_count = 1;
    // The casts keep the bit pattern, so 0x80 becomes -128 and 0xFF becomes -1 in the entry.
    a.entries.push_back({0, int8_t(record_size), int8_t(direction), stored_block(payload)});
    return serialise_archive(a);
}

} // namespace

TEST(FiltersTool, CraftedDescriptorsAreUndoneWithinTheBlockOrRefused)
{
    /* Any record size from 2 to 127 on any length: whole records move, a
     * partial record stays, nothing outside the block is touched. */
    const std::string dir = temp_dir();
    for (const int32_t n : {1, 2, 10, 126, 127, 128, 1000, 70001})
        for (const uint8_t r : {1, 2, 3, 5, 126, 127})
            for (const uint8_t d : {1, 2}) {
                SCOPED_TRACE("n " + std::to_string(n) + " r " + std::to_string(r) + " d " + std::to_string(d));
                const Bytes payload = random_bytes(size_t(n), uint32_t(n + r));
                write_file(dir + "/crafted.vlx", crafted_archive(payload, r, d));
                const RunResult res = run_tool({"d", dir + "/crafted.vlx", dir + "/out"});
                ASSERT_EQ(res.code, 0) << res.err;
                Bytes expected = payload;
                // Undoing runs opposite to encoding, which reorders first and reverses second.
                // With n = 10 and r = 3, all ten bytes are reversed if d is 2, then three whole
                // records are restored and the last byte stays put.
                if (d == 2) vlx_reverse_block(expected.data(), n, 0);
                ASSERT_EQ(vlx_reorder_reverse(expected.data(), n, r, 0), CODEC_OK);
                EXPECT_TRUE(read_file(dir + "/out") == expected);
            }
    const Bytes payload = random_bytes(100, 1);
    // Each pair has one bad field, so the other cannot cause the refusal: record sizes 0, -128 and
    // -1 as signed bytes, then directions other than 1 and 2.
    for (const auto &[r, d] : std::vector<std::pair<uint8_t, uint8_t>>{{0, 1}, {0x80, 1}, {0xFF, 1}, {2, 0}, {2, 3}, {2, 0xFE}}) {
        SCOPED_TRACE("r " + std::to_string(r) + " d " + std::to_string(d));
        write_file(dir + "/bad.vlx", crafted_archive(payload, r, d));
        const RunResult res = run_tool({"d", dir + "/bad.vlx", dir + "/out"});
        EXPECT_EQ(res.code, 2);
        EXPECT_NE(res.err.find("This is not vlx archive or invalid compression method!"), std::string::npos) << res.err;
    }
}
