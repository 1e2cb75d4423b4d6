/*
 * safety_test.cpp - what a run may do to the files around it, through the
 * built tool: the input is never its own output, a failed or killed run
 * leaves no file and keeps what was there, a directory is no input, and
 * hostile archives and large blocks stay within a memory bound.
 */
#include "test_support.h"
#include "vlx/memory.h"

#include "libvlx/block.h"
#include "libvlx/vlx.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

/* The names in dir, sorted. */
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Bytes compress(const std::string &dir, const Bytes &data, const std::vector<std::string> &switches = {})
{
    write_file(dir + "/in", data);
    std::vector<std::string> args = {"e", "in", "in.vlx"};
    args.insert(args.end(), switches.begin(), switches.end());
    EXPECT_EQ(run_tool(args, dir).code, 0);
    return read_file(dir + "/in.vlx");
}

/* An archive of the given entries, each a block at an offset. */
Bytes archive_of(int32_t count, const std::vector<std::pair<int64_t, Bytes>> &blocks)
{
    Archive a;
    a.block_count = count;
    for (const auto &b : blocks) {
        ArchiveEntry e;
        e.offset = b.first;
        e.block = b.second;
        a.entries.push_back(e);
    }
    return serialise_archive(a);
}

/* n zero bytes as one compressed block: a few hundred bytes that restore to n. */
Bytes zero_block(int32_t n)
{
    Bytes buffer(size_t(n) + BLOCK_HEADER_SIZE, 0);
    const int32_t size = vlx_compress(buffer.data(), buffer.data(), n, 16, 128, SORTER_BWT, 0);
    EXPECT_GT(size, 0);
    buffer.resize(size_t(std::max(size, 0)));
    return buffer;
}

/* Under the sanitizers memory figures mean nothing: their own areas dwarf
 * the tool's. */
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string memory_limit(int64_t bytes) { return "QUILLFEN_MEMORY_LIMIT=" + std::to_string(bytes); }

} // namespace

TEST(Safety, InputIsNeverItsOwnOutput)
{
    const Bytes text = sample_text(50000);
    struct Case {
        const char *mode;
        std::string output; /* a name for the input file "j" */
    };
    const Case cases[] = {
        {"e", "j"}, {"e", "./j"}, {"e", "hard"}, {"e", "soft"},
        {"d", "j"}, {"d", "./j"}, {"d", "hard"}, {"d", "soft"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " j " + c.output);
        const std::string dir = temp_dir();
        const Bytes content = c.mode[0] == 'e' ? text : compress(dir, text);
        write_file(dir + "/j", content);
        fs::create_hard_link(dir + "/j", dir + "/hard");
        fs::create_symlink("j", dir + "/soft");
        const auto before = listing(dir);
        const RunResult r = run_tool({c.mode, "j", c.output}, dir);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Input and output are the same file: " + c.output + "!\n");
        EXPECT_EQ(read_file(dir + "/j"), content);
        EXPECT_EQ(listing(dir), before);
    }
    /* Standard output that is the input file (opened for appending). */
    for (const char *mode : {"e", "d"}) {
        const std::string dir = temp_dir();
        const Bytes content = mode[0] == 'e' ? text : compress(dir, text);
        write_file(dir + "/j", content);
        RunOptions options;
        options.cwd = dir;
        options.stdout_fd = open((dir + "/j").c_str(), O_WRONLY | O_APPEND);
        const RunResult r = run_tool({mode, "j", "-"}, options);
        close(options.stdout_fd);
        EXPECT_EQ(r.code, 1) << mode;
        EXPECT_EQ(read_file(dir + "/j"), content) << mode;
    }
}

TEST(Safety, DirectoryIsNoInput)
{
    const std::string dir = temp_dir();
    fs::create_directory(dir + "/sub");
    for (const char *mode : {"e", "E", "d", "D"}) {
        const RunResult r = run_tool({mode, "sub", "out"}, dir);
        EXPECT_EQ(r.code, 1) << mode;
        EXPECT_EQ(r.err, "Can't open input file: sub!\n") << mode;
        EXPECT_FALSE(fs::exists(dir + "/out")) << mode;
    }
}

TEST(Safety, FailedRestoreLeavesNoFileAndKeepsTheTarget)
{
    const std::string dir = temp_dir();
    const Bytes data = sample_text(3 << 20);
    const Bytes archive = compress(dir, data, {"-b1"});
    fs::remove(dir + "/in");
    Bytes cut(archive.begin(), archive.end() - 1000);
    Bytes flipped = archive;
    flipped[archive.size() / 2] ^= 0x10;
    write_file(dir + "/cut.vlx", cut);
    write_file(dir + "/flipped.vlx", flipped);
    write_file(dir + "/good.vlx", archive);
    const Bytes keep = {'k', 'e', 'e', 'p'};

    struct Case {
        std::string what, script;
        int code;
    };
    /* A file size limit stands for a full disk: every write past it fails. */
    const Case cases[] = {
        {"cut", "exec \"$QUILLFEN\" d cut.vlx target", 1},
        {"flipped", "exec \"$QUILLFEN\" d flipped.vlx target", 2},
        {"size limit", "ulimit -f 200 && exec \"$QUILLFEN\" d good.vlx target", 1},
        {"size limit, e", "ulimit -f 200 && exec \"$QUILLFEN\" e cut.vlx target", 1},
    };
    for (const Case &c : cases)
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(c.what + (existing ? ", existing target" : ", new target"));
            if (existing) write_file(dir + "/target", keep);
            else fs::remove(dir + "/target");
            const auto before = listing(dir);
            const RunResult r = run_shell(c.script, dir);
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(listing(dir), before);
            if (existing) {
                EXPECT_EQ(read_file(dir + "/target"), keep);
            }
        }
    /* A device is written as it is, and a full one fails the run. */
    const RunResult full = run_tool({"d", "good.vlx", "/dev/full"}, dir);
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.err.find("IO error on file: /dev/full!"), std::string::npos) << full.err;
}

TEST(Safety, KilledRunLeavesNoFileAndKeepsTheTarget)
{
    /* The input comes through a pipe the test holds open: the run has
     * opened its new file and waits for the rest, however slow the
     * machine, when the signal comes. */
    const std::string dir = temp_dir();
    const Bytes data = sample_text(100000);
    const Bytes archive = compress(dir, data);
    fs::remove(dir + "/in.vlx");
    const Bytes keep = {'k', 'e', 'e', 'p'};
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        for (const char *mode : {"e", "d"}) {
            SCOPED_TRACE(std::string(mode) + " signal " + std::to_string(signal));
            write_file(dir + "/target", keep);
            const auto before = listing(dir);
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            /* Part of the input: the text's start, or the archive's without
             * its last entry's end. */
            const Bytes &whole = mode[0] == 'e' ? data : archive;
            const size_t part = whole.size() / 2;
            ASSERT_EQ(write(fds[1], whole.data(), part), ssize_t(part));
            RunOptions options;
            options.cwd = dir;
            options.stdin_fd = fds[0];
            Child child = start_tool({mode, "-", "target", "-T"}, options);
            close(fds[0]);
            /* The new file is open once the run holds a descriptor into the
             * directory (it has no name there: O_TMPFILE). */
            bool started = false;
            while (!started) {
                std::error_code error;
                for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd", error)) {
                    std::error_code ignore;
                    started |= fs::read_symlink(e.path(), ignore).string().rfind(dir + "/", 0) == 0;
                }
                if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            kill(child.pid, signal);
            const RunResult r = finish_tool(child);
            close(fds[1]);
            EXPECT_EQ(r.code, 128 + signal);
            EXPECT_EQ(listing(dir), before);
            EXPECT_EQ(read_file(dir + "/target"), keep);
        }
}

TEST(Safety, NewFileGetsTheUsualPermissions)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in", sample_text(1000));
    const RunResult r = run_shell("umask 027 && \"$QUILLFEN\" e in in.vlx && \"$QUILLFEN\" d in.vlx out", dir);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *name : {"/in.vlx", "/out"})
        EXPECT_EQ(fs::status(dir + name).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << name;
}

TEST(Safety, HostileSizesAreRefusedBeforeTheyCostMemory)
{
    const std::string dir = temp_dir();
    /* A stored-block header claiming a 2 GiB block in a 99-byte archive. */
    const Bytes header = header_bytes(BlockHeader{64, 0x7FFFFFF0 - 24, 0, 0, 0, 0});
    Bytes bomb = archive_of(1, {{0, header}});
    bomb.resize(99, 0);
    write_file(dir + "/big.vlx", bomb);
    for (const char *mode : {"d", "D"}) {
        RunOptions options;
        options.cwd = dir;
        options.measure = true;
        const RunResult r = run_tool({mode, "big.vlx", "out"}, options);
        EXPECT_EQ(r.code, 2) << mode;
        EXPECT_EQ(r.err, "\nThe compressed data is corrupted!\n") << mode;
        if (!kSanitized) {
            EXPECT_LT(r.peak_kb, 64 << 10) << mode;
        }
    }

    /* Search mode: entries of 64 MiB each, small on disk.  Entries that end
     * past the 384 MiB buffer are refused before they are decoded; many at
     * offset 0, whose sum passes it, are corrupted data as soon as the
     * second is found to start inside the first.  Neither costs more than
     * one block at a time. */
    const Bytes block = zero_block(64 << 20);
    struct Case {
        const char *what;
        std::vector<std::pair<int64_t, Bytes>> entries;
        long peak_kb;
        int code;
        std::string out, err; /* found in the console / equal to the errors */
    };
    std::vector<std::pair<int64_t, Bytes>> past, piled;
    for (int i = 0; i < 16; ++i) past.emplace_back(int64_t(350) << 20, block);
    for (int i = 0; i < 16; ++i) piled.emplace_back(0, block);
    const Case cases[] = {
        {"past the end", past, 64 << 10, 1, "QUILLFEN: Decoded file exceeds 402653185 bytes.\n", ""},
        {"piled up", piled, 256 << 10, 2, "Decompressing 'bomb.vlx' ...\n", "\nThe compressed data is corrupted!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir + "/bomb.vlx", archive_of(16, c.entries));
        write_file(dir + "/QUILLFEN.lst", {'b', 'o', 'm', 'b', '.', 'v', 'l', 'x', '\n'});
        write_file(dir + "/QUILLFEN.ini", {'x', '\n'});
        RunOptions options;
        options.cwd = dir;
        options.measure = true;
        /* Room for one 64 MiB block at a time, and for its data in the slot. */
        options.env = {memory_limit(processMemory() + restoreMemory(int64_t(64) << 20) + (int64_t(64) << 20))};
        const RunResult r = run_tool({"_"}, options);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(r.err, c.err);
        if (!kSanitized) {
            EXPECT_LT(r.peak_kb, c.peak_kb);
        }
    }
}

TEST(Safety, MemoryFigureBoundsTheBlocksInFlight)
{
    if (kSanitized) GTEST_SKIP() << "memory figures mean nothing under the sanitizers";
    /* Letters at random: LZP finds nothing, every block is sorted and coded. */
    const std::string dir = temp_dir();
    Bytes data = random_bytes(32 << 20, 12);
    for (uint8_t &b : data) b = uint8_t('a' + b % 26);
    write_file(dir + "/in", data);
    ASSERT_EQ(run_tool({"e", "in", "in.vlx", "-b4"}, dir).code, 0);

    /* Room for two 4 MiB blocks beside what the process needs anyway (the
     * threads' areas inside the blocks; one block to restore): the peak
     * stays below the figure. */
    const int64_t figure = processMemory() + 2 * blockMemory(int64_t(4) << 20, false);
    const long bound_kb = long(figure >> 10);
    for (const char *mode : {"e", "d"}) {
        SCOPED_TRACE(mode);
        RunOptions options;
        options.cwd = dir;
        options.measure = true;
        const std::vector<std::string> args = {mode, mode[0] == 'e' ? "in" : "in.vlx", "out", "-b4"};
        const RunResult free_run = run_tool(args, options);
        ASSERT_EQ(free_run.code, 0);
        if (free_run.peak_kb < bound_kb) GTEST_SKIP() << "too few threads to show a bound";
        options.env = {memory_limit(figure)};
        const RunResult bounded = run_tool(args, options);
        EXPECT_EQ(bounded.code, 0) << bounded.err;
        EXPECT_LT(bounded.peak_kb, bound_kb);
        if (mode[0] == 'e') {
            ASSERT_EQ(run_tool({"d", "out", "restored"}, dir).code, 0);
        }
        EXPECT_TRUE(read_file(dir + (mode[0] == 'e' ? "/restored" : "/out")) == data);
    }

}

/* A stream's blocks are only known as they come: a short one with large
 * blocks takes memory for what it holds, not a full buffer per worker. */
TEST(Safety, AShortStreamTakesMemoryForWhatItHolds)
{
    if (kSanitized) GTEST_SKIP() << "memory figures mean nothing under the sanitizers";
    const std::string dir = temp_dir();
    const Bytes data = sample_text(1 << 20);
    write_file(dir + "/in", data);
    RunOptions options;
    options.cwd = dir;
    options.stdin_file = dir + "/in";
    options.measure = true;
    const RunResult r = run_tool({"e", "-", "in.vlx", "-b256"}, options);
    ASSERT_EQ(r.code, 0) << r.err;
    /* Buffers faulted in whole would be 256 MiB a worker. */
    EXPECT_LT(r.peak_kb, 200L << 10);
    ASSERT_EQ(run_tool({"d", "in.vlx", "out"}, dir).code, 0);
    EXPECT_TRUE(read_file(dir + "/out") == data);
}

TEST(Safety, BlockThatCannotFitEndsTheRun)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in", sample_text(5 << 20));
    ASSERT_EQ(run_tool({"e", "in", "in.vlx", "-b4"}, dir).code, 0);
    /* 4 MiB blocks need about 30 MiB each. */
    struct Case {
        const char *mode, *input;
        const char *err;
    };
    for (const Case &c : {Case{"e", "in", "Not enough memory!\n"}, Case{"E", "in", "Not enough memory!\n"},
                          Case{"d", "in.vlx", "\nNot enough memory!\n"}, Case{"D", "in.vlx", "\nNot enough memory!\n"}}) {
        RunOptions options;
        options.cwd = dir;
        options.env = {memory_limit(int64_t(20) << 20)};
        fs::remove(dir + "/out");
        const RunResult r = run_tool({c.mode, c.input, "out", "-b4"}, options);
        EXPECT_EQ(r.code, 2) << c.mode;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.mode << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir + "/out")) << c.mode;
    }
}
