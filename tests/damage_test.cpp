/*
 * damage_test.cpp - archives cut short or with one bit flipped: a cut never
 * restores, and a flip gives an error or the exact original, never a fault.
 * The one field no checksum covers is a descriptor's record size, and only
 * flips there may restore different bytes.
 *
 * The sweeps restore each damaged archive in memory through the tool's own
 * reading steps (restore_in_memory), so thousands of them cost less than a
 * few runs of the tool; a handful of runs of the built tool, one for each
 * region of an archive, show that it ends with the same exit codes and
 * messages.  The public archive reader (restore_with_reader) must end every
 * case of the regions, and a sample of each flip sweep, as the walk does.
 */
#include "libvlx/block.h"
#include "test_support.h"
#include "vlx/archive.h"

#include <gtest/gtest.h>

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

/* The byte of a descriptor where the one written with these fields differs
 * from the one of (0, 1, CONTEXTS_FOLLOWING). */
size_t descriptor_byte(int64_t offset, int32_t record_size, int32_t direction)
{
    uint8_t base[ARCHIVE_DESCRIPTOR_SIZE], other[ARCHIVE_DESCRIPTOR_SIZE];
    storeBlockDescriptor(base, 0, 1, CONTEXTS_FOLLOWING);
    storeBlockDescriptor(other, offset, record_size, direction);
    return size_t(std::mismatch(base, base + ARCHIVE_DESCRIPTOR_SIZE, other).first - base);
}
const size_t kRecordSizeByte = descriptor_byte(0, 2, CONTEXTS_FOLLOWING);
const size_t kDirectionByte = descriptor_byte(0, 1, CONTEXTS_PRECEDING);

/* Byte offsets of every entry boundary, and of the record-size fields. */
void entry_layout(const Bytes &a, std::vector<size_t> &boundaries, std::set<size_t> &record_sizes)
{
    size_t p = ARCHIVE_HEADER_SIZE;
    boundaries.push_back(p);
    while (p + ARCHIVE_DESCRIPTOR_SIZE + BLOCK_HEADER_SIZE <= a.size()) {
        record_sizes.insert(p + kRecordSizeByte);
        p += ARCHIVE_DESCRIPTOR_SIZE + uint32_t(vlx::load_header(&a[p + ARCHIVE_DESCRIPTOR_SIZE]).block_size);
        boundaries.push_back(p);
    }
}

bool is_clean_failure(int code) { return code == 1 || code == 2; }

/* Text, noise, more text: several segments with -s. */
Bytes segmented_input()
{
    Bytes data = sample_text(80000);
    const Bytes noise = random_bytes(40000, 9);
    data.insert(data.begin() + 40000, noise.begin(), noise.end());
    return data;
}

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
        const Bytes archive = compress(temp_dir(), data, switches);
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

        /* The whole archive restores, and its entries decode once. */
        DecodeMemo memo;
        const Restored whole = restore_in_memory(archive, "cut.vlx", &memo);
        ASSERT_EQ(whole.code, 0) << whole.message;
        ASSERT_TRUE(whole.data == data);
        std::vector<std::string> problems;
        for (const size_t cut : cuts) {
            const Restored r = restore_in_memory(archive.data(), cut, "cut.vlx", &memo);
            if (!is_clean_failure(r.code))
                problems.push_back("cut at " + std::to_string(cut) + ": exit " + std::to_string(r.code));
        }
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
    /* Several segments, each entry's descriptor and header flipped bit by
     * bit, the payloads at every 211th byte. */
    const Bytes segmented = segmented_input();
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
            bool in_head = at < ARCHIVE_HEADER_SIZE;
            for (const size_t b : boundaries) in_head |= at >= b && at < b + ARCHIVE_DESCRIPTOR_SIZE + BLOCK_HEADER_SIZE;
            if (in_head || c.data.size() < 10000 || at % 211 == 0) bytes.push_back(at);
        }

        DecodeMemo memo;
        const Restored whole = restore_in_memory(archive, "f.vlx", &memo);
        ASSERT_EQ(whole.code, 0) << whole.message;
        ASSERT_TRUE(whole.data == c.data);
        std::vector<std::string> problems;
        Bytes flipped = archive;
        for (size_t i = 0; i < bytes.size() * 8; ++i) {
            const size_t at = bytes[i / 8];
            const uint8_t bit = uint8_t(1u << (i % 8));
            flipped[at] ^= bit;
            const Restored r = restore_in_memory(flipped, "f.vlx", &memo);
            if (i % 41 == 0) {
                /* The reader decodes every entry again: a sample. */
                const Restored viaReader = restore_with_reader(flipped, "f.vlx");
                if (viaReader.code != r.code || viaReader.message != r.message || viaReader.data != r.data)
                    problems.push_back("bit " + std::to_string(i % 8) + " of byte " + std::to_string(at) +
                                       ": the reader ends with exit " + std::to_string(viaReader.code) + " " +
                                       viaReader.message + " instead of " + std::to_string(r.code) + " " + r.message);
            }
            flipped[at] ^= bit;
            const bool exact = r.code == 0 && r.data == c.data;
            const bool allowed = is_clean_failure(r.code) || exact || (r.code == 0 && record_sizes.count(at));
            if (!allowed)
                problems.push_back("bit " + std::to_string(i % 8) + " of byte " + std::to_string(at) + ": exit " +
                                   std::to_string(r.code) + " " + r.message);
        }
        EXPECT_TRUE(problems.empty()) << problems.size() << " flips, first: " << problems.front();
    }
}

/* The built tool on one damage in each region of an archive: the exit code
 * and message the sweeps' restores stand for. */
TEST(Damage, ToolReportsEachRegionsDamage)
{
    const std::string dir = temp_dir();
    const Bytes archive = compress(dir, segmented_input(), {"-s"});
    std::vector<size_t> boundaries;
    std::set<size_t> ignored;
    entry_layout(archive, boundaries, ignored);
    ASSERT_GT(boundaries.size(), 3u);
    const size_t second = boundaries[1]; /* the second entry's descriptor */
    const size_t header = second + ARCHIVE_DESCRIPTOR_SIZE, payload = header + BLOCK_HEADER_SIZE;

    const std::string corrupted = "\nThe compressed data is corrupted!\n";
    const std::string invalid = "\nThis is not vlx archive or invalid compression method!\n";
    const std::string ended = "\nUnexpected end of file: f.vlx!\n";
    struct Case {
        const char *what;
        size_t cut;              /* the archive's first bytes kept, or */
        size_t flip, bit;        /* a bit flipped */
        int code;
        std::string message;
    };
    const size_t none = SIZE_MAX;
    const Case cases[] = {
        {"header cut", ARCHIVE_HEADER_SIZE - 1, none, 0, 1, "This is not vlx archive!\n"},
        {"signature flipped", none, 0, 0, 2, invalid.substr(1)},
        {"direction flipped", none, second + kDirectionByte, 2, 2, invalid},
        {"offset flipped", none, second + descriptor_byte(1, 1, CONTEXTS_FOLLOWING), 0, 2, corrupted},
        /* The sign bit: the top bit of the byte that alone holds it. */
        {"offset made negative", none, second + descriptor_byte(INT64_MIN, 1, CONTEXTS_FOLLOWING), 7, 2, invalid},
        {"block header flipped", none, header + BLOCK_HEADER_SIZE / 2, 3, 2, invalid},
        {"payload flipped", none, payload + 5, 4, 2, corrupted},
        {"payload cut", payload + 5, none, 0, 1, ended},
        {"cut at a boundary", second, none, 0, 1, ended},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = archive;
        if (c.cut != none) damaged.resize(c.cut);
        else damaged[c.flip] ^= uint8_t(1u << c.bit);
        const Restored expected = restore_in_memory(damaged, "f.vlx");
        EXPECT_EQ(expected.code, c.code);
        EXPECT_EQ(expected.message, c.message);
        const Restored viaReader = restore_with_reader(damaged, "f.vlx");
        EXPECT_EQ(viaReader.code, c.code);
        EXPECT_EQ(viaReader.message, c.message);
        write_file(dir + "/f.vlx", damaged);
        for (const char *mode : {"d", "D"}) {
            const RunResult r = run_tool({mode, "f.vlx", "out"}, dir);
            EXPECT_EQ(r.code, c.code) << mode;
            EXPECT_EQ(r.err, c.message) << mode;
        }
    }
}
