/*
 * test_support.cpp - helpers for the test programs.
 */
#include "test_support.h"

#include "libvlx/block.h"
#include "libvlx/vlx_archive.h"
#include "vlx/archive.h"
#include "vlx/restore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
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

// A path that cannot be opened gives an empty string, not an error. finish_tool relies on this for
// streams that were not captured and for a run without a peak figure.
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
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string rather than a literal.
        std::string tmpl = (fs::temp_directory_path() / "vlxtest.XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempRoot()
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor that
        // runs at process exit.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The directory is made on first use. Initialisation of a local static is thread-safe, so
// concurrent first callers share one root, and its destructor removes the whole tree at normal
// exit.
TempRoot &root()
{
    static TempRoot r;
    return r;
}

} // namespace

// The atomic counter gives each caller its own number (d0, d1, ...), so tests and parallel_for
// bodies may call this at the same time.
std::string temp_dir()
{
    static std::atomic<int> counter{0};
    const std::string dir = root().path + "/d" + std::to_string(counter++);
    fs::create_directories(dir);
    return dir;
}

namespace {

// Starts bin without waiting for it. Output goes to files in a fresh directory rather than to
// pipes, so a child that prints a lot cannot block while nobody reads. The caller passes the Child
// to finish_tool, which reaps the process, collects the files and removes the directory.
Child spawn(const std::string &bin, const std::vector<std::string> &args, const RunOptions &options)
{
    /* posix_spawn rather than fork: tests run the tool from several threads. */
    Child child;
    child.dir = temp_dir();
    const std::string outFile = child.dir + "/stdout", errFile = child.dir + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added. The directory change comes first, so a
    // relative stdin_file is looked up in options.cwd.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    if (!options.stdin_file.empty())
        posix_spawn_file_actions_addopen(&actions, 0, options.stdin_file.c_str(), O_RDONLY, 0);
    else if (options.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
    // With a closed or redirected standard output no stdout file is created, and RunResult::out
    // ends up empty.
    if (options.close_stdout) posix_spawn_file_actions_addclose(&actions, 1);
    else if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> copy = args;
    std::string path = bin;
    // A measured run becomes "PEAK_RSS_BIN <dir>/peak <bin> <args...>": the wrapper is started in
    // the tool's place, and finish_tool reads the figure from the peak file.
    if (options.measure) {
        copy.insert(copy.begin(), {child.dir + "/peak", bin});
        path = PEAK_RSS_BIN;
    }
    // The pointers refer into path and copy, so both must have their final contents by now; a
    // later insert could move the strings and leave argv dangling.
    std::vector<char *> argv = {path.data()};
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    /* The tool ends on a fatal error without freeing its workers' buffers,
     * by design; only the codec's own leaks matter, and the in-process tests
     * catch those. */
    std::vector<std::string> env = options.env;
    // Tells whether env already sets the variable that e names. The comparison includes the '=':
    // for an entry "PATH=/a" it covers 5 characters, so "PATH=/usr/bin" matches and "PATHS=x" does
    // not.
    const auto replaced = [&env](const char *e) {
        for (const std::string &x : env)
            if (strncmp(e, x.c_str(), x.find('=') + 1) == 0) return true;
        return false;
    };
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    // run_shell scripts find the binary through this variable.
    env.emplace_back(std::string("QUILLFEN=") + QUILLFEN_BIN);
    /* Tests run side by side on few cores: a worker waiting at a barrier
     * sleeps instead of spinning on a core another run needs.  A run's
     * results do not depend on it; a test may still ask for another policy. */
    if (!replaced("OMP_WAIT_POLICY=")) env.emplace_back("OMP_WAIT_POLICY=PASSIVE");
    // Inherited variables come last and are skipped when env already has the name. This also lets
    // the settings added above win over the runner's own.
    for (char **e = environ; *e; ++e)
        if (!replaced(*e)) env.emplace_back(*e);
    // Taken only once env has stopped growing, since emplace_back may reallocate and move the
    // strings.
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    /* A test runner started in the background or under nohup ignores
     * SIGINT or SIGHUP, and the tool keeps an ignored signal ignored: every
     * run starts with their default actions, as from a terminal, so that
     * the tests that signal a run see it end. */
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // A failed start is recorded as pid -1; finish_tool then skips the wait and leaves the exit
    // code at -1.
    if (posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    child.pid = pid;
    return child;
}

} // namespace

Child start_tool(const std::vector<std::string> &args, const RunOptions &options)
{
    return spawn(QUILLFEN_BIN, args, options);
}

// Waits first and reads the files afterwards, because they are complete only once the process has
// ended. The directory goes with the call, so a Child can be finished for its results only once.
RunResult finish_tool(Child &child)
{
    RunResult r;
    if (child.pid > 0) {
        int status = 0;
        waitpid(child.pid, &status, 0);
        // A run ended by SIGINT (2) gives 130, the number a shell would report.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.peak_kb = atol(slurp(child.dir + "/peak").c_str());
    r.out = slurp(child.dir + "/stdout");
    r.err = slurp(child.dir + "/stderr");
    std::error_code ec;
    fs::remove_all(child.dir, ec);
    // Clearing the pid keeps a second call from waiting on a process that was already reaped.
    child.pid = -1;
    return r;
}

RunResult run_tool(const std::vector<std::string> &args, const RunOptions &options)
{
    Child child = start_tool(args, options);
    return finish_tool(child);
}

RunResult run_tool(const std::vector<std::string> &args, const std::string &cwd, const std::vector<std::string> &env)
{
    RunOptions options;
    options.cwd = cwd;
    options.env = env;
    return run_tool(args, options);
}

RunResult run_shell(const std::string &script, const std::string &cwd)
{
    RunOptions options;
    options.cwd = cwd;
    Child child = spawn("/bin/sh", {"-c", script}, options);
    return finish_tool(child);
}

// Workers draw indices from a shared counter, so each index runs once, in no fixed order, and slow
// bodies do not hold up the rest. The body must be safe to run concurrently and must not throw, as
// an exception leaving a thread ends the program.
void parallel_for(size_t count, const std::function<void(size_t)> &body)
{
    std::atomic<size_t> next{0};
    // hardware_concurrency may return 0 when unknown: 0 or 1 gives 2 workers, 6 gives 6, and 64
    // gives 8.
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
    /* Committed and generated (scripts/gen_test_data.py): the same bytes on
     * every machine and after every edit of the code, so a detector's
     * decision on it is a fixed expectation. */
    static const Bytes text = read_file((fs::path(VLX_TEST_DATA) / "text.txt").string());
    // The failure is reported, yet n bytes are still returned: with an empty text the loop below
    // would never end.
    if (text.empty()) {
        ADD_FAILURE() << "tests/data/text.txt is missing";
        return Bytes(n, ' ');
    }
    // Whole copies are appended, then a cut one: for 3 MiB from a 1.25 MiB text the pieces are
    // 1.25, 1.25 and 0.5 MiB.
    Bytes out;
    out.reserve(n);
    while (out.size() < n) out.insert(out.end(), text.begin(), text.begin() + long(std::min(text.size(), n - out.size())));
    return out;
}

// Both accessors read the header inside block on every call, so they follow any edit a test makes
// there. The block must hold at least a full header.
int32_t ArchiveEntry::data_size() const { return vlx::load_header(block.data()).data_size; }
uint32_t ArchiveEntry::mode() const { return vlx::load_header(block.data()).mode; }

// Walks the entries by the block size in each header. The declared block count is returned as
// found and is not compared with the number of entries.
Archive parse_archive(const Bytes &a)
{
    Archive out;
    // The size is tested first, so the signature comparison cannot run past a short buffer.
    if (a.size() < ARCHIVE_HEADER_SIZE || !std::equal(a.begin(), a.begin() + 4, ARCHIVE_SIGNATURE)) {
        ADD_FAILURE() << "no archive header";
        return out;
    }
    out.block_count = loadBlockCount(a.data());
    size_t p = ARCHIVE_HEADER_SIZE;
    // Requires room for a descriptor and a block header, which makes both loads below stay in
    // bounds and keeps the subtraction in the size check from wrapping.
    while (p + ARCHIVE_DESCRIPTOR_SIZE + BLOCK_HEADER_SIZE <= a.size()) {
        ::ArchiveEntry d;
        loadBlockDescriptor(&a[p], &d);
        const uint8_t *block = &a[p + ARCHIVE_DESCRIPTOR_SIZE];
        const int64_t size = vlx::load_header(block).block_size;
        // A size below the header's would leave the walk out of step, and a larger one than the
        // remainder would overrun the copy. Breaking leaves p at the bad entry, so the check after
        // the loop fails the test.
        if (size < BLOCK_HEADER_SIZE || size_t(size) > a.size() - p - ARCHIVE_DESCRIPTOR_SIZE) break;
        ArchiveEntry e;
        e.offset = d.offset;
        e.record_size = int8_t(d.recordSize);
        e.direction = int8_t(d.direction);
        e.block.assign(block, block + size);
        p += ARCHIVE_DESCRIPTOR_SIZE + size_t(size);
        out.entries.push_back(std::move(e));
    }
    EXPECT_EQ(p, a.size()) << "entries must end exactly at the end of the file";
    return out;
}

// Inverse of parse_archive. The block count is written as stored in a, not derived from the
// entries, so code that adds or removes entries must also set it if the two are to agree.
Bytes serialise_archive(const Archive &a)
{
    Bytes out(ARCHIVE_HEADER_SIZE);
    storeArchiveHeader(out.data(), a.block_count);
    for (const ArchiveEntry &e : a.entries) {
        uint8_t d[ARCHIVE_DESCRIPTOR_SIZE];
        storeBlockDescriptor(d, e.offset, e.record_size, e.direction);
        out.insert(out.end(), d, d + ARCHIVE_DESCRIPTOR_SIZE);
        out.insert(out.end(), e.block.begin(), e.block.end());
    }
    return out;
}

Bytes sealed_block(const Bytes &payload, int32_t data_size, uint32_t mode, int32_t primary_index)
{
    Bytes b(BLOCK_HEADER_SIZE + payload.size());
    // The payload is placed before write_header runs, since that call gets only the finished
    // buffer to compute the payload's checksum from.
    std::copy(payload.begin(), payload.end(), b.begin() + BLOCK_HEADER_SIZE);
    vlx::write_header(b.data(), int32_t(b.size()), data_size, mode, primary_index);
    return b;
}

// Mode 0 marks a stored block, so the data size equals the payload size: 100 bytes of data make a
// block of 124.
Bytes stored_block(const Bytes &data) { return sealed_block(data, int32_t(data.size()), 0, 0); }

Bytes header_bytes(const BlockHeader &h)
{
    Bytes b(BLOCK_HEADER_SIZE);
    vlx::store_header(b.data(), h);
    // Sealing works on the stored bytes, so it has to follow store_header; changing a field
    // afterwards would invalidate the checksum.
    vlx::seal_header(b.data());
    return b;
}

// A linear scan under the lock. Sizes are compared before the bytes, which keeps std::equal within
// the caller's block. The returned shared_ptr stays valid after the lock is released and while
// decoded_ grows.
std::shared_ptr<const Bytes> DecodeMemo::find(int32_t record_size, int32_t direction, const uint8_t *block,
                                              size_t size) const
{
    std::lock_guard<std::mutex> hold(lock_);
    for (const Decoded &d : decoded_)
        if (d.record_size == record_size && d.direction == direction && d.block.size() == size &&
            std::equal(d.block.begin(), d.block.end(), block))
            return d.data;
    return nullptr;
}

// No check for duplicates: two threads that both miss the same entry both add it, and find then
// returns the first. The block is copied, so the caller's buffer may be reused.
void DecodeMemo::add(int32_t record_size, int32_t direction, const uint8_t *block, size_t size,
                     std::shared_ptr<const Bytes> data)
{
    std::lock_guard<std::mutex> hold(lock_);
    decoded_.push_back(Decoded{record_size, direction, Bytes(block, block + size), std::move(data)});
}

namespace {

// The format takes the file name as its one argument, and a message longer than 511 characters is
// cut. The data stays empty.
Restored failed(const ToolFailure &failure, const std::string &name)
{
    char message[512];
    snprintf(message, sizeof message, failure.format, name.c_str());
    Restored r;
    r.code = failure.exitCode;
    r.message = message;
    return r;
}

} // namespace

// An exit code of 0 in failure means "nothing wrong so far": it guards the entry loop and the
// coverage check, so the first failure is the one reported. Loop errors break rather than return,
// so that the buffer and the FILE are released in one place.
Restored restore_in_memory(const uint8_t *bytes, size_t size, const std::string &name, DecodeMemo *memo)
{
    /* Mode "r" never writes to the buffer; an empty archive still needs one. */
    uint8_t none = 0;
    FILE *const archive = fmemopen(size ? const_cast<uint8_t *>(bytes) : &none, size, "rb");
    if (!archive) {
        ADD_FAILURE() << "fmemopen failed";
        return Restored{-1, "", {}};
    }
    /* Without -T the tool lets the codec use threads; the memory figure that
     * may refuse a large block is the tool's, not the reader's, and no
     * archive of these tests comes near it. */
    const int32_t features = FEATURE_MULTITHREADING;
    ToolFailure failure;
    int32_t block_count = 0;
    const ArchiveStatus header = readArchiveHeader(archive, &block_count);
    if (header != ARCHIVE_OK) failure = headerFailure(header);

    ArchiveRanges ranges;
    std::vector<std::pair<int64_t, std::shared_ptr<const Bytes>>> pieces;
    // One buffer serves all entries; readEntryBlock replaces it only when an entry needs more
    // room, and it is freed once after the loop.
    EntryBuffer buffer;
    while (failure.exitCode == 0 && !archiveExhausted(archive, int64_t(size))) {
        ::ArchiveEntry entry;
        const ArchiveStatus status = readArchiveEntry(archive, &entry, &buffer);
        if (status != ARCHIVE_OK) {
            failure = entryFailure(status);
            break;
        }
        const size_t block_size = size_t(entry.blockSize);
        // On a hit the decoding is skipped, but the entry has still been read and checked and
        // still counts towards the coverage.
        std::shared_ptr<const Bytes> data =
            memo ? memo->find(entry.recordSize, entry.direction, buffer.data, block_size) : nullptr;
        if (!data) {
            /* Decoding works in place: the block's bytes go first. */
            const Bytes block = memo ? Bytes(buffer.data, buffer.data + block_size) : Bytes();
            const int32_t result = decodeArchiveEntry(buffer.data, entry, features);
            if (result != CODEC_OK) {
                failure = codecFailureOf(result, true);
                break;
            }
            // The decoded bytes are copied out because the next entry overwrites the buffer. Its
            // capacity is at least the larger of block and data size, so dataSize bytes are within
            // it.
            data = std::make_shared<const Bytes>(buffer.data, buffer.data + entry.dataSize);
            // Only successful decodes are remembered; a damaged block is decoded again each time
            // it turns up.
            if (memo) memo->add(entry.recordSize, entry.direction, block.data(), block.size(), data);
        }
        ranges.emplace_back(entry.offset, entry.dataSize);
        pieces.emplace_back(entry.offset, std::move(data));
    }
    free(buffer.data);
    fclose(archive);
    // Coverage is judged only after every entry was read. Ranges (0,100) and (100,50) pass in
    // either order, while (0,100) and (120,50) leave a gap and fail.
    if (failure.exitCode == 0) {
        const ArchiveStatus covered = checkArchiveCoverage(ranges, block_count);
        if (covered != ARCHIVE_OK) failure = coverageFailure(covered);
    }
    // Entries decoded before a failure are dropped, so a failed restore carries a code and a
    // message but no data.
    if (failure.exitCode != 0) return failed(failure, name);

    /* The ranges tile the file from 0: each piece lands where the tool
     * would write it. */
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    Restored r;
    for (const auto &piece : pieces) r.data.insert(r.data.end(), piece.second->begin(), piece.second->end());
    return r;
}

// The standard fixes the output of mt19937 for a given seed, so the bytes are the same on every
// platform. Taking the low byte directly avoids the distributions, whose results may differ
// between libraries.
Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto &b : out) b = uint8_t(gen());
    return out;
}

std::string sha256_hex(const Bytes &data)
{
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Valid for n from 1 to 31; 0 would shift by the full 32 bits, which is undefined.
    const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };

    /* The message, a 1 bit, zeros, and the length in bits: whole 64-byte chunks. */
    Bytes m = data;
    // A 3-byte message gets 0x80, 52 zeros and 8 length bytes, 64 in all. One of 56 bytes has no
    // room left for the length in its first chunk and grows to 128.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    // The length is that of data, not of the padded m, and goes in most significant byte first: 3
    // bytes are 24 bits, so the last byte is 0x18.
    for (int i = 7; i >= 0; --i) m.push_back(uint8_t(uint64_t(data.size()) * 8 >> (8 * i)));

    for (size_t chunk = 0; chunk < m.size(); chunk += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = vlx::load_be_u32(&m[chunk + 4 * i]);
        // Extends the chunk's 16 words to one per round. These sums, like those in the rounds,
        // rely on unsigned arithmetic wrapping modulo 2^32.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t v[8];
        std::copy(h, h + 8, v);
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
            const uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            // Moves every working word up one place, from the top down because the ranges overlap.
            // t1, s0 and maj must be computed before this; afterwards v[4] holds the old v[3], to
            // which t1 is added, and v[0] is replaced.
            std::copy_backward(v, v + 7, v + 8);
            v[4] += t1;
            v[0] = t1 + s0 + maj;
        }
        for (int i = 0; i < 8; ++i) h[i] += v[i];
    }
    // Each snprintf writes 8 digits and a terminator, which the next one overwrites; the 65th byte
    // takes the last terminator.
    char hex[65];
    for (int i = 0; i < 8; ++i) snprintf(hex + 8 * i, 9, "%08x", h[i]);
    return std::string(hex, 64);
}


namespace {

// A read position over borrowed bytes; at never exceeds size, so size - at cannot wrap.
struct MemorySource {
    const uint8_t *bytes;
    size_t size, at;
};

// Hands out at most what is left: with 10 bytes remaining, a request for 64 returns 10 and the
// next returns 0, the end of the input.
int64_t readMemory(void *opaque, void *out, size_t n)
{
    MemorySource *m = static_cast<MemorySource *>(opaque);
    const size_t take = std::min(n, m->size - m->at);
    memcpy(out, m->bytes + m->at, take);
    m->at += take;
    return int64_t(take);
}

} // namespace

// result carries three meanings: a positive count of bytes read, 0 at the end, and a negative
// error code. The read loop stops on either of the last two, and the check after it tells them
// apart.
Restored restore_with_reader(const uint8_t *bytes, size_t size, const std::string &name)
{
    MemorySource source{bytes, size, 0};
    vlx_settings s;
    vlx_settings_init(&s);
    s.threads = 2;
    vlx_reader *reader = nullptr;
    int64_t result = vlx_reader_open(&reader, &s, readMemory, &source);
    Restored r;
    if (result == CODEC_OK) {
        uint8_t buffer[65536];
        while ((result = vlx_reader_read(reader, buffer, sizeof buffer)) > 0)
            r.data.insert(r.data.end(), buffer, buffer + result);
        vlx_reader_free(reader);
    }
    if (result < 0) {
        // The message may be null for a code, hence the fallback format.
        const char *format = vlx_result_message(int32_t(result));
        char message[512];
        snprintf(message, sizeof message, format ? format : "(no message)", name.c_str());
        r.code = vlx_result_exit_code(int32_t(result));
        r.message = message;
        // Blocks delivered before the error are discarded, so a failure has the same shape here as
        // from restore_in_memory.
        r.data.clear();
    }
    return r;
}

} // namespace testing_support
