/*
 * damage_test.cpp - archives cut short or with one bit flipped, through the
 * built tool: a cut never restores with exit code 0, and a flip gives an
 * error or the exact original, never a fault.  The one field no checksum
 * covers is a descriptor's record size, and only flips there may restore
 * different bytes.
 */
#include "libvlx/block.h"
#include "test_support.h"
#include "vlx/archive.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

using namespace testing_support;

namespace {

Bytes compress(const std::string &dir, const Bytes &data, const std::vector<std::string> &switches)
{
    write_file(dir + "/in", data);
    std::vector<std::string> args = {"e", "in", "in.vlx"};
    args.insert(args.end(), switches.begin(), switches.end());
    EXPECT_EQ(run_tool(args, dir).code, 0);
    return read_file(dir + "/in.vlx");
}

/* Byte offsets of every entry boundary, and of the record-size fields. */
void entry_layout(const Bytes &a, std::vector<size_t> &boundaries, std::set<size_t> &record_sizes)
{
    size_t p = ARCHIVE_HEADER_SIZE;
    boundaries.push_back(p);
    while (p + ARCHIVE_DESCRIPTOR_SIZE + BLOCK_HEADER_SIZE <= a.size()) {
        record_sizes.insert(p + 8);
        p += ARCHIVE_DESCRIPTOR_SIZE + uint32_t(vlx::load_header(&a[p + ARCHIVE_DESCRIPTOR_SIZE]).block_size);
        boundaries.push_back(p);
    }
}

bool is_clean_failure(const RunResult &r) { return r.code == 1 || r.code == 2; }

} // namespace

TEST(Damage, CutArchivesNeverRestore)
{
    /* With -s the entries outnumber the blocks read; the header counts them
     * all, so a cut at any entry boundary is seen as well. */
    Bytes data = sample_text(1536 * 1024);
    const Bytes noise = random_bytes(300000, 4);
    data.insert(data.end(), noise.begin(), noise.end());
    const Bytes more = sample_text(400000);
    data.insert(data.end(), more.begin(), more.end());
    size_t blocks = 0; /* entries without -s */
    for (const std::vector<std::string> &switches : std::vector<std::vector<std::string>>{{"-b1"}, {"-b1", "-s"}}) {
        SCOPED_TRACE(switches.back());
        const std::string dir = temp_dir();
        const Bytes archive = compress(dir, data, switches);
        std::vector<size_t> cuts, boundaries;
        std::set<size_t> ignored;
        entry_layout(archive, boundaries, ignored);
        if (switches.back() == "-s") {
            EXPECT_GT(boundaries.size(), blocks + 1) << "segmentation made no extra entries";
            /* Around every entry boundary. */
            for (size_t b = 0; b + 1 < boundaries.size(); ++b)
                for (const size_t at : {boundaries[b] - 1, boundaries[b], boundaries[b] + 1}) cuts.push_back(at);
        } else {
            blocks = boundaries.size() - 1;
            for (size_t i = 0; i < 4096 && i < archive.size(); ++i) {
                cuts.push_back(i);
                cuts.push_back(archive.size() - 1 - i);
            }
            cuts.insert(cuts.end(), boundaries.begin(), boundaries.end() - 1);
        }

        std::mutex lock;
        std::vector<std::string> problems;
        parallel_for(cuts.size(), [&](size_t i) {
            const std::string sub = temp_dir();
            write_file(sub + "/cut.vlx", Bytes(archive.begin(), archive.begin() + long(cuts[i])));
            const RunResult r = run_tool({"D", "cut.vlx", "x"}, sub);
            if (!is_clean_failure(r)) {
                std::lock_guard<std::mutex> g(lock);
                problems.push_back("cut at " + std::to_string(cuts[i]) + ": exit " + std::to_string(r.code));
            }
        });
        EXPECT_TRUE(problems.empty()) << problems.size() << " cuts, first: " << problems.front();
    }
}

TEST(Damage, MoreEntriesThanTheCountStillRestore)
{
    /* Segmented archives written before the header counted every entry. */
    const std::string dir = temp_dir();
    const Bytes data = sample_text(3 * 1048576 + 5);
    Archive a = parse_archive(compress(dir, data, {"-b1"}));
    ASSERT_EQ(a.entries.size(), 4u);
    a.block_count = 2;
    write_file(dir + "/old.vlx", serialise_archive(a));
    const RunResult r = run_tool({"d", "old.vlx", "out"}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(read_file(dir + "/out") == data);
}

TEST(Damage, EveryBitFlipFailsCleanlyOrRestoresExactly)
{
    const std::string dir = temp_dir();
    const Bytes small = sample_text(1000);
    /* Text, noise, more text: several segments, each entry's descriptor and
     * header flipped bit by bit, the payloads at every 211th byte. */
    Bytes segmented = sample_text(80000);
    const Bytes noise = random_bytes(40000, 9);
    segmented.insert(segmented.begin() + 40000, noise.begin(), noise.end());
    struct Case {
        const Bytes &data;
        std::vector<std::string> switches;
    };
    const Case cases[] = {{small, {}}, {small, {"-m0"}}, {small, {"-p"}}, {small, {"-f", "-M4", "-H10"}},
                          {segmented, {"-s"}}};
    for (const Case &c : cases) {
        const Bytes archive = compress(dir, c.data, c.switches);
        std::vector<size_t> boundaries;
        std::set<size_t> record_sizes;
        entry_layout(archive, boundaries, record_sizes);
        if (!c.switches.empty() && c.switches[0] == "-s") {
            EXPECT_GT(boundaries.size(), 3u);
        }
        std::vector<size_t> bytes;
        for (size_t at = 0; at < archive.size(); ++at) {
            bool in_head = at < 8;
            for (const size_t b : boundaries) in_head |= at >= b && at < b + 34;
            if (in_head || c.data.size() < 10000 || at % 211 == 0) bytes.push_back(at);
        }

        std::mutex lock;
        std::vector<std::string> problems;
        parallel_for(bytes.size() * 8, [&](size_t i) {
            const size_t at = bytes[i / 8];
            Bytes flipped = archive;
            flipped[at] ^= uint8_t(1u << (i % 8));
            const std::string sub = temp_dir();
            write_file(sub + "/f.vlx", flipped);
            const RunResult r = run_tool({"d", "f.vlx", "out"}, sub);
            const bool exact = r.code == 0 && read_file(sub + "/out") == c.data;
            const bool allowed = is_clean_failure(r) || exact || (r.code == 0 && record_sizes.count(at));
            if (!allowed) {
                std::lock_guard<std::mutex> g(lock);
                problems.push_back("bit " + std::to_string(i % 8) + " of byte " + std::to_string(at) + ": exit " +
                                   std::to_string(r.code) + " " + r.err);
            }
        });
        EXPECT_TRUE(problems.empty()) << problems.size() << " flips, first: " << problems.front();
    }
}
