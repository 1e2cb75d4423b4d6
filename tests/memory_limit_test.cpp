/*
 * memory_limit_test.cpp - the memory figure holds: in a child cgroup with a
 * memory limit (v1 memory.limit_in_bytes or v2 memory.max, whichever the
 * machine mounts), compressions and restores either finish or end with
 * "Not enough memory!" and exit code 2, never killed by the system, and so
 * does the search of an archive larger than its buffer; and an
 * invalid QUILLFEN_MEMORY_LIMIT is an error, not a figure silently ignored.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLFEN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLFEN_SANITIZED 1
#endif

namespace {

using namespace testing_support;

bool writeText(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    f.close();
    return !f.fail();
}

/* A child of this process's own memory cgroup with a limit, removed again
 * by the destructor; made is false when none can be made here. */
struct LimitedGroup {
    std::string dir;
    bool made = false;

    explicit LimitedGroup(int64_t limit)
    {
        std::ifstream self("/proc/self/cgroup");
        std::string line, v1, v2;
        while (std::getline(self, line)) {
            const size_t a = line.find(':'), b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
            const std::string path = line.substr(b + 1);
            if (controllers.find(",memory,") != std::string::npos) v1 = "/sys/fs/cgroup/memory" + path;
            else if (controllers == ",," && access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0)
                v2 = "/sys/fs/cgroup" + path;
        }
        static int count = 0;
        const std::string name = "/quillfen-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
        const std::string base = !v1.empty() ? v1 : v2;
        if (base.empty() || mkdir((base + name).c_str(), 0755) != 0) return;
        dir = base + name;
        if (!v1.empty()) {
            made = writeText(dir + "/memory.limit_in_bytes", std::to_string(limit));
            /* Without swap accounting this file is missing; with it, swap may not stand in. */
            if (made && access((dir + "/memory.memsw.limit_in_bytes").c_str(), F_OK) == 0)
                made = writeText(dir + "/memory.memsw.limit_in_bytes", std::to_string(limit));
        } else {
            made = writeText(dir + "/memory.max", std::to_string(limit)) &&
                   (access((dir + "/memory.swap.max").c_str(), F_OK) != 0 || writeText(dir + "/memory.swap.max", "0"));
        }
    }
    ~LimitedGroup()
    {
        /* The group empties a moment after its last process has ended. */
        for (int i = 0; !dir.empty() && rmdir(dir.c_str()) != 0 && i < 100; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    /* Runs the tool inside the group. */
    RunResult run(const std::string &args, const std::string &cwd, const std::string &env = "") const
    {
        return run_shell("echo $$ > '" + dir + "/cgroup.procs' && exec env " + env + " \"$QUILLFEN\" " + args, cwd);
    }
};

constexpr int64_t kMiB = int64_t(1) << 20;

TEST(MemoryLimit, UnderACgroupLimitARunFinishesOrSaysNotEnoughMemory)
{
#ifdef QUILLFEN_SANITIZED
    GTEST_SKIP() << "a sanitizer's own memory is not in the estimate";
#endif
    const std::string dir = temp_dir();
    write_file(dir + "/in", sample_text(size_t(12 * kMiB)));
    ASSERT_EQ(run_tool({"e", "in", "ref.vlx", "-b6"}, dir).code, 0);

    {
        /* First, the limit must bite: told it has 4 GiB, the tool takes a
         * block of 12 MiB without LZP (the repeats of the sample text would
         * shrink it to little), whose buffer and suffix array alone need 60
         * MiB on any number of threads, which 40 MiB cannot hold. */
        LimitedGroup group(40 * kMiB);
        if (!group.made) GTEST_SKIP() << "no child cgroup with a memory limit can be made here";
        const RunResult r = group.run("e in big.vlx -b12 -p", dir, "QUILLFEN_MEMORY_LIMIT=4G");
        ASSERT_NE(r.code, 0) << "the cgroup limit does not hold the tool back, so this test would prove nothing";
    }

    struct Case {
        const char *args;
        const char *made; /* the file that should hold the input's bytes, or its archive's */
    };
    const std::vector<Case> cases = {
        {"e in out.vlx -b6", "out.vlx"},
        {"e in out.vlx -b1", "out.vlx"},
        {"d ref.vlx out", "out"},
    };
    /* The search holds an archive's data in its slot while it restores the
     * rest: 96 MiB of text (the reference's entries eight times over), more
     * than the two smallest limits hold. */
    Archive parsed = parse_archive(read_file(dir + "/ref.vlx")), many;
    for (int64_t k = 0; k < 8; ++k)
        for (testing_support::ArchiveEntry e : parsed.entries) {
            e.offset += k * 12 * kMiB;
            many.entries.push_back(e);
        }
    many.block_count = int32_t(many.entries.size());
    write_file(dir + "/many.vlx", serialise_archive(many));
    const std::string lst = "many.vlx\n", ini = "the\n";
    write_file(dir + "/QUILLFEN.lst", Bytes(lst.begin(), lst.end()));
    write_file(dir + "/QUILLFEN.ini", Bytes(ini.begin(), ini.end()));

    for (const int64_t mib : {80, 100, 150, 300}) {
        LimitedGroup group(mib * kMiB);
        ASSERT_TRUE(group.made);
        {
            SCOPED_TRACE(std::to_string(mib) + " MiB: _");
            const RunResult r = group.run("_", dir);
            if (r.code == 2) {
                EXPECT_NE(r.err.find("Not enough memory!"), std::string::npos) << r.err;
            } else {
                ASSERT_EQ(r.code, 0) << r.err;
                EXPECT_NE(r.out.find("QUILLFEN: Done."), std::string::npos) << r.out;
            }
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(mib) + " MiB: " + c.args);
            const RunResult r = group.run(c.args, dir);
            if (r.code == 2) {
                EXPECT_NE(r.err.find("Not enough memory!"), std::string::npos) << r.err;
            } else {
                ASSERT_EQ(r.code, 0) << r.err;
                if (std::string(c.made) == "out") {
                    EXPECT_EQ(read_file(dir + "/out"), read_file(dir + "/in"));
                } else {
                    EXPECT_EQ(run_tool({"d", c.made, "check"}, dir).code, 0);
                }
            }
            if (mib == 300) {
                EXPECT_EQ(r.code, 0) << "blocks of 6 MiB fit in 300 MiB";
            }
        }
    }
}

TEST(MemoryLimit, TheSearchStreamsAnArchiveLargerThanItsBufferWithinTheLimit)
{
#ifdef QUILLFEN_SANITIZED
    GTEST_SKIP() << "a sanitizer's own memory is not in the estimate";
#endif
    /* 408 MiB of text, more than the search's 384 MiB buffer, so it streams:
     * one block of 12 MiB without LZP (so its inverse needs its full work
     * areas), repeated 34 times under new offsets.  Decoding the buffer's
     * worth of blocks at once needs far more than 150 MiB. */
    const std::string dir = temp_dir();
    const std::string unit = "The quick brown fox jumps over the lazy dog 0123456789\n";
    Bytes block;
    while (block.size() < size_t(12 * kMiB)) block.insert(block.end(), unit.begin(), unit.end());
    block.resize(size_t(12 * kMiB));
    write_file(dir + "/in", block);
    ASSERT_EQ(run_tool({"e", "in", "one.vlx", "-b12", "-p"}, dir).code, 0);
    const Archive one = parse_archive(read_file(dir + "/one.vlx"));
    ASSERT_EQ(one.entries.size(), 1u);
    Archive big;
    for (int64_t k = 0; k < 34; ++k) {
        testing_support::ArchiveEntry e = one.entries[0];
        e.offset = k * 12 * kMiB;
        big.entries.push_back(e);
    }
    big.block_count = int32_t(big.entries.size());
    write_file(dir + "/big.vlx", serialise_archive(big));
    const std::string lst = "big.vlx\n", ini = "fox\n";
    write_file(dir + "/QUILLFEN.lst", Bytes(lst.begin(), lst.end()));
    write_file(dir + "/QUILLFEN.ini", Bytes(ini.begin(), ini.end()));

    LimitedGroup group(150 * kMiB);
    if (!group.made) GTEST_SKIP() << "no child cgroup with a memory limit can be made here";
    const RunResult r = group.run("_", dir);
    if (r.code == 2) {
        EXPECT_NE(r.err.find("Not enough memory!"), std::string::npos) << r.err;
    } else {
        ASSERT_EQ(r.code, 0) << r.err;
        /* The block ends inside a unit before its "fox", so none crosses. */
        const uint64_t units = uint64_t(12 * kMiB) / unit.size();
        EXPECT_NE(r.out.find("Lodestar_totalhits: " + std::to_string(34 * units) + "\n"), std::string::npos) << r.out;
    }
}

TEST(MemoryLimit, AnInvalidVariableIsAnError)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in", sample_text(1000));
    for (const char *value : {"abc", "-5", "", "0", "12Q", "1.5G", " 100"}) {
        SCOPED_TRACE(std::string("'") + value + "'");
        const RunResult r = run_tool({"e", "in", "out.vlx"}, dir, {std::string("QUILLFEN_MEMORY_LIMIT=") + value});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(std::string("QUILLFEN_MEMORY_LIMIT is not a number of bytes above 0, optionally "
                                         "followed by K, M or G: '") +
                             value + "'!\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::ifstream(dir + "/out.vlx").good());
    }
    const RunResult ok = run_tool({"e", "in", "out.vlx"}, dir, {"QUILLFEN_MEMORY_LIMIT=512M"});
    EXPECT_EQ(ok.code, 0) << ok.err;
}

} // namespace
