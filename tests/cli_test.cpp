/*
 * cli_test.cpp - the command line through the built binary: banner, usage
 * text, switch checks and exit codes.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace testing_support;

namespace {

// The tests here run the built tool with chosen arguments and compare its exit code, standard
// output and standard error in full, so a change of one character in the banner, usage text or
// messages fails them. Two outcomes are told apart. A rejected command line prints this text after
// the banner and exits 0, while an accepted one goes on to open files and exits 1 if that fails.
// The tests of good switches, test modes and file errors rely on that difference to show how far a
// run got.
const std::string kUsageText =
    "Usage: QUILLFEN <e|E|d|D|_> inputfile outputfile <switches>\n\n"
    "Options:\n"
    "   E encodes without writing i.e. test-encode\n"
    "   D decodes without writing i.e. test-decode\n"
    "   _ decodes without writing plus searching, MaxSizeOfDecodedBuffer = 384MB\n"
    "Switches:\n"
    "  -b<size> Block size in megabytes, default: -b12\n"
    "             minimum: -b1, maximum: -b1024\n"
    "  -m<algo> Block sorting algorithm, default: -m3\n"
    "             -m0 Sort Transform of order 3\n"
    "             -m1 Sort Transform of order 4\n"
    "             -m2 Sort Transform of order 5\n"
    "             -m3 Burrows Wheeler Transform\n"
    "  -c<ctx>  Contexts for sorting, default: -cf\n"
    "             -cf Following contexts\n"
    "             -cp Preceding contexts\n"
    "             -ca Autodetect (experimental)\n"
    "  -H<size> LZP hash table size in bits, default: -H16\n"
    "             minimum: -H10, maximum: -H28\n"
    "  -M<size> LZP minimum match length, default: -M128\n"
    "             minimum: -M4, maximum: -M255\n"
    "  -f       Enable fast compression mode, default: disable\n"
    "  -l       Enable LZP, default: enable\n"
    "  -r       Enable Reordering, default: disable\n"
    "  -s       Enable Segmentation, default: disable\n"
    "  -p       Disable all preprocessing techniques\n"
    "  -t       Disable parallel blocks processing, default: enable\n"
    "  -T       Disable multi-core systems support, default: enable\n"
    "\nSwitches may be combined into one, like -b128p\n\n"
    "Note1: QUILLFEN,ini: each line represents a pattern\n"
    "       QUILLFEN,lst: each line represents a VLX file\n"
    "       QUILLFEN,log: each line is a Trawlnet(wildcard function) hit\n"
    "Note2: If pattern contains at least one wildcard then Trawlnet is evoked for\n"
    "       each line in the file, otherwise Lodestar is evoked for the entire file.\n"
    "Note3: Five wildcards are available:\n"
    "       wildcard '*' any character(s) or empty,\n"
    "       wildcard '@' any character or empty,\n"
    "       wildcard '#' any character and not empty,\n"
    "       wildcard '$' any ALPHA character and not empty,\n"
    "       wildcard '%' any NON-ALPHA character and not empty.\n"
    "Note4: Due to different line endings(CRLF in Windows; LF in UNIX)\n"
    "       you must add a '@' wildcard in place of CR:\n"
    "       for example in case of searching for '*.pdf' write '*.pdf@'.\n"
    "Note5: A pseudo bug exists uncrushed - End-Of-File must be LF character.\n\n"
    "Example1: QUILLFEN e Caterpillar.47.RAFT6.txt Caterpillar.47.RAFT6.txt.vlx -m3f\n"
    "Example2: QUILLFEN d Caterpillar.47.RAFT6.txt.vlx Caterpillar.47.RAFT6.txt\n"
    "Example3: QUILLFEN _\n";

} // namespace

TEST(CommandLine, BadCommandLinesPrintUsageAndExitZero)
{
    // The numbers sit just outside the limits: -b takes 1 to 1024, -H 10 to 28 and -M 4 to 255.
    // Two probe overflow: 4097 megabytes is 2^32 + 2^20 bytes, which cut to 32 bits would pass for
    // 1 megabyte, and the twenty nines do not fit in 64 bits. The rest have missing arguments, a
    // bad mode, no dash, no value, or characters left over after a valid switch.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"e"},
        {"e", "in"},
        {"ee", "in", "out"},
        {"x", "in", "out"},
        {"", "in", "out"},
        {"e", "in", "out", "-"},
        {"e", "in", "out", "b12"},
        {"e", "in", "out", "-b0"},
        {"e", "in", "out", "-b1025"},
        {"e", "in", "out", "-b4097"},
        {"e", "in", "out", "-b"},
        {"e", "in", "out", "-b99999999999999999999"},
        {"e", "in", "out", "-m4"},
        {"e", "in", "out", "-H9"},
        {"e", "in", "out", "-H29"},
        {"e", "in", "out", "-H"},
        {"e", "in", "out", "-M3"},
        {"e", "in", "out", "-M256"},
        {"e", "in", "out", "-M"},
        {"e", "in", "out", "-c"},
        {"e", "in", "out", "-cx"},
        {"e", "in", "out", "-b12x"},
        {"e", "in", "out", "-f5"},
        {"e", "in", "out", "-b+5"},
        {"e", "in", "out", "-F"},
        /* The first bad switch decides, even before an unopenable input. */
        {"e", "missing-input", "out", "-b12", "-q", "-p"},
        {"d", "missing-input", "out", "-T", "-cz"},
    };
    for (const auto &args : cases) {
        std::string line;
        // Quotes keep an empty argument visible in a failure message: the sixth case reads '' 'in'
        // 'out'.
        for (const auto &a : args) line += "'" + a + "' ";
        const RunResult r = run_tool(args, temp_dir());
        EXPECT_EQ(r.code, 0) << line;
        EXPECT_EQ(r.out, std::string(kBanner) + kUsageText) << line;
        EXPECT_EQ(r.err, "") << line;
    }
    /* Where e or d would write the data to standard output, the console is
     * standard error, for the usage text of a bad switch too. */
    const struct {
        std::vector<std::string> args;
        // True just for e and d with "-" as output. E writes no data and x is no mode, so their
        // usage text stays on standard output.
        bool onStderr;
    } consoles[] = {
        {{"e", "in", "-", "-b0"}, true},
        {{"d", "in", "-", "-cx"}, true},
        {{"E", "in", "-", "-b0"}, false},
        {{"x", "in", "-", "-b0"}, false},
    };
    for (const auto &c : consoles) {
        const RunResult r = run_tool(c.args, temp_dir());
        const std::string usage = std::string(kBanner) + kUsageText;
        EXPECT_EQ(r.code, 0) << c.args[0];
        // Both streams are compared, so text sent to the wrong one, or to both, fails.
        EXPECT_EQ(r.out, c.onStderr ? "" : usage) << c.args[0];
        EXPECT_EQ(r.err, c.onStderr ? usage : "") << c.args[0];
    }
}

// Exit 1 with the open error proves that the switch was accepted, since a rejected one would give
// exit 0 and the usage text. The list holds both ends of each numeric range, combined switches,
// and a bare -m, which is valid although bare -b, -H and -M are not.
TEST(CommandLine, GoodSwitchesReachTheMode)
{
    /* A valid command line goes on to open the input, which is missing here. */
    const std::vector<std::string> groups = {
        "-b1", "-b1024", "-m", "-mf", "-m0", "-m3", "-cf", "-cp", "-ca", "-H10", "-H28", "-M4",
        "-M255", "-f", "-l", "-r", "-s", "-p", "-t", "-T", "-b128p", "-pl", "-rs", "-b012",
    };
    for (const auto &g : groups) {
        const RunResult r = run_tool({"e", "missing-input", "out", g}, temp_dir());
        EXPECT_EQ(r.code, 1) << g;
        EXPECT_EQ(r.out, kBanner) << g;
        EXPECT_EQ(r.err, "Can't open input file: missing-input!\nSystem error: No such file or directory\n") << g;
    }
}

TEST(CommandLine, TestModesNeverOpenTheOutputName)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in.txt", sample_text(5000));
    // Must succeed, because the D runs below read this archive.
    ASSERT_EQ(run_tool({"e", "in.txt", "in.vlx"}, dir).code, 0);
    write_file(dir + "/keep", Bytes{'k'});
    for (const char *mode : {"E", "D"}) {
        // Creating a file in a directory that does not exist would fail, so exit 0 shows that the
        // output name was not opened.
        const RunResult r = run_tool({mode, mode[0] == 'E' ? "in.txt" : "in.vlx", "no/such/dir/out"}, dir);
        EXPECT_EQ(r.code, 0) << mode << r.err;
        // An existing file could be opened and emptied without any error, so its one byte is
        // checked after the run as well.
        const RunResult k = run_tool({mode, mode[0] == 'E' ? "in.txt" : "in.vlx", "keep"}, dir);
        EXPECT_EQ(k.code, 0) << mode;
        EXPECT_EQ(read_file(dir + "/keep"), Bytes{'k'}) << mode;
    }
}

TEST(CommandLine, InputErrorsComeBeforeTheOutputIsCreated)
{
    const std::string dir = temp_dir();
    const RunResult e = run_tool({"e", "missing", "out.vlx"}, dir);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.err, "Can't open input file: missing!\nSystem error: No such file or directory\n");
    // The stream is good only if the file exists, so this shows that the failed run left no empty
    // output behind.
    EXPECT_FALSE(std::ifstream(dir + "/out.vlx").good());

    // The input can now be opened, which leaves the output path as the first thing to fail.
    write_file(dir + "/in", Bytes{1, 2, 3});
    const RunResult c = run_tool({"e", "in", "no/such/dir/out.vlx"}, dir);
    EXPECT_EQ(c.code, 1);
    EXPECT_EQ(c.err, "Can't create output file: no/such/dir/out.vlx!\nSystem error: No such file or directory\n");
    // The three bytes were not written by e, yet the error expected is the one about the output: d
    // creates its output before it complains about the archive's content.
    const RunResult d = run_tool({"d", "in", "no/such/dir/out"}, dir);
    EXPECT_EQ(d.code, 1);
    EXPECT_EQ(d.err, "Can't create output file: no/such/dir/out!\nSystem error: No such file or directory\n");
}
