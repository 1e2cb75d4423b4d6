/*
 * block_count_test.cpp - the archive header's block count has no checksum,
 * so it is the one field that can lie about how much there is to restore.
 * 0 stands for "not known" (a compressed stream); a negative count is never
 * written and is refused as corrupted data in every mode and by the
 * library's reader and archive handle, also when an entry is missing
 * behind it.
 */
#include "libvlx/vlx_archive.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

TEST(BlockCount, ANegativeCountIsCorruptedDataInEveryMode)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in", sample_text(2000000));
    ASSERT_EQ(run_tool({"e", "in", "in.vlx", "-b1"}, dir).code, 0);
    const Archive original = parse_archive(read_file(dir + "/in.vlx"));
    ASSERT_EQ(original.entries.size(), 2u);

    struct Case {
        const char *what;
        uint32_t count;
        bool dropSecond;
    };
    const std::vector<Case> cases = {
        {"0x80000002 with the second entry removed", 0x80000002u, true},
        {"-1 with every entry there", 0xFFFFFFFFu, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Archive damaged = original;
        damaged.block_count = int32_t(c.count);
        if (c.dropSecond) damaged.entries.pop_back();
        write_file(dir + "/bad.vlx", serialise_archive(damaged));
        write_file(dir + "/QUILLFEN.lst", {'b', 'a', 'd', '.', 'v', 'l', 'x', '\n'});
        write_file(dir + "/QUILLFEN.ini", {'a', '\n'});
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"d", "bad.vlx", "out"}, {"D", "bad.vlx", "out"}, {"_"}}) {
            SCOPED_TRACE(args[0]);
            const RunResult r = run_tool(args, dir);
            EXPECT_EQ(r.code, 2) << r.out << r.err;
            EXPECT_NE(r.err.find("The compressed data is corrupted!\n"), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(dir + "/out"));
        }

        /* The library's reader and archive handle refuse it as they open. */
        vlx_reader *reader = nullptr;
        EXPECT_EQ(vlx_reader_open_file(&reader, nullptr, (dir + "/bad.vlx").c_str()), VLX_ERR_BLOCK_COUNT);
        vlx_reader_free(reader);
        vlx_archive *handle = nullptr;
        EXPECT_EQ(vlx_archive_open_file(&handle, nullptr, (dir + "/bad.vlx").c_str()), VLX_ERR_BLOCK_COUNT);
        vlx_archive_free(handle);
    }
}

} // namespace
