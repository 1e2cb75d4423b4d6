/*
 * threads_test.cpp - the tool on any number of threads: the same archive
 * bytes whatever the thread count and switches for the threads, entries in
 * input order, every archive restored with any other count, and a restore
 * to a pipe, which takes the blocks in offset order.
 */
#include "libvlx/vlx.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

using namespace testing_support;

namespace {

constexpr size_t MiB = 1048576;

/* Text whose 2 MiB blocks without LZP are cut into sub-blocks, with noise in
 * one stretch so that some block is stored. */
Bytes mixed_input(size_t n)
{
    Bytes data = sample_text(n);
    const Bytes noise = random_bytes(300000, 3);
    std::copy(noise.begin(), noise.end(), data.begin() + 2 * MiB + 4321);
    return data;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string threads(int k) { return "OMP_NUM_THREADS=" + std::to_string(k); }

} // namespace

TEST(Threads, SameArchiveWithAnyThreadCountRestoredWithAnyOther)
{
    const Bytes data = mixed_input(3 * MiB + 333);
    const std::vector<std::vector<std::string>> switchSets = {{"-b2", "-p"}, {"-b1", "-l"}, {"-b2", "-m0"}, {"-b1", "-s"}};
    for (const auto &switches : switchSets) {
        SCOPED_TRACE(switches[0] + " " + switches[1]);
        const std::string dir = temp_dir();
        write_file(dir + "/in", data);
        Bytes reference;
        for (int k : {1, 2, 3, 15})
            for (bool serial : {false, true}) {
                auto sw = switches;
                if (serial) sw.push_back("-t");
                const std::string name = "in" + std::to_string(k) + (serial ? "t" : "") + ".vlx";
                const RunResult e = run_tool(with({"e", "in", name}, sw), dir, {threads(k)});
                ASSERT_EQ(e.code, 0) << e.err;
                const Bytes archive = read_file(dir + "/" + name);
                if (reference.empty()) reference = archive;
                EXPECT_TRUE(archive == reference) << k << " threads" << (serial ? " with -t" : "");
            }
        const Archive a = parse_archive(reference);
        int64_t next = 0;
        bool split = false;
        for (const ArchiveEntry &entry : a.entries) {
            EXPECT_EQ(entry.offset, next) << "entries stand in input order";
            next += entry.data_size();
            split |= entry.mode() != 0 && entry.block[BLOCK_HEADER_SIZE] > 1;
        }
        EXPECT_EQ(next, int64_t(data.size()));
        if (switches[1] == "-p") {
            EXPECT_TRUE(split) << "some block is cut into sub-blocks";
        }
        for (int k : {1, 4, 15}) {
            const RunResult d = run_tool({"d", "in1.vlx", "out"}, dir, {threads(k)});
            ASSERT_EQ(d.code, 0) << d.err;
            EXPECT_TRUE(read_file(dir + "/out") == data) << "restored on " << k << " threads";
        }
    }
    /* -T keeps one sub-block per block and restores the same. */
    const std::string dir = temp_dir();
    write_file(dir + "/in", data);
    ASSERT_EQ(run_tool({"e", "in", "in.vlx", "-b2pT"}, dir, {threads(15)}).code, 0);
    for (const ArchiveEntry &entry : parse_archive(read_file(dir + "/in.vlx")).entries)
        if (entry.mode() != 0) {
            EXPECT_EQ(entry.block[BLOCK_HEADER_SIZE], 1);
        }
    ASSERT_EQ(run_tool({"d", "in.vlx", "out"}, dir, {threads(3)}).code, 0);
    EXPECT_TRUE(read_file(dir + "/out") == data);
}

TEST(Threads, RestoreToAPipeInAnyEntryOrder)
{
    const std::string dir = temp_dir();
    const Bytes data = mixed_input(3 * MiB + 99);
    write_file(dir + "/in", data);
    ASSERT_EQ(run_tool({"e", "in", "in.vlx", "-b1"}, dir).code, 0);
    Archive a = parse_archive(read_file(dir + "/in.vlx"));
    /* Entries as older builds wrote them: in the order the blocks finished. */
    std::reverse(a.entries.begin(), a.entries.end());
    std::rotate(a.entries.begin(), a.entries.begin() + 2, a.entries.end());
    write_file(dir + "/shuffled.vlx", serialise_archive(a));

    for (const char *archive : {"in.vlx", "shuffled.vlx"})
        for (int k : {1, 15}) {
            SCOPED_TRACE(std::string(archive) + " on " + std::to_string(k));
            const std::string fifo = dir + "/pipe";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            Bytes got;
            std::thread reader([&] { got = read_file(fifo); });
            const RunResult d = run_tool({"d", archive, "pipe"}, dir, {threads(k)});
            /* Should the tool have ended without opening the pipe, this lets
             * the reader see its end. */
            const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) close(unblock);
            reader.join();
            unlink(fifo.c_str());
            EXPECT_EQ(d.code, 0) << d.err;
            EXPECT_TRUE(got == data);
            EXPECT_NE(d.out.find("decompressed " + std::to_string(read_file(dir + "/" + archive).size()) +
                                 " into " + std::to_string(data.size())),
                      std::string::npos)
                << d.out;
        }
}
