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
    const std::string dir = temp_dir();
    Bytes data = sample_text(1536 * 1024);
    const Bytes noise = random_bytes(300000, 4);
    data.insert(data.end(), noise.begin(), noise.end());
    const Bytes archive = compress(dir, data, {"-b1"});
    std::vector<size_t> cuts, boundaries;
    std::set<size_t> ignored;
    entry_layout(archive, boundaries, ignored);
    for (size_t i = 0; i < 4096 && i < archive.size(); ++i) {
        cuts.push_back(i);
        cuts.push_back(archive.size() - 1 - i);
    }
    cuts.insert(cuts.end(), boundaries.begin(), boundaries.end() - 1);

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

TEST(Damage, EveryBitFlipFailsCleanlyOrRestoresExactly)
{
    const std::string dir = temp_dir();
    const Bytes data = sample_text(1000);
    for (const std::vector<std::string> &switches :
         std::vector<std::vector<std::string>>{{}, {"-m0"}, {"-p"}, {"-f", "-M4", "-H10"}}) {
        const Bytes archive = compress(dir, data, switches);
        std::vector<size_t> boundaries;
        std::set<size_t> record_sizes;
        entry_layout(archive, boundaries, record_sizes);

        std::mutex lock;
        std::vector<std::string> problems;
        parallel_for(archive.size() * 8, [&](size_t i) {
            const size_t at = i / 8;
            Bytes flipped = archive;
            flipped[at] ^= uint8_t(1u << (i % 8));
            const std::string sub = temp_dir();
            write_file(sub + "/f.vlx", flipped);
            const RunResult r = run_tool({"d", "f.vlx", "out"}, sub);
            const bool exact = r.code == 0 && read_file(sub + "/out") == data;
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
