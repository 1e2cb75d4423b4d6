/*
 * output_test.cpp - where the tool's output goes and what it looks like
 * there: a name for the file standard output has open is written through
 * descriptor 1 (appends and shell groupings keep what is there), new files
 * take the input's permission bits and replaced ones keep theirs and their
 * owner, no new file is left behind by a signal (nor the named temporary
 * written where the file system makes no unnamed file), links that lead
 * nowhere are refused, a directory that takes no new file gets its target
 * written in place, a shrinking input is warned about, and IO failures say
 * why.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

mode_t modeOf(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/* A directory with pub (text) and pub.vlx made from it. */
struct Fixture {
    std::string dir = temp_dir();
    Bytes data = sample_text(50000);
    Bytes archive;
    Fixture()
    {
        write_file(dir + "/pub", data);
        EXPECT_EQ(run_tool({"e", "pub", "pub.vlx"}, dir).code, 0);
        archive = read_file(dir + "/pub.vlx");
    }
};

TEST(StandardOutputByName, AppendsAndGroupingsKeepEveryLine)
{
    Fixture f;
    const std::string shell[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "log"};
    for (const std::string &name : shell) {
        for (const char *mode : {"d", "e"}) {
            SCOPED_TRACE(name + " " + mode);
            const std::string input = mode[0] == 'd' ? "pub.vlx" : "pub";
            const std::string produced = mode[0] == 'd' ? str(f.data) : str(f.archive);
            const std::string run = "\"$QUILLFEN\" " + std::string(mode) + " " + input + " " + name;
            RunResult r = run_shell("echo 'LOG LINE 1' > log && " + run + " >> log", f.dir);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(str(read_file(f.dir + "/log")), "LOG LINE 1\n" + produced);
            r = run_shell("{ echo header; " + run + "; echo trailer; } > log", f.dir);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(str(read_file(f.dir + "/log")), "header\n" + produced + "trailer\n");
        }
    }
}

TEST(Permissions, NewFilesTakeTheInputsModeAndReplacedOnesKeepTheirs)
{
    /* A new file's mode is also held to the umask; 022 takes nothing away here. */
    const mode_t mask = umask(022);
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755)}) {
        SCOPED_TRACE(std::to_string(mode));
        Fixture f;
        ASSERT_EQ(chmod((f.dir + "/pub").c_str(), mode), 0);
        ASSERT_EQ(run_tool({"e", "pub", "new.vlx"}, f.dir).code, 0);
        EXPECT_EQ(modeOf(f.dir + "/new.vlx"), mode);
        ASSERT_EQ(run_tool({"d", "new.vlx", "new"}, f.dir).code, 0);
        EXPECT_EQ(modeOf(f.dir + "/new"), mode);
        EXPECT_EQ(read_file(f.dir + "/new"), f.data);

        /* An existing target of this mode, replaced from a 0644 input. */
        ASSERT_EQ(chmod((f.dir + "/pub").c_str(), 0644), 0);
        ASSERT_EQ(chmod((f.dir + "/pub.vlx").c_str(), 0644), 0);
        for (const char *target : {"old.vlx", "old"}) {
            write_file(f.dir + "/" + target, Bytes{'x'});
            ASSERT_EQ(chmod((f.dir + "/" + target).c_str(), mode), 0);
        }
        ASSERT_EQ(run_tool({"e", "pub", "old.vlx"}, f.dir).code, 0);
        ASSERT_EQ(run_tool({"d", "pub.vlx", "old"}, f.dir).code, 0);
        EXPECT_EQ(modeOf(f.dir + "/old.vlx"), mode);
        EXPECT_EQ(modeOf(f.dir + "/old"), mode);
        EXPECT_EQ(read_file(f.dir + "/old"), f.data);
    }
    /* With a umask of 027, a 0644 input gives a 0640 file. */
    Fixture f;
    const RunResult r = run_shell("umask 027 && \"$QUILLFEN\" e pub narrow.vlx", f.dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(modeOf(f.dir + "/narrow.vlx"), 0640u);
    umask(mask);
}

TEST(Permissions, AReplacedTargetKeepsItsOwnerAndGroup)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    Fixture f;
    for (const char *mode : {"e", "d"}) {
        SCOPED_TRACE(mode);
        const std::string target = f.dir + "/theirs";
        write_file(target, Bytes{'x'});
        ASSERT_EQ(chown(target.c_str(), 12345, 23456), 0);
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        ASSERT_EQ(run_tool({mode, mode[0] == 'e' ? "pub" : "pub.vlx", "theirs"}, f.dir).code, 0);
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 23456u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

/* The tool compresses from a FIFO that the test holds open and never
 * writes, so it waits in its first read with its output created; the
 * signal comes then, and nothing may be left but the FIFO. */
/* Preloaded, this makes the file system refuse files without a name, so
 * the run writes a named temporary beside the target instead. */
const std::string kNoUnnamedFiles = std::string("LD_PRELOAD=") + NO_TMPFILE_LIB;
/* The sanitizers' runtime is then not the first library loaded. */
const std::string kPreloadUnderSanitizers = "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0";

bool unnamedFilesWork()
{
    const std::string dir = temp_dir();
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

/* Sends each signal to an `e` whose input (a pipe held open) stalls it
 * with its output open; the directory must hold nothing new after it. */
void expectNoFileSurvivesASignal(const std::vector<std::string> &env, const std::vector<int> &signals)
{
    for (const int s : signals) {
        SCOPED_TRACE(strsignal(s));
        const std::string dir = temp_dir();
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        const int writer = open((dir + "/fifo").c_str(), O_RDWR);
        ASSERT_GE(writer, 0);
        RunOptions options;
        options.cwd = dir;
        options.env = env;
        Child child = start_tool({"e", "fifo", "out.vlx"}, options);
        /* Wait until the output is open: a descriptor of the tool's that
         * leads into the directory. */
        bool open = false;
        for (int i = 0; i < 2000 && !open; ++i) {
            const std::string fds = "/proc/" + std::to_string(child.pid) + "/fd";
            std::error_code error;
            for (const auto &e : fs::directory_iterator(fds, error)) {
                std::error_code ignore;
                const std::string to = fs::read_symlink(e.path(), ignore).string();
                open |= to.rfind(dir + "/", 0) == 0 && to.find("fifo") == std::string::npos;
            }
            if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(open);
        kill(child.pid, s);
        const RunResult r = finish_tool(child);
        close(writer);
        EXPECT_EQ(r.code, 128 + s) << r.err;
        EXPECT_EQ(entries(dir), std::vector<std::string>{"fifo"});
    }
}

const std::vector<int> kCatchableSignals = {SIGQUIT, SIGUSR1, SIGXCPU, SIGALRM, SIGINT, SIGTERM, SIGHUP};

TEST(Signals, NoNewFileSurvivesASignal)
{
    std::vector<int> signals = kCatchableSignals;
    /* An unnamed file goes with the process, however it ends. */
    if (unnamedFilesWork()) signals.push_back(SIGKILL);
    expectNoFileSurvivesASignal({}, signals);
}

/* Where the file system cannot make an unnamed file, the named temporary
 * is removed by the signal handlers; SIGKILL cannot be caught, so it is
 * left out. */
TEST(Signals, NoNamedTemporarySurvivesASignal)
{
    expectNoFileSurvivesASignal({kNoUnnamedFiles, kPreloadUnderSanitizers}, kCatchableSignals);
}

TEST(NamedTemporary, RoundTripsReplacesAndLeavesOnlyTheTargets)
{
    const Fixture f;
    const std::vector<std::string> env = {kNoUnnamedFiles, kPreloadUnderSanitizers};
    RunOptions options;
    options.cwd = f.dir;
    options.env = env;
    ASSERT_EQ(chmod((f.dir + "/pub").c_str(), 0640), 0);
    RunResult r = run_tool({"e", "pub", "new.vlx"}, options);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(f.dir + "/new.vlx"), f.archive);
    EXPECT_EQ(modeOf(f.dir + "/new.vlx"), mode_t(0640));
    /* A replaced target keeps its mode through the named temporary too. */
    write_file(f.dir + "/back", Bytes{'o', 'l', 'd'});
    ASSERT_EQ(chmod((f.dir + "/back").c_str(), 0600), 0);
    r = run_tool({"d", "new.vlx", "back"}, options);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(f.dir + "/back"), f.data);
    EXPECT_EQ(modeOf(f.dir + "/back"), mode_t(0600));
    /* A failed run leaves neither its temporary nor a target. */
    write_file(f.dir + "/cut.vlx", Bytes(f.archive.begin(), f.archive.end() - 7));
    r = run_tool({"d", "cut.vlx", "cut"}, options);
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(entries(f.dir), (std::vector<std::string>{"back", "cut.vlx", "new.vlx", "pub", "pub.vlx"}));
}

TEST(OutputLinks, ALinkThatLeadsNowhereIsRefusedAndALiveOneIsWrittenThrough)
{
    Fixture f;
    struct Case {
        const char *what, *link, *to;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"dangling", "dangling", "nowhere", true},
        {"looping", "loop", "loop", true},
        {"live", "live", "pointed", false},
    };
    for (const Case &c : cases) {
        for (const char *mode : {"e", "d"}) {
            SCOPED_TRACE(std::string(c.what) + " " + mode);
            const std::string link = f.dir + "/" + c.link;
            fs::remove(link);
            fs::remove(f.dir + "/nowhere");
            if (!c.refused) write_file(f.dir + "/" + c.to, Bytes{'x'});
            ASSERT_EQ(symlink(c.to, link.c_str()), 0);
            const RunResult r = run_tool({mode, mode[0] == 'e' ? "pub" : "pub.vlx", c.link}, f.dir);
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(fs::read_symlink(link).string(), c.to);
            if (c.refused) {
                EXPECT_EQ(r.code, 1);
                EXPECT_EQ(r.err.find("Can't create output file: " + std::string(c.link) + "!\nSystem error: "), 0u)
                    << r.err;
                EXPECT_FALSE(fs::exists(f.dir + "/nowhere"));
            } else {
                EXPECT_EQ(r.code, 0) << r.err;
                EXPECT_EQ(read_file(f.dir + "/" + c.to), mode[0] == 'e' ? f.archive : f.data);
            }
        }
    }
}

/* A directory that takes no new file, with a target in it that may be
 * written: the target is written in place.  As root, the run drops to
 * another user, since directory permissions do not hold root back. */
TEST(InPlace, ATargetInADirectoryThatRefusesNewFilesIsWrittenInPlace)
{
    const bool root = geteuid() == 0;
    if (root && system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is needed as root";
    Fixture f;
    /* The test's directories may be private to root. */
    ASSERT_EQ(chmod(fs::path(f.dir).parent_path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(f.dir.c_str(), 0755), 0);
    const std::string sub = f.dir + "/ro";
    fs::create_directory(sub);
    for (const char *mode : {"e", "d"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
        write_file(sub + "/target", Bytes{'x', 'y'});
        ASSERT_EQ(chmod((sub + "/target").c_str(), 0666), 0);
        ASSERT_EQ(chmod((f.dir + "/pub").c_str(), 0644), 0);
        ASSERT_EQ(chmod((f.dir + "/pub.vlx").c_str(), 0644), 0);
        ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
        const std::string as = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        const std::string input = mode[0] == 'e' ? "pub" : "pub.vlx";
        const RunResult r = run_shell(as + "\"$QUILLFEN\" " + mode + " " + input + " ro/target", f.dir);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(read_file(sub + "/target"), mode[0] == 'e' ? f.archive : f.data);
        EXPECT_EQ(entries(sub), std::vector<std::string>{"target"});
        /* And a new name there still cannot be made. */
        const RunResult n = run_shell(as + "\"$QUILLFEN\" " + mode + " " + input + " ro/new", f.dir);
        EXPECT_EQ(n.code, 1);
        EXPECT_NE(n.err.find("Can't create output file: ro/new!"), std::string::npos) << n.err;
    }
    ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
}

/* A sysfs file declares 4096 bytes and holds a few: to the tool it is an
 * input that shrank after its size was taken. */
TEST(ShrinkingInput, IsWarnedAboutOnceAndWhatWasReadIsKept)
{
    const std::string source = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 64)
        GTEST_SKIP() << source << " is not there to stand for a shrinking file";
    const std::string dir = temp_dir();
    const RunResult r = run_tool({"e", source, "cpu.vlx"}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string warning = "Warning: " + source + " shrank while it was read";
    const size_t at = r.err.find(warning);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Warning"), std::string::npos);
    ASSERT_EQ(run_tool({"d", "cpu.vlx", "cpu"}, dir).code, 0);
    EXPECT_EQ(read_file(dir + "/cpu"), read_file(source));
}

TEST(IoFailures, TheMessageIsFollowedByTheSystemsReason)
{
    Fixture f;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"e", "pub", "/dev/full"}, "IO error on file: /dev/full!\nSystem error: No space left on device\n"},
        {{"d", "pub.vlx", "/dev/full"}, "IO error on file: /dev/full!\nSystem error: No space left on device\n"},
        {{"d", "missing.vlx", "out"}, "Can't open input file: missing.vlx!\nSystem error: No such file or directory\n"},
        {{"e", "pub", "no/dir/out"}, "Can't create output file: no/dir/out!\nSystem error: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        const RunResult r = run_tool(c.args, f.dir);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    /* An entry that cannot be written in the middle of a run (a file size
     * limit below the first stored block): the run ends with the entry's
     * message and no file is left. */
    write_file(f.dir + "/noise", random_bytes(size_t(2) << 20, 39));
    const RunResult r = run_shell("ulimit -f 1000 && exec \"$QUILLFEN\" e noise limited.vlx -b1", f.dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "\nIO error on file: limited.vlx!\nSystem error: File too large\n");
    EXPECT_FALSE(std::ifstream(f.dir + "/limited.vlx").good());
}

} // namespace
