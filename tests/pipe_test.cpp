/*
 * pipe_test.cpp - "-" for standard input and output, through the built tool
 * in real pipes: byte-exact round trips for every size and thread setting,
 * exact block counts from a stream, standard output carrying nothing but the
 * data, and a closed pipe, a full device or a closed standard output failing
 * the run.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

/* Text with a stretch of noise in the middle, so that -s cuts it. */
Bytes mixed(size_t n)
{
    Bytes data = sample_text(n);
    const Bytes noise = random_bytes(n / 5, 77);
    std::copy(noise.begin(), noise.end(), data.begin() + long(n / 2));
    return data;
}

/* The quillfen command of a pipeline step: its standard error to err.N and
 * its exit code to rc.N, whatever stands after it in the pipeline. */
std::string step(int n, const std::string &args)
{
    return "{ \"$QUILLFEN\" " + args + " 2>err." + std::to_string(n) + "; echo $? >rc." + std::to_string(n) + "; }";
}

std::string text(const std::string &path)
{
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void expect_exact_count(const Bytes &archive, const std::string &what)
{
    const Archive a = parse_archive(archive);
    EXPECT_EQ(a.block_count, int32_t(a.entries.size())) << what;
}

/* The inputs of the round trips: every size that matters, with and without
 * -s, and the default switches (a block larger than the input). */
struct PipeCase {
    std::string what;
    Bytes data;
    std::string switches;
};

std::vector<PipeCase> pipe_cases()
{
    return {
        {"empty", {}, "-b1"},
        {"1 byte", {'x'}, "-b1"},
        {"3 blocks", sample_text(2 * 1048576 + 12345), "-b1"},
        {"3 blocks, segmented", mixed(2 * 1048576 + 12345), "-b1 -s"},
        {"default switches", sample_text(1048576 + 777), ""},
    };
}

/* Runs the pipeline steps (numbered from 1) in dir; each must exit with 0. */
void run_steps(const std::string &dir, const std::vector<std::string> &steps)
{
    std::string script;
    for (const std::string &s : steps) script += s + "; ";
    const RunResult r = run_shell(script + "true", dir);
    ASSERT_EQ(r.code, 0) << r.err;
    for (size_t n = 1; n <= steps.size(); ++n) {
        const std::string suffix = "." + std::to_string(n);
        EXPECT_EQ(text(dir + "/rc" + suffix), "0\n") << steps[n - 1] << ": " << text(dir + "/err" + suffix);
    }
}

/* body(case, a directory holding the case's data as "in", switches) for
 * every case, with one worker and with many. */
void for_each_case(const std::function<void(const PipeCase &, const std::string &, const std::string &)> &body)
{
    for (const PipeCase &c : pipe_cases())
        for (const char *threads : {"-t", ""}) {
            SCOPED_TRACE(c.what + " " + threads);
            const std::string dir = temp_dir();
            write_file(dir + "/in", c.data);
            body(c, dir, c.switches + " " + threads);
        }
}

} // namespace

TEST(Pipes, CompressFromAndToPipesAndRestoreFromOne)
{
    for_each_case([](const PipeCase &c, const std::string &dir, const std::string &sw) {
        run_steps(dir, {
                           "cat in | " + step(1, "e - a.vlx " + sw),                /* stream in, file out */
                           "cat in | " + step(2, "e - - " + sw) + " | cat > b.vlx", /* stream in and out */
                           step(3, "e in - " + sw) + " | cat > c.vlx",              /* file in, stream out */
                           "cat a.vlx | " + step(4, "d - r1 " + sw),
                           "cat b.vlx | " + step(5, "d - r2 " + sw),
                           "cat c.vlx | " + step(6, "d - r3 " + sw),
                       });
        for (const char *archive : {"/a.vlx", "/b.vlx", "/c.vlx"}) expect_exact_count(read_file(dir + archive), archive);
        for (const char *out : {"/r1", "/r2", "/r3"}) EXPECT_TRUE(read_file(dir + out) == c.data) << out;
    });
}

TEST(Pipes, RestoreToAPipe)
{
    for_each_case([](const PipeCase &c, const std::string &dir, const std::string &sw) {
        run_steps(dir, {
                           step(1, "e in a.vlx " + sw),
                           step(2, "d a.vlx - " + sw) + " | cat > r1",
                           "cat a.vlx | " + step(3, "d - - " + sw) + " | cat > r2",
                       });
        for (const char *out : {"/r1", "/r2"}) EXPECT_TRUE(read_file(dir + out) == c.data) << out;
    });
    /* Standard output carries nothing but the data. */
    const std::string dir = temp_dir();
    const Bytes data = sample_text(3 * 1048576);
    write_file(dir + "/in", data);
    ASSERT_EQ(run_tool({"e", "in", "in.vlx", "-b1"}, dir).code, 0);
    const RunResult restore = run_tool({"d", "in.vlx", "-"}, dir);
    EXPECT_EQ(restore.code, 0);
    EXPECT_TRUE(Bytes(restore.out.begin(), restore.out.end()) == data);
    EXPECT_EQ(restore.err.rfind(kBanner, 0), 0u) << restore.err;
    EXPECT_NE(restore.err.find("in.vlx decompressed "), std::string::npos);
}

TEST(Pipes, StandardOutputCarriesOnlyTheData)
{
    const std::string dir = temp_dir();
    const Bytes data = sample_text(3 * 1048576);
    write_file(dir + "/in", data);

    /* Named "-" or by its file: the lines move away from it. */
    for (const char *name : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(name);
        const RunResult r = run_tool({"e", "in", name, "-b1"}, dir);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.rfind(kBanner, 0), 0u);
        EXPECT_NE(r.err.find("in compressed 3145728 into "), std::string::npos) << r.err;
        write_file(dir + "/out.vlx", Bytes(r.out.begin(), r.out.end()));
        expect_exact_count(read_file(dir + "/out.vlx"), name);
        ASSERT_EQ(run_tool({"d", "out.vlx", "restored"}, dir).code, 0);
        EXPECT_TRUE(read_file(dir + "/restored") == data);
    }

    /* A stream's size is known only at its end: progress in MB, then the
     * total.  (One worker: the progress line is the first worker's.) */
    RunOptions options;
    options.cwd = dir;
    options.stdin_file = dir + "/in";
    const RunResult stream = run_tool({"e", "-", "s.vlx", "-b1", "-t"}, options);
    EXPECT_EQ(stream.code, 0);
    EXPECT_NE(stream.out.find("\rCompressing -("), std::string::npos) << stream.out;
    EXPECT_NE(stream.out.find(" MB)"), std::string::npos) << stream.out;
    EXPECT_NE(stream.out.find("\r- compressed 3145728 into "), std::string::npos) << stream.out;
}

TEST(Pipes, DotSlashDashIsAFile)
{
    const std::string dir = temp_dir();
    const Bytes data = sample_text(100000);
    write_file(dir + "/in", data);
    const RunResult e = run_tool({"e", "in", "./-"}, dir);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.out.rfind(kBanner, 0), 0u);
    ASSERT_TRUE(fs::exists(dir + "/-"));
    const RunResult d = run_tool({"d", "./-", "out"}, dir);
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_TRUE(read_file(dir + "/out") == data);
}

TEST(Pipes, BrokenFullOrClosedOutputFailsTheRun)
{
    const std::string dir = temp_dir();
    write_file(dir + "/in", sample_text(2 * 1048576));
    ASSERT_EQ(run_tool({"e", "in", "in.vlx", "-b1"}, dir).code, 0);
    enum Sink { CLOSED_PIPE, FULL_DEVICE, CLOSED_STDOUT };
    for (const Sink sink : {CLOSED_PIPE, FULL_DEVICE, CLOSED_STDOUT})
        for (const char *mode : {"e", "d"}) {
            SCOPED_TRACE(std::string(mode) + " sink " + std::to_string(sink));
            RunOptions options;
            options.cwd = dir;
            int fds[2] = {-1, -1};
            if (sink == CLOSED_PIPE) {
                ASSERT_EQ(pipe(fds), 0);
                close(fds[0]);
                options.stdout_fd = fds[1];
            } else if (sink == FULL_DEVICE) {
                options.stdout_fd = fds[1] = open("/dev/full", O_WRONLY);
            } else {
                options.close_stdout = true;
            }
            const RunResult r = run_tool({mode, mode[0] == 'e' ? "in" : "in.vlx", "-", "-b1"}, options);
            if (fds[1] >= 0) close(fds[1]);
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("IO error on file: -!\n"), std::string::npos) << r.err;
        }
}
