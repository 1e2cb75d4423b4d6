/*
 * test_support.cpp - helpers for the test programs.
 */
#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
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
    static int counter = 0;
    const std::string dir = root().path + "/d" + std::to_string(counter++);
    fs::create_directories(dir);
    return dir;
}

RunResult run_tool(const std::vector<std::string> &args, const std::string &cwd)
{
    const std::string out = temp_dir();
    const std::string outFile = out + "/stdout", errFile = out + "/stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        if (!freopen(outFile.c_str(), "wb", stdout) || !freopen(errFile.c_str(), "wb", stderr)) _exit(127);
        /* The tool ends on a fatal error without freeing its workers'
         * buffers, by design; only the codec's own leaks matter, and the
         * in-process tests catch those. */
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char *> argv;
        static std::string bin = QUILLFEN_BIN;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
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

Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto &b : out) b = uint8_t(gen());
    return out;
}

} // namespace testing_support
