/*
 * test_support.h - what the test programs share: running the built tool,
 * temporary directories, files, and sample data (real text and noise).
 */
#ifndef VLX_TEST_SUPPORT_H
#define VLX_TEST_SUPPORT_H

#include "libvlx/vlx.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

struct RunResult {
    int code = -1;          /* exit code, or 128 + the signal that ended it */
    std::string out, err;
    long peak_kb = 0;       /* peak resident memory, with RunOptions::measure */
};

/* Runs the quillfen binary with args in cwd (empty: the current directory);
 * env entries ("NAME=value") replace or join the inherited environment. */
RunResult run_tool(const std::vector<std::string> &args, const std::string &cwd = "",
                   const std::vector<std::string> &env = {});

/* How a run's standard streams and environment are set up. */
struct RunOptions {
    std::string cwd;
    std::string stdin_file;        /* standard input from this file */
    int stdin_fd = -1;             /* or from this descriptor */
    int stdout_fd = -1;            /* standard output to this descriptor (not captured) */
    bool close_stdout = false;     /* or closed */
    std::vector<std::string> env;  /* NAME=value, replacing or joining the inherited environment */
    bool measure = false;          /* take the run's peak memory (through peak_rss) */
};

/* A run in progress. */
struct Child {
    int pid = -1;
    std::string dir; /* holds its captured output */
};

Child start_tool(const std::vector<std::string> &args, const RunOptions &options);
RunResult finish_tool(Child &child);
RunResult run_tool(const std::vector<std::string> &args, const RunOptions &options);

/* Runs a /bin/sh script in cwd with $QUILLFEN naming the built binary. */
RunResult run_shell(const std::string &script, const std::string &cwd);

/* Runs body(0) .. body(count - 1) on a few threads. */
void parallel_for(size_t count, const std::function<void(size_t)> &body);

/* A fresh empty directory, removed when the process ends. */
std::string temp_dir();

Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &data);

/* Text: the fixed English-like prose of tests/data/text.txt (1.25 MiB),
 * repeated up to n bytes. */
Bytes sample_text(size_t n);
/* Deterministic noise. */
Bytes random_bytes(size_t n, uint32_t seed);

/* SHA-256 of data as 64 lower-case hex digits, as sha256sum prints it. */
std::string sha256_hex(const Bytes &data);

/* One archive entry: descriptor fields and the whole block (header included). */
struct ArchiveEntry {
    int64_t offset = 0;
    int8_t record_size = 1, direction = 1;
    Bytes block;
    int32_t data_size() const;
    uint32_t mode() const;
};

struct Archive {
    int32_t block_count = 0;
    std::vector<ArchiveEntry> entries;
};

/* Splits an archive into its entries; a layout fault fails the test. */
Archive parse_archive(const Bytes &archive);
Bytes serialise_archive(const Archive &archive);
/* A block of any payload and header fields whose two checksums hold:
 * block_size is 24 + the payload's size. */
Bytes sealed_block(const Bytes &payload, int32_t data_size, uint32_t mode, int32_t primary_index);
/* A stored block of data: header with both checksums, then the bytes. */
Bytes stored_block(const Bytes &data);
/* The 24 bytes of a header with these fields, payload_crc as given and the
 * header checksum computed (h.header_crc is ignored). */
Bytes header_bytes(const BlockHeader &h);

/* What a restore of an archive came to: the tool's exit code and the
 * message it prints on standard error (both empty of a failure on success),
 * and the restored bytes. */
struct Restored {
    int code = 0;
    std::string message;
    Bytes data;
};

/* Entries decoded by earlier restores, looked up by their descriptor's
 * filter bytes and their block's exact bytes: the codec's result is a
 * function of those alone, so a sweep of cuts or flips of one archive
 * decodes each undamaged entry once.  Safe to share between threads. */
class DecodeMemo {
public:
    struct Decoded {
        int32_t record_size, direction;
        Bytes block;
        std::shared_ptr<const Bytes> data;
    };
    /* The data decoded for this entry before, or null. */
    std::shared_ptr<const Bytes> find(int32_t record_size, int32_t direction, const uint8_t *block,
                                      size_t size) const;
    void add(int32_t record_size, int32_t direction, const uint8_t *block, size_t size,
             std::shared_ptr<const Bytes> data);

private:
    mutable std::mutex lock_;
    std::vector<Decoded> decoded_;
};

/* Restores the archive in memory as the tool's modes d and D do, through the
 * same reading steps (vlx/archive.h) over a FILE of the bytes: the header,
 * each entry's descriptor and block header, its block, its decoding and the
 * filters undone, then the proof that the entries cover the file; the first
 * failure ends it with the tool's exit code and message (name for the
 * message's file name).  The codec runs with the tool's default features. */
Restored restore_in_memory(const uint8_t *archive, size_t size, const std::string &name, DecodeMemo *memo = nullptr);
inline Restored restore_in_memory(const Bytes &archive, const std::string &name, DecodeMemo *memo = nullptr)
{
    return restore_in_memory(archive.data(), archive.size(), name, memo);
}

/* The same restore through the public archive reader (libvlx/vlx_archive.h)
 * on two threads, its result code turned into the tool's exit code and
 * message. */
Restored restore_with_reader(const uint8_t *archive, size_t size, const std::string &name);
inline Restored restore_with_reader(const Bytes &archive, const std::string &name)
{
    return restore_with_reader(archive.data(), archive.size(), name);
}

/* The banner every run prints first. */
extern const char *const kBanner;

} // namespace testing_support

#endif
