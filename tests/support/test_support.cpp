/*
 * test_support.cpp - helpers for the test programs.
 */
#include "test_support.h"

#include "libvlx/block.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace testing_support {

const char *const kBanner = "Quillfen, Text decompressor-finder-dumper, rev. 02.\n\n"
                            "This is vlx, Block Sorting Compressor. Version 2.3.0. 9 August 2010.\n\n";

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempRoot {
    std::string path;
    TempRoot()
    {
        std::string tmpl = (fs::temp_directory_path() / "vlxtest.XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempRoot()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TempRoot &root()
{
    static TempRoot r;
    return r;
}

} // namespace

std::string temp_dir()
{
    static std::atomic<int> counter{0};
    const std::string dir = root().path + "/d" + std::to_string(counter++);
    fs::create_directories(dir);
    return dir;
}

namespace {

Child spawn(const std::string &bin, const std::vector<std::string> &args, const RunOptions &options)
{
    /* posix_spawn rather than fork: tests run the tool from several threads. */
    Child child;
    child.dir = temp_dir();
    const std::string outFile = child.dir + "/stdout", errFile = child.dir + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    if (!options.stdin_file.empty())
        posix_spawn_file_actions_addopen(&actions, 0, options.stdin_file.c_str(), O_RDONLY, 0);
    else if (options.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
    if (options.close_stdout) posix_spawn_file_actions_addclose(&actions, 1);
    else if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> copy = args;
    std::string path = bin;
    if (options.measure) {
        copy.insert(copy.begin(), {child.dir + "/peak", bin});
        path = PEAK_RSS_BIN;
    }
    std::vector<char *> argv = {path.data()};
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    /* The tool ends on a fatal error without freeing its workers' buffers,
     * by design; only the codec's own leaks matter, and the in-process tests
     * catch those. */
    std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0", std::string("QUILLFEN=") + QUILLFEN_BIN};
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    child.pid = pid;
    return child;
}

} // namespace

Child start_tool(const std::vector<std::string> &args, const RunOptions &options)
{
    return spawn(QUILLFEN_BIN, args, options);
}

RunResult finish_tool(Child &child)
{
    RunResult r;
    if (child.pid > 0) {
        int status = 0;
        waitpid(child.pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.peak_kb = atol(slurp(child.dir + "/peak").c_str());
    r.out = slurp(child.dir + "/stdout");
    r.err = slurp(child.dir + "/stderr");
    std::error_code ec;
    fs::remove_all(child.dir, ec);
    child.pid = -1;
    return r;
}

RunResult run_tool(const std::vector<std::string> &args, const RunOptions &options)
{
    Child child = start_tool(args, options);
    return finish_tool(child);
}

RunResult run_tool(const std::vector<std::string> &args, const std::string &cwd)
{
    RunOptions options;
    options.cwd = cwd;
    return run_tool(args, options);
}

RunResult run_shell(const std::string &script, const std::string &cwd)
{
    RunOptions options;
    options.cwd = cwd;
    Child child = spawn("/bin/sh", {"-c", script}, options);
    return finish_tool(child);
}

void parallel_for(size_t count, const std::function<void(size_t)> &body)
{
    std::atomic<size_t> next{0};
    const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> team;
    for (unsigned w = 0; w < workers; ++w)
        team.emplace_back([&] {
            for (size_t i; (i = next++) < count;) body(i);
        });
    for (auto &t : team) t.join();
}

Bytes read_file(const std::string &path)
{
    const std::string s = slurp(path);
    return Bytes(s.begin(), s.end());
}

void write_file(const std::string &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

Bytes sample_text(size_t n)
{
    static Bytes corpus = [] {
        Bytes all;
        const fs::path top = fs::path(VLX_TEST_DATA).parent_path().parent_path();
        std::vector<fs::path> files;
        for (const char *dir : {"libvlx", "vlx", "lzp", "bwt", "st", "qlfc", "filters", "tests"})
            for (const auto &e : fs::recursive_directory_iterator(top / dir))
                if (e.is_regular_file() && (e.path().extension() == ".cpp" || e.path().extension() == ".h"))
                    files.push_back(e.path());
        std::sort(files.begin(), files.end());
        /* English prose that every Debian system carries, ahead of the code. */
        std::vector<fs::path> prose;
        if (fs::is_directory("/usr/share/common-licenses"))
            for (const auto &e : fs::directory_iterator("/usr/share/common-licenses"))
                if (e.is_regular_file()) prose.push_back(e.path());
        std::sort(prose.begin(), prose.end());
        files.insert(files.begin(), prose.begin(), prose.end());
        for (const auto &f : files) {
            const std::string s = slurp(f.string());
            all.insert(all.end(), s.begin(), s.end());
        }
        return all;
    }();
    Bytes out;
    out.reserve(n);
    while (out.size() < n) out.insert(out.end(), corpus.begin(), corpus.begin() + long(std::min(corpus.size(), n - out.size())));
    return out;
}

int32_t ArchiveEntry::data_size() const { return vlx::load_i32(&block[4]); }
uint32_t ArchiveEntry::mode() const { return vlx::load_u32(&block[8]); }

Archive parse_archive(const Bytes &a)
{
    Archive out;
    if (a.size() < 8 || !std::equal(a.begin(), a.begin() + 4, "vlx#")) {
        ADD_FAILURE() << "no archive header";
        return out;
    }
    out.block_count = vlx::load_i32(&a[4]);
    size_t p = 8;
    while (p + 34 <= a.size()) {
        ArchiveEntry e;
        e.offset = int64_t(uint64_t(vlx::load_u32(&a[p])) | uint64_t(vlx::load_u32(&a[p + 4])) << 32);
        e.record_size = int8_t(a[p + 8]);
        e.direction = int8_t(a[p + 9]);
        const size_t size = vlx::load_u32(&a[p + 10]);
        if (size < 24 || size > a.size() - p - 10) break;
        e.block.assign(a.begin() + long(p) + 10, a.begin() + long(p + 10 + size));
        p += 10 + size;
        out.entries.push_back(std::move(e));
    }
    EXPECT_EQ(p, a.size()) << "entries must end exactly at the end of the file";
    return out;
}

Bytes serialise_archive(const Archive &a)
{
    Bytes out = {'v', 'l', 'x', '#', 0, 0, 0, 0};
    vlx::store_u32(&out[4], uint32_t(a.block_count));
    for (const ArchiveEntry &e : a.entries) {
        uint8_t d[10];
        vlx::store_u32(d, uint32_t(uint64_t(e.offset)));
        vlx::store_u32(d + 4, uint32_t(uint64_t(e.offset) >> 32));
        d[8] = uint8_t(e.record_size);
        d[9] = uint8_t(e.direction);
        out.insert(out.end(), d, d + 10);
        out.insert(out.end(), e.block.begin(), e.block.end());
    }
    return out;
}

Bytes stored_block(const Bytes &data)
{
    Bytes b(24 + data.size());
    std::copy(data.begin(), data.end(), b.begin() + 24);
    vlx::write_header(b.data(), int32_t(b.size()), int32_t(data.size()), 0, 0);
    return b;
}

Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto &b : out) b = uint8_t(gen());
    return out;
}

} // namespace testing_support
