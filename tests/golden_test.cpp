/*
 * golden_test.cpp - the archive format held fixed.
 *
 * The golden archives under tests/golden/ were made once and stand for the
 * archives that users already have: every build must restore each of them to
 * the bytes whose size and SHA-256 tests/golden/MANIFEST records, with one
 * thread and with many.  A rule that the encoder and the decoder share (a
 * counter step, a mixer shift, a model's context) can be retuned so that
 * every round trip still passes; only data made by the build before shows
 * that old archives no longer open.  These archives are never remade to get
 * a change through.
 *
 * The encoder's own choices are pinned separately (tests/golden/encoder/):
 * the exact coder stream of one sub-block for a few multi-run inputs, and the
 * exact archive of `quillfen e -T` on one small file.  Those may be rewritten
 * when the encoder is meant to choose differently, by running this program
 * with VLX_WRITE_ENCODER_BYTES=1; the commit that does it says so.
 */
#include <divsufsort.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "libvlx/vlx.h"
#include "qlfc/qlfc.h"
#include "test_support.h"

using namespace testing_support;

namespace {

const std::string kGolden = VLX_GOLDEN;
const std::string kData = VLX_TEST_DATA;

struct Golden {
    std::string name, sha256, how;
    size_t size = 0;
};

std::vector<Golden> manifest()
{
    std::ifstream in(kGolden + "/MANIFEST");
    std::vector<Golden> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Golden g;
        fields >> g.name >> g.size >> g.sha256;
        std::getline(fields >> std::ws, g.how);
        out.push_back(g);
    }
    return out;
}

/* Where the restored data must be the same: eight block workers or one
 * block's eight inner threads (no switch), inner teams on one block at a time
 * (-t), one thread for everything (-T). */
const char *const kThreadSwitches[] = {"", "-t", "-T"};

} // namespace

TEST(GoldenArchives, RestoreWithOneAndManyThreads)
{
    const std::vector<Golden> golden = manifest();
    ASSERT_FALSE(golden.empty()) << "no MANIFEST under " << kGolden;
    const size_t modes = std::size(kThreadSwitches);
    /* Many threads even on a small machine: the tool inherits this. */
    setenv("OMP_NUM_THREADS", "8", 1);
    parallel_for(golden.size() * modes, [&](size_t i) {
        const Golden &g = golden[i / modes];
        const char *threads = kThreadSwitches[i % modes];
        const std::string dir = temp_dir();
        std::vector<std::string> args = {"d", kGolden + "/" + g.name + ".vlx", dir + "/out"};
        if (*threads) args.push_back(threads);
        const RunResult r = run_tool(args);
        const Bytes out = read_file(dir + "/out");
        EXPECT_EQ(r.code, 0) << g.name << " " << threads << ": " << r.err;
        EXPECT_EQ(out.size(), g.size) << g.name << " " << threads;
        EXPECT_EQ(sha256_hex(out), g.sha256) << g.name << " " << threads << " (made by: " << g.how << ")";
    });
}

/* The set keeps covering what the format can hold; an archive dropped from
 * it, or one remade so that a stage no longer takes part, shows here. */
TEST(GoldenArchives, CoverEveryPartOfTheFormat)
{
    std::set<uint32_t> sorters, lzp;
    std::set<int> record_sizes, coder_modes, sub_block_counts, index_spacings;
    bool stored = false, codec_stored_reversed = false, reversed = false, out_of_order = false,
         more_entries_than_blocks = false, several_blocks_of_sub_blocks = false, empty = false;
    for (const Golden &g : manifest()) {
        const Archive a = parse_archive(read_file(kGolden + "/" + g.name + ".vlx"));
        empty |= a.entries.empty();
        more_entries_than_blocks |= int32_t(a.entries.size()) > a.block_count;
        int split_blocks = 0;
        for (size_t k = 0; k < a.entries.size(); ++k) {
            const ArchiveEntry &e = a.entries[k];
            if (k > 0) out_of_order |= e.offset < a.entries[k - 1].offset;
            record_sizes.insert(e.record_size);
            reversed |= e.direction == CONTEXTS_PRECEDING;
            if (e.mode() == 0) {
                stored = true;
                codec_stored_reversed |= e.direction == CONTEXTS_PRECEDING;
                continue;
            }
            sorters.insert(e.mode() & 0xFF);
            lzp.insert(e.mode() >> 8);
            const uint8_t *coder = &e.block[BLOCK_HEADER_SIZE];
            sub_block_counts.insert(coder[0] > 1 ? 2 : 1);
            if ((e.mode() & 0xFF) == SORTER_BWT) {
                const uint8_t count = e.block.back();
                index_spacings.insert(count == 0 ? 0 : count <= 15 ? 1 : 2);
            }
            split_blocks += coder[0] > 1;
            coder_modes.insert(coder[0] > 1 ? coder[9] : coder[1]);
        }
        several_blocks_of_sub_blocks |= split_blocks > 1;
    }
    EXPECT_EQ(sorters, (std::set<uint32_t>{SORTER_ST3, SORTER_ST4, SORTER_ST5, SORTER_BWT}));
    EXPECT_GE(lzp.size(), 4u) << "LZP off, the defaults and two other parameter sets";
    EXPECT_TRUE(lzp.count(0) && lzp.count(16 << 8 | 128)) << "LZP off and with the defaults";
    EXPECT_EQ(record_sizes, (std::set<int>{1, 2, 3, 4}));
    EXPECT_EQ(coder_modes, (std::set<int>{0, 1})) << "normal and fast coder streams";
    EXPECT_EQ(sub_block_counts, (std::set<int>{1, 2})) << "one and several sub-blocks";
    EXPECT_EQ(index_spacings, (std::set<int>{0, 1, 2})) << "no, sparse and dense sampled indexes";
    EXPECT_TRUE(stored && codec_stored_reversed && reversed && out_of_order && more_entries_than_blocks &&
                several_blocks_of_sub_blocks && empty);
}

namespace {

/* Compares got with the file of fixed bytes, or rewrites the file when asked. */
void expect_fixed_bytes(const std::string &name, const Bytes &got)
{
    const std::string path = kGolden + "/encoder/" + name;
    if (const char *w = getenv("VLX_WRITE_ENCODER_BYTES"); w && *w == '1') {
        write_file(path, got);
        std::cout << "wrote " << path << " (" << got.size() << " bytes)\n";
        return;
    }
    const Bytes want = read_file(path);
    ASSERT_FALSE(want.empty()) << path << " is missing";
    size_t first = 0;
    while (first < want.size() && first < got.size() && want[first] == got[first]) ++first;
    EXPECT_TRUE(first == want.size() && first == got.size())
        << name << ": " << got.size() << " bytes instead of " << want.size() << ", first difference at byte "
        << first;
}

Bytes head_of(const char *file, size_t n)
{
    Bytes b = read_file(kData + "/" + file);
    b.resize(std::min(b.size(), n));
    return b;
}

} // namespace

TEST(EncoderBytes, CoderStreamOfOneSubBlock)
{
    const struct { const char *name, *file; } inputs[] = {
        {"text", "text.txt"}, {"samples16", "samples16.raw"}, {"binary", "binary.bin"}};
    const struct { const char *name; int32_t features; } modes[] = {{"normal", 0}, {"fast", FEATURE_FASTMODE}};
    for (const auto &in : inputs) {
        /* The coder sees sorted data; the BWT makes runs of every length. */
        const Bytes raw = head_of(in.file, 8192);
        ASSERT_EQ(raw.size(), 8192u) << in.file;
        Bytes sorted(raw.size());
        ASSERT_GE(divbwt(raw.data(), sorted.data(), nullptr, saidx_t(raw.size())), 0);
        for (const auto &m : modes) {
            Bytes stream(sorted.size() + QLFC_OUTPUT_SLACK);
            const int32_t r = vlx_qlfc_compress(sorted.data(), stream.data(), int32_t(sorted.size()), m.features);
            ASSERT_GT(r, 0) << in.name << " " << m.name;
            stream.resize(size_t(r));
            EXPECT_EQ(stream[0], 1) << "one sub-block";
            expect_fixed_bytes(std::string(in.name) + "." + m.name + ".qlfc", stream);
        }
    }
}

TEST(EncoderBytes, ArchiveOfTheToolWithoutThreads)
{
    const std::string dir = temp_dir();
    write_file(dir + "/text64k", head_of("text.txt", 65536));
    for (const char *switches : {"-T", "-Tf", "-Tm0cp"}) {
        const RunResult r = run_tool({"e", "text64k", "out.vlx", switches}, dir);
        ASSERT_EQ(r.code, 0) << switches << ": " << r.err;
        expect_fixed_bytes(std::string("text64k") + switches + ".vlx", read_file(dir + "/out.vlx"));
    }
}
