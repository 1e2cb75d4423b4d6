/*
 * search_report_test.cpp - what the search mode tells: a write to the log
 * or to standard output that fails ends the run with exit 1 instead of
 * "Done.", totals past 2^32 are printed exactly, every side-file line that
 * is skipped or cut gets one warning on standard error (and nothing else
 * changes), and a side file that is a directory is refused.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

void put(const std::string &dir, const std::string &name, const std::string &content)
{
    write_file(dir + "/" + name, bytes(content));
}

/* A directory with one small archive a.vlx of a few lines of text. */
std::string searchDir()
{
    const std::string dir = temp_dir();
    put(dir, "a.txt", "alpha line\nbeta line\ngamma\n");
    const RunResult r = run_tool({"e", "a.txt", "a.vlx"}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    return dir;
}

/* Standard output without its two "Size of" lines, which follow the side
 * files' sizes. */
std::string withoutSizes(const std::string &out)
{
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(at, end - at);
        if (line.rfind("Size of QUILLFEN.", 0) != 0) kept += line;
        at = end;
    }
    return kept;
}

TEST(SearchWrites, AFailedWriteToTheLogOrTheConsoleEndsTheRunWithExit1)
{
    struct Case {
        const char *what;
        std::string script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"log on a full device", "ln -s /dev/full QUILLFEN.log && \"$QUILLFEN\" _",
         "IO error on file: QUILLFEN.log!\nSystem error: No space left on device\n"},
        {"standard output on a full device", "\"$QUILLFEN\" _ > /dev/full",
         "IO error on file: -!\nSystem error: No space left on device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = searchDir();
        put(dir, "QUILLFEN.lst", "a.vlx\n");
        put(dir, "QUILLFEN.ini", "*line\nbeta\n");
        const RunResult r = run_shell(c.script, dir);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("QUILLFEN: Done."), std::string::npos) << r.out;
    }

    /* A pipe whose reader is gone before the first line. */
    const std::string dir = searchDir();
    put(dir, "QUILLFEN.lst", "a.vlx\n");
    put(dir, "QUILLFEN.ini", "*line\nbeta\n");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    RunOptions options;
    options.cwd = dir;
    options.stdout_fd = ends[1];
    const RunResult r = run_tool({"_"}, options);
    close(ends[1]);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("IO error on file: -!\nSystem error: Broken pipe\n"), std::string::npos) << r.err;
}

/* A real file system that fills up while the log is written; needs a
 * mount namespace of its own for a small tmpfs. */
TEST(SearchWrites, ALogCutShortByAFullFileSystemEndsTheRunWithExit1)
{
    if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace can be made here (needs root and unshare)";
    const std::string dir = temp_dir();
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line number " + std::to_string(i) + " of the log\n";
    put(dir, "big.txt", text);
    ASSERT_EQ(run_tool({"e", "big.txt", "big.vlx"}, dir).code, 0);
    put(dir, "QUILLFEN.lst", "../big.vlx\n");
    put(dir, "QUILLFEN.ini", "*line*\n");
    const RunResult r = run_shell("mkdir -p small && unshare -m sh -c 'mount -t tmpfs -o size=64k none small && "
                                  "cd small && cp ../QUILLFEN.lst ../QUILLFEN.ini . && \"$QUILLFEN\" _'",
                                  dir);
    if (r.err.find("mount:") != std::string::npos) GTEST_SKIP() << "tmpfs cannot be mounted here: " << r.err;
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("IO error on file: QUILLFEN.log!\nSystem error: No space left on device\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("QUILLFEN: Done."), std::string::npos);
}

/* 64 MiB of LF bytes is 2^26 - 1 empty lines (the one after the final pair
 * of LFs is none); four archives times eighteen patterns that match an empty
 * line make 72 times that, past 2^32.  The log goes to /dev/null. */
TEST(SearchCounts, AWildcardTotalPast2To32IsPrintedExactly)
{
    const std::string dir = temp_dir();
    write_file(dir + "/lf.txt", Bytes(size_t(64) << 20, '\n'));
    ASSERT_EQ(run_tool({"e", "lf.txt", "lf.vlx", "-b64"}, dir).code, 0);
    std::filesystem::remove(dir + "/lf.txt");
    ASSERT_EQ(symlink("/dev/null", (dir + "/QUILLFEN.log").c_str()), 0);
    put(dir, "QUILLFEN.lst", "lf.vlx\nlf.vlx\nlf.vlx\nlf.vlx\n");
    std::string patterns;
    for (int i = 0; i < 6; ++i) patterns += "*\n@\n**\n";
    put(dir, "QUILLFEN.ini", patterns);
    const RunResult r = run_tool({"_"}, dir);
    ASSERT_EQ(r.code, 0) << r.err;
    const uint64_t lines = (uint64_t(1) << 26) - 1;
    EXPECT_NE(r.out.find("Trawlnet_totalhits: " + std::to_string(lines) + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("QUILLFEN: Total Trawlnet(wildcard) hits: " + std::to_string(72 * lines) + "\n"),
              std::string::npos)
        << r.out.substr(r.out.size() - 200);
}

TEST(SearchWarnings, EachSkippedOrCutLineIsNamedOnceOnStandardErrorAndNothingElseChanges)
{
    const std::string longLine(256, 'x');
    struct Case {
        const char *what;
        std::string lst, ini;         /* with the lines in question */
        std::string cleanLst, cleanIni; /* the same without them: what the search uses */
        std::string warnings;
    };
    const std::string w = "QUILLFEN: Warning: ";
    const std::vector<Case> cases = {
        {"a pattern over 255 bytes", "a.vlx\n", "beta\n" + longLine + "\n*line\n", "a.vlx\n", "beta\n*line\n",
         w + "QUILLFEN.ini line 2 skipped: longer than 255 bytes.\n"},
        {"a last pattern without its LF", "a.vlx\n", "beta\n*line", "a.vlx\n", "beta\n",
         w + "QUILLFEN.ini line 2 skipped: it has no line end.\n"},
        {"NUL bytes in patterns", "a.vlx\n", std::string("be\0ta\n\0alpha\n*line\n", 19), "a.vlx\n",
         "be\n*line\n",
         w + "QUILLFEN.ini line 1 holds a NUL byte: only the bytes before it are used.\n" + w +
             "QUILLFEN.ini line 2 holds a NUL byte: only the bytes before it are used.\n"},
        {"a name over 255 bytes and a last one without LF", longLine + "\na.vlx\r\nb.vlx", "*line\n", "a.vlx\n",
         "*line\n",
         w + "QUILLFEN.lst line 1 skipped: longer than 255 bytes.\n" + w +
             "QUILLFEN.lst line 3 skipped: it has no line end.\n"},
        /* The patterns are read again for every archive, but warned about once. */
        {"two archives", "a.vlx\na.vlx\n", "*line\n" + longLine + "\n", "a.vlx\na.vlx\n", "*line\n",
         w + "QUILLFEN.ini line 2 skipped: longer than 255 bytes.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = searchDir();
        put(dir, "QUILLFEN.lst", c.cleanLst);
        put(dir, "QUILLFEN.ini", c.cleanIni);
        const RunResult clean = run_tool({"_"}, dir);
        ASSERT_EQ(clean.code, 0) << clean.err;
        EXPECT_EQ(clean.err, "");
        const Bytes cleanLog = read_file(dir + "/QUILLFEN.log");

        put(dir, "QUILLFEN.lst", c.lst);
        put(dir, "QUILLFEN.ini", c.ini);
        const RunResult r = run_tool({"_"}, dir);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, c.warnings);
        EXPECT_EQ(withoutSizes(r.out), withoutSizes(clean.out));
        EXPECT_EQ(read_file(dir + "/QUILLFEN.log"), cleanLog);
    }
}

TEST(SearchSideFiles, ASideFileThatIsADirectoryCannotBeOpened)
{
    for (const char *name : {"QUILLFEN.lst", "QUILLFEN.ini"}) {
        SCOPED_TRACE(name);
        const std::string dir = searchDir();
        put(dir, "QUILLFEN.lst", "a.vlx\n");
        put(dir, "QUILLFEN.ini", "beta\n");
        std::filesystem::remove(dir + "/" + name);
        std::filesystem::create_directory(dir + "/" + name);
        const RunResult r = run_tool({"_"}, dir);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find(std::string("QUILLFEN: Can't open file ") + name + ".\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Size of " + std::string(name)), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir + "/QUILLFEN.log"));
    }
}

} // namespace
