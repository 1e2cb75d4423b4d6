/*
 * archive_test.cpp - the archive drivers through the built binary: round
 * trips, entry layout, and every refusal of a damaged archive.
 */
#include "libvlx/block.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace testing_support;

namespace {

/* Compresses data in dir with switches, checks d and D, returns the archive. */
Bytes round_trip(const std::string &dir, const Bytes &data, const std::vector<std::string> &switches)
{
    // Fixed names are used inside dir, so a second call with the same dir overwrites in, in.vlx
    // and out. Callers that want to keep an archive use the returned bytes.
    write_file(dir + "/in", data);
    std::vector<std::string> args = {"e", "in", "in.vlx"};
    args.insert(args.end(), switches.begin(), switches.end());
    const RunResult e = run_tool(args, dir);
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.err, "");
    std::vector<std::string> dargs = {"d", "in.vlx", "out"};
    // Decompression gets the same switches as compression, so a switch must be accepted by both
    // commands.
    dargs.insert(dargs.end(), switches.begin(), switches.end());
    const RunResult d = run_tool(dargs, dir);
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(read_file(dir + "/out") == data) << "restored file differs";
    // The D run takes no switches: the archive alone must be enough to decode it. It still needs
    // an output argument in the third place.
    const RunResult t = run_tool({"D", "in.vlx", "unused"}, dir);
    EXPECT_EQ(t.code, 0) << t.err;
    return read_file(dir + "/in.vlx");
}

// Runs one damaged archive through the tool and leaves all judgement to the caller. The name
// bad.vlx is part of the contract, since the expected end-of-file messages quote it.
RunResult restore(const std::string &dir, const Bytes &archive, const char *mode = "d")
{
    write_file(dir + "/bad.vlx", archive);
    return run_tool({mode, "bad.vlx", "out"}, dir);
}

constexpr int32_t MiB = 1048576;

} // namespace

TEST(Archive, BlockCountsAndCoverage)
{
    // The sizes sit on both sides of two limits: 24 bytes, up to which the codec stores a block,
    // and 1 MiB, where a second block starts.
    struct Case {
        size_t size;
        int32_t count;
    };
    /* With -b1: k blocks for k MiB, one more for one more byte. */
    const Case cases[] = {{1, 1}, {24, 1}, {25, 1}, {size_t(MiB) - 1, 1}, {size_t(MiB), 1},
                          {3 * size_t(MiB), 3}, {3 * size_t(MiB) + 1, 4}};
    for (const Case &c : cases) {
        // Adds the size to any failure message, including those raised inside round_trip, which
        // does not know which case it serves.
        SCOPED_TRACE(c.size);
        const Bytes data = sample_text(c.size);
        const Archive a = parse_archive(round_trip(temp_dir(), data, {"-b1"}));
        EXPECT_EQ(a.block_count, c.count);
        // Compares the entries really parsed with the expected number, where the line above checks
        // the count field. ASSERT leaves the test here, as the coverage walk means little with the
        // wrong number of entries.
        ASSERT_EQ(int32_t(a.entries.size()), c.count);
        std::vector<std::pair<int64_t, int32_t>> ranges;
        for (const ArchiveEntry &e : a.entries) ranges.emplace_back(e.offset, e.data_size());
        // Entries may stand in the archive in any order, so they are sorted by offset before being
        // checked for gaps.
        std::sort(ranges.begin(), ranges.end());
        // next is the end of the range covered so far. For 3 MiB + 1 the offsets must be 0,
        // 1048576, 2097152 and 3145728, and the last one-byte block brings next to 3145729, the
        // input size. A gap or an overlap makes r.first differ from next.
        int64_t next = 0;
        for (const auto &r : ranges) {
            EXPECT_EQ(r.first, next);
            EXPECT_LE(r.second, MiB);
            next += r.second;
        }
        EXPECT_EQ(next, int64_t(c.size));
    }
}

TEST(Archive, EmptyInputHasNoEntries)
{
    const std::string dir = temp_dir();
    const Bytes a = round_trip(dir, {}, {});
    // Eight bytes are the whole archive: the four-byte signature and a four-byte block count of
    // zero.
    EXPECT_EQ(a, (Bytes{'v', 'l', 'x', '#', 0, 0, 0, 0}));
}

TEST(Archive, ThreadingSwitchesAndSeveralWorkers)
{
    // The odd tail makes the last block shorter than the others: with -b1 the input splits into
    // five full blocks and one of 12345 bytes. The archives returned below are ignored because
    // round_trip does the checking.
    const Bytes data = sample_text(5 * size_t(MiB) + 12345);
    const std::string dir = temp_dir();
    round_trip(dir, data, {"-b1"});
    round_trip(dir, data, {"-b1", "-t"});
    round_trip(dir, data, {"-b1T"});
    round_trip(dir, data, {"-b2", "-m0"});
}

TEST(Archive, StoredBlocksAndTheirDescriptors)
{
    const std::string dir = temp_dir();
    // Random bytes do not shrink, which forces the stored path whatever the switch asks for.
    const Bytes noise = random_bytes(100000, 9);
    for (const char *sw : {"-p", "-r", "-cp", "-ca"}) {
        const Bytes raw = round_trip(dir, noise, {sw});
        // The size is file header 8, descriptor 10, block header 24 and the data untouched: 100042
        // bytes in all.
        EXPECT_EQ(raw.size(), 8u + 10 + 24 + noise.size()) << sw;
        const Archive a = parse_archive(raw);
        ASSERT_EQ(a.entries.size(), 1u);
        EXPECT_EQ(a.entries[0].record_size, 1) << sw;
        EXPECT_EQ(a.entries[0].direction, 1) << sw;
        EXPECT_EQ(a.entries[0].mode(), 0u) << sw;
    }
    /* A block of 24 bytes or less is stored by the codec with its filters. */
    const Bytes ten = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const Archive a = parse_archive(round_trip(dir, ten, {"-cp"}));
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].direction, 2);
    // Direction 2 means the block holds its data back to front, so after the 24-byte header the
    // payload reads 9876543210.
    EXPECT_TRUE(std::equal(ten.rbegin(), ten.rend(), a.entries[0].block.begin() + 24));
}

TEST(Archive, EntriesInAnyOrderRestoreTheSameFile)
{
    const std::string dir = temp_dir();
    const Bytes data = sample_text(4 * size_t(MiB) + 777);
    Archive a = parse_archive(round_trip(dir, data, {"-b1"}));
    std::reverse(a.entries.begin(), a.entries.end());
    // Five blocks written as 0 1 2 3 4 become 4 3 2 1 0 and then 2 1 0 4 3, so the order is
    // neither ascending nor simply descending.
    std::rotate(a.entries.begin(), a.entries.begin() + 2, a.entries.end());
    write_file(dir + "/shuffled.vlx", serialise_archive(a));
    for (const char *sw : {"-t", "-b1"}) {
        const RunResult r = run_tool({"d", "shuffled.vlx", "out", sw}, dir);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(read_file(dir + "/out") == data);
    }
    /* A file takes each block where it belongs as it comes, so the order
     * costs no memory: under a limit that holds a few 1 MiB blocks but not
     * the four that stand before the first, it restores all the same. */
    const RunResult r = run_tool({"d", "shuffled.vlx", "out"}, dir, {"QUILLFEN_MEMORY_LIMIT=48M"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(read_file(dir + "/out") == data);
}

TEST(Archive, StatisticsLines)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in", random_bytes(1000, 1));
    const RunResult e = run_tool({"e", "in", "in.vlx"}, dir);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // elapsed time open. 1042 is 1000 stored bytes plus 8, 10 and 24 bytes of headers.
    EXPECT_EQ(e.out.rfind(std::string(kBanner) + "\rCompressing in(00%)\rin compressed 1000 into 1042 in ", 0), 0u)
        << e.out;
    const RunResult t = run_tool({"E", "in", "x"}, dir);
    EXPECT_EQ(t.out.rfind(std::string(kBanner) + "\rCompressing(without writing) in(00%)\rin compressed 1000 in ", 0), 0u)
        << t.out;
    const RunResult d = run_tool({"d", "in.vlx", "out"}, dir);
    EXPECT_EQ(d.out.rfind(std::string(kBanner) + "\rDecompressing in.vlx(00%)\rin.vlx decompressed 1042 into 1000 in ", 0), 0u)
        << d.out;
    // The tail is exactly ten characters, counting the leading space and the newline.
    EXPECT_EQ(d.out.substr(d.out.size() - 10), " seconds.\n");
}

TEST(Archive, DamagedArchivesAreRefused)
{
    const std::string dir = temp_dir();
    const Bytes data = sample_text(3 * size_t(MiB) + 100);
    const Bytes good = round_trip(dir, data, {"-b1"});
    const Archive parsed = parse_archive(good);
    // block includes its 24-byte header, so only the file header and the descriptor are added.
    // Cutting here leaves one whole entry under a count that still promises four.
    const size_t first_entry_end = 8 + 10 + parsed.entries[0].block.size();

    // Edits a copy of the parsed archive and serialises it again, so each case starts from the
    // undamaged entries.
    auto with = [&](auto change) {
        Archive a = parsed;
        change(a);
        return serialise_archive(a);
    };
    // Flips one bit in the raw bytes and recomputes nothing, so the stored checksums no longer
    // match what they cover.
    auto flip = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 4;
        return b;
    };
    const std::string eof = "\nUnexpected end of file: bad.vlx!\n";
    const std::string invalid = "\nThis is not vlx archive or invalid compression method!\n";
    const std::string corrupt = "\nThe compressed data is corrupted!\n";
    // Code 1 goes with data that runs out, code 2 with content that is wrong. Refusals within the
    // first eight bytes have no leading newline in their message; those met later, among the
    // entries, have one.
    struct Case {
        const char *what;
        Bytes archive;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {"empty file", {}, 1, "This is not vlx archive!\n"},
        {"three bytes", {'v', 'l', 'x'}, 1, "This is not vlx archive!\n"},
        {"wrong signature", {'v', 'l', 'x', '$'}, 2, "This is not vlx archive or invalid compression method!\n"},
        {"no block count", {'v', 'l', 'x', '#', 1, 0}, 1, "This is not vlx archive!\n"},
        {"count 1 and no entry", {'v', 'l', 'x', '#', 1, 0, 0, 0}, 1, eof},
        {"cut inside a descriptor", Bytes(good.begin(), good.begin() + 8 + 5), 1, eof},
        {"cut inside a header", Bytes(good.begin(), good.begin() + 8 + 10 + 20), 1, eof},
        {"cut inside a payload", Bytes(good.begin(), good.end() - 1), 1, eof},
        {"cut at an entry boundary", Bytes(good.begin(), good.begin() + long(first_entry_end)), 1, eof},
        {"an entry missing", with([](Archive &a) { a.entries.erase(a.entries.begin() + 1); }), 1, eof},
        {"an entry twice", with([](Archive &a) { a.entries.push_back(a.entries[0]); }), 2, corrupt},
        {"a gap", with([](Archive &a) { a.entries[0].offset += 1; }), 2, corrupt},
        {"record size 0", with([](Archive &a) { a.entries[0].record_size = 0; }), 2, invalid},
        {"record size -1", with([](Archive &a) { a.entries[0].record_size = -1; }), 2, invalid},
        {"direction 3", with([](Archive &a) { a.entries[0].direction = 3; }), 2, invalid},
        {"direction 0", with([](Archive &a) { a.entries[0].direction = 0; }), 2, invalid},
        {"negative offset", with([](Archive &a) { a.entries[0].offset = -1; }), 2, invalid},
        {"offset near the top", with([](Archive &a) { a.entries[0].offset = INT64_MAX - 10; }), 2, invalid},
        {"header bit flip", flip(8 + 10 + 3), 2, invalid},
        {"header checksum flip", flip(8 + 10 + 21), 2, invalid},
        {"payload bit flip", flip(8 + 10 + 24 + 50), 2, corrupt},
        /* The checksums hold, but the BWT cannot take the index: damaged data too. */
        {"impossible primary index", with([](Archive &a) {
             for (auto &e : a.entries) {
                 uint8_t *h = e.block.data();
                 // The header is loaded, changed, stored and then sealed. Sealing must come last
                 // so that the checksum covers the new index; otherwise the case would stop at the
                 // header check with the other message.
                 BlockHeader f = vlx::load_header(h);
                 if (vlx::mode_sorter(f.mode) != SORTER_BWT) continue;
                 f.primary_index = 0;
                 vlx::store_header(h, f);
                 vlx::seal_header(h);
                 return;
             }
             ADD_FAILURE() << "no BWT block";
         }), 2, corrupt},
        {"data_size 0 block", with([](Archive &a) {
             // Cuts the block down to a bare header that declares 24 bytes in total and no data.
             // The refusal is the same as for a missing entry.
             a.entries[0].block.resize(24);
             vlx::write_header(a.entries[0].block.data(), 24, 0, 0, 0);
         }), 1, eof},
    };
    // Both modes must give the same code and text.
    for (const Case &c : cases)
        for (const char *mode : {"d", "D"}) {
            const RunResult r = restore(dir, c.archive, mode);
            EXPECT_EQ(r.code, c.code) << c.what << " " << mode;
            EXPECT_EQ(r.err, c.err) << c.what << " " << mode;
        }
}

TEST(Archive, HugeHeaderSizesAllocateNothingBeforeValidation)
{
    /* A header claiming 2 GiB with a broken checksum is refused before any buffer grows. */
    const std::string dir = temp_dir();
    // The first 18 bytes of a one-entry archive: signature, count 1, an eight-byte offset of 0,
    // then record size 1 and direction 1.
    Bytes a = {'v', 'l', 'x', '#', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    Bytes h(24);
    vlx::store_header(h.data(), BlockHeader{0x7FFFFFF0, 0x7FFFFF00, 0xFFFFFFFFu, -1, 0xFFFFFFFFu, 0xFFFFFFFFu});
    a.insert(a.end(), h.begin(), h.end());
    const RunResult r = restore(dir, a);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "\nThis is not vlx archive or invalid compression method!\n");
    /* With a valid checksum: a data size above the largest block (1 GiB) is
     * no archive's, one at that size is a payload the file does not hold. */
    struct Sizes {
        int32_t block, data;
        int code;
        std::string err;
    };
    // The first pair is consistent, block size being data size plus 24, so only the data size can
    // be at fault. The second is one byte over 1 GiB. The third passes the size check, and the
    // reader then wants 64 - 24 = 40 payload bytes from a file that ends with the header.
    for (const Sizes &s : {Sizes{0x7FFFFFF0, 0x7FFFFFF0 - 24, 2, "\nThe compressed data is corrupted!\n"},
                           Sizes{64, (1 << 30) + 1, 2, "\nThe compressed data is corrupted!\n"},
                           Sizes{64, 1 << 30, 1, "\nUnexpected end of file: bad.vlx!\n"}}) {
        h = header_bytes(BlockHeader{s.block, s.data, 0, 0, 0xFFFFFFFFu, 0});
        // Overwrites just the trailing 24-byte header; the 18 bytes before it serve every case.
        std::copy(h.begin(), h.end(), a.end() - 24);
        const RunResult t = restore(dir, a);
        EXPECT_EQ(t.code, s.code) << s.data;
        EXPECT_EQ(t.err, s.err) << s.data;
    }
}
