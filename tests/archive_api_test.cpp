/*
 * archive_api_test.cpp - the public archive interface (libvlx/vlx_archive.h)
 * against the tool: the writer writes the tool's archive byte for byte
 * whatever the pieces it is given; the reader restores every golden archive
 * from a file and from a pipe; random reads of a multi-block archive equal
 * the file's bytes; and a damaged or cut archive gives the tool's result
 * through the interface, message and exit code alike.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "libvlx/vlx_archive.h"
#include "test_support.h"

using namespace testing_support;

namespace {

const std::string kGolden = VLX_GOLDEN;
const std::string kData = VLX_TEST_DATA;

/* The tool's switches as settings: the subset that the golden sets use. */
vlx_settings parseSwitches(const std::string &group)
{
    vlx_settings s;
    vlx_settings_init(&s);
    for (size_t p = 1; p < group.size();) {
        const char letter = group[p++];
        auto number = [&] {
            long v = 0;
            while (p < group.size() && isdigit(static_cast<unsigned char>(group[p]))) v = v * 10 + (group[p++] - '0');
            return int32_t(v);
        };
        switch (letter) {
        case 'b': s.block_size = number() * 1048576; break;
        case 'm': s.sorter = number() + 1; break;
        case 'c': s.contexts = group[p] == 'f' ? 1 : group[p] == 'p' ? 2 : 3; ++p; break;
        case 'H': s.lzp_hash_bits = number(); break;
        case 'M': s.lzp_min_length = number(); break;
        case 'f': s.fast_mode = 1; break;
        case 'r': s.reordering = 1; break;
        case 's': s.segmentation = 1; break;
        case 'p': s.lzp = s.reordering = s.segmentation = 0; break;
        case 't': s.parallel_blocks = 0; break;
        case 'T': s.parallel_blocks = s.multicore = 0; break;
        default: ADD_FAILURE() << "switch " << letter;
        }
    }
    return s;
}

/* The inputs of the golden archives (scripts/make_golden.sh). */
Bytes goldenInput(const std::string &name)
{
    const Bytes text = read_file(kData + "/text.txt");
    if (name == "text128") return Bytes(text.begin(), text.begin() + 131072);
    if (name == "tiny10") return Bytes(text.begin(), text.begin() + 10);
    if (name == "empty") return {};
    if (name == "twoway") {
        Bytes t(text.begin(), text.begin() + 131072);
        Bytes out = t;
        out.insert(out.end(), t.rbegin(), t.rend());
        return out;
    }
    if (name == "mixed") {
        Bytes out(text.begin(), text.begin() + 131072);
        for (const char *f : {"samples16.raw", "noise.bin", "rgb24.raw", "binary.bin"}) {
            const Bytes b = read_file(kData + "/" + f);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
    if (name == "text.txt") return text;
    return read_file(kData + "/" + name);
}

struct GoldenSet {
    const char *name, *input, *switches;
};
/* Every switch set of the golden archives (the reversed one is the same
 * archive written otherwise). */
const GoldenSet kSets[] = {
    {"st3", "text128", "-m0"},          {"st4", "text128", "-m1"},
    {"st5", "text128", "-m2"},          {"bwt", "text128", ""},
    {"fast", "text128", "-f"},          {"fast-st3", "text128", "-fm0T"},
    {"lzp-h10m4", "text128", "-H10M4"}, {"lzp-h20m32", "text128", "-H20M32"},
    {"no-lzp", "text128", "-p"},        {"one-sub-block", "text128", "-T"},
    {"reorder16", "samples16.raw", "-r"}, {"reorder24", "rgb24.raw", "-rT"},
    {"preceding", "text128", "-cp"},    {"autodetect", "twoway", "-sca"},
    {"segments", "mixed", "-srca"},     {"stored", "noise.bin", ""},
    {"tiny-preceding", "tiny10", "-cp"}, {"blocks", "text.txt", "-b1t"},
    {"blocks-fast", "text.txt", "-b1tf"}, {"empty", "empty", ""},
    {"dense", "text.txt", ""},
};

int appendBytes(void *opaque, const void *bytes, size_t n)
{
    Bytes *out = static_cast<Bytes *>(opaque);
    out->insert(out->end(), static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
    return 0;
}

int rewriteStart(void *opaque, const void *bytes, size_t n)
{
    Bytes *out = static_cast<Bytes *>(opaque);
    if (out->size() < n) return 1;
    memcpy(out->data(), bytes, n);
    return 0;
}

/* The archive the writer makes of data pushed in pieces of `piece` bytes;
 * withRewrite false makes it hold the archive back instead. */
Bytes writeArchive(const Bytes &data, const vlx_settings &s, size_t piece, int64_t inputSize, bool withRewrite)
{
    Bytes out;
    vlx_writer *w = nullptr;
    EXPECT_EQ(vlx_writer_open(&w, &s, inputSize, appendBytes, withRewrite ? rewriteStart : nullptr, &out), CODEC_OK);
    if (!w) return {};
    for (size_t at = 0; at < data.size(); at += piece)
        EXPECT_EQ(vlx_writer_push(w, data.data() + at, std::min(piece, data.size() - at)), CODEC_OK);
    EXPECT_EQ(vlx_writer_finish(w), CODEC_OK);
    vlx_writer_free(w);
    return out;
}

/* Everything a reader delivers, and its final result. */
Bytes readAll(vlx_reader *r, int64_t *result, size_t piece = 65536)
{
    Bytes out;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
        const int64_t got = vlx_reader_read(r, buffer.data(), buffer.size());
        if (got <= 0) {
            *result = got;
            return out;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
}

/* The blocks as vlx_reader_next_block hands them over, each put at its
 * offset. */
Bytes readBlocks(vlx_reader *r, int64_t *result)
{
    Bytes out;
    for (;;) {
        const void *bytes = nullptr;
        int64_t offset = -1;
        const int64_t got = vlx_reader_next_block(r, &bytes, &offset);
        if (got <= 0) {
            *result = got;
            return out;
        }
        if (out.size() < size_t(offset + got)) out.resize(size_t(offset + got));
        memcpy(out.data() + offset, bytes, size_t(got));
    }
}

} // namespace

TEST(ArchiveWriter, WritesTheToolsArchiveForEveryGoldenSwitchSet)
{
    setenv("OMP_NUM_THREADS", "4", 1);
    parallel_for(std::size(kSets), [&](size_t i) {
        const GoldenSet &g = kSets[i];
        const std::string dir = temp_dir();
        const Bytes input = goldenInput(g.input);
        write_file(dir + "/in", input);
        std::vector<std::string> args = {"e", dir + "/in", dir + "/tool.vlx"};
        if (*g.switches) args.push_back(g.switches);
        const RunResult r = run_tool(args);
        ASSERT_EQ(r.code, 0) << g.name << r.err;
        const Bytes expected = read_file(dir + "/tool.vlx");
        vlx_settings s = parseSwitches(g.switches);
        s.threads = 4;
        /* Pieces of one byte, of 4 KiB, and larger than a block; the size
         * told or not, the start rewritten or the archive held back. */
        const struct {
            size_t piece;
            bool sized, rewrite;
        } ways[] = {{1, false, true}, {4096, true, false}, {7 << 20, false, false}};
        for (const auto &way : ways) {
            if (way.piece == 1 && input.size() > (256 << 10)) continue; /* a million calls say nothing more */
            const Bytes got = writeArchive(input, s, way.piece, way.sized ? int64_t(input.size()) : -1, way.rewrite);
            EXPECT_TRUE(got == expected) << g.name << " in pieces of " << way.piece << ": " << got.size() << " vs "
                                         << expected.size() << " bytes";
        }
    });
    /* The writers ran side by side, each lending threads to its own blocks:
     * none ever reached the bare block functions' share. */
    EXPECT_EQ(vlx_lend_threads(-(1 << 20)), 0);
}

TEST(ArchiveWriter, OneBytePiecesOfAMultiBlockInputWithSegmentation)
{
    /* Segments handed back across pieces: the tool's cut of two 1 MiB blocks. */
    const std::string dir = temp_dir();
    const Bytes input = goldenInput("mixed");
    Bytes twice = input;
    twice.insert(twice.end(), input.begin(), input.end());
    twice.insert(twice.end(), input.begin(), input.end());
    write_file(dir + "/in", twice);
    const RunResult r = run_tool({"e", dir + "/in", dir + "/tool.vlx", "-b1srca"});
    ASSERT_EQ(r.code, 0) << r.err;
    const vlx_settings s = parseSwitches("-b1srca");
    EXPECT_TRUE(writeArchive(twice, s, 1, -1, true) == read_file(dir + "/tool.vlx"));
}

TEST(ArchiveWriter, ToADescriptorTheCountIsWrittenInAtTheEnd)
{
    const std::string dir = temp_dir();
    const Bytes input = sample_text(3 << 20);
    write_file(dir + "/in", input);
    ASSERT_EQ(run_tool({"e", dir + "/in", dir + "/tool.vlx", "-b1s"}).code, 0);
    const vlx_settings s = parseSwitches("-b1s");
    for (const bool pipe : {false, true}) {
        int fds[2] = {-1, -1};
        int fd;
        Bytes piped;
        std::thread drain;
        if (pipe) {
            ASSERT_EQ(::pipe(fds), 0);
            fd = fds[1];
            drain = std::thread([&] {
                uint8_t buffer[65536];
                for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) piped.insert(piped.end(), buffer, buffer + n);
            });
        } else {
            fd = open((dir + "/api.vlx").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
            ASSERT_GE(fd, 0);
        }
        vlx_writer *w = nullptr;
        ASSERT_EQ(vlx_writer_open_fd(&w, &s, -1, fd), CODEC_OK);
        EXPECT_EQ(vlx_writer_push(w, input.data(), input.size()), CODEC_OK);
        EXPECT_EQ(vlx_writer_finish(w), CODEC_OK);
        int64_t in = 0, out = 0;
        vlx_writer_counts(w, &in, &out);
        EXPECT_EQ(in, int64_t(input.size()));
        vlx_writer_free(w);
        close(fd);
        if (pipe) {
            drain.join();
            close(fds[0]);
        }
        const Bytes got = pipe ? piped : read_file(dir + "/api.vlx");
        EXPECT_EQ(out, int64_t(got.size()));
        EXPECT_TRUE(got == read_file(dir + "/tool.vlx")) << (pipe ? "pipe" : "file");
    }
}

TEST(ArchiveWriter, HooksTellEachBlockAndRereadTheStoredOnes)
{
    /* Text, then noise that is stored, then text: 64 KiB blocks, some
     * stored, with the block cut across pieces. */
    Bytes input = sample_text(200000);
    const Bytes noise = random_bytes(150000, 7);
    input.insert(input.end(), noise.begin(), noise.end());
    const Bytes tail = sample_text(124289); /* 8 blocks, the last one short */
    input.insert(input.end(), tail.begin(), tail.end());
    vlx_settings s;
    vlx_settings_init(&s);
    s.block_size = 65536;
    s.threads = 4;
    const Bytes expected = writeArchive(input, s, 7 << 20, -1, true);

    struct Source {
        const Bytes *input;
        size_t shortBy;
        std::atomic<int> calls{0};
    };
    auto reread = [](void *opaque, void *bytes, size_t n, int64_t offset) -> int64_t {
        Source *source = static_cast<Source *>(opaque);
        ++source->calls;
        const size_t got = n - std::min(n, source->shortBy);
        memcpy(bytes, source->input->data() + offset, got);
        return int64_t(got);
    };
    auto progress = [](void *opaque, int64_t offset, int32_t worker) {
        EXPECT_TRUE(worker == 0 || worker == 1) << worker;
        static_cast<std::vector<int64_t> *>(opaque)->push_back(offset);
    };
    std::vector<int64_t> blockStarts;
    for (int64_t at = 0; at < int64_t(input.size()); at += s.block_size) blockStarts.push_back(at);

    for (const size_t shortBy : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(shortBy ? "reread comes short" : "reread whole");
        Source source{&input, shortBy};
        std::vector<int64_t> offsets;
        Bytes out;
        vlx_writer *w = nullptr;
        ASSERT_EQ(vlx_writer_open(&w, &s, int64_t(input.size()), appendBytes, rewriteStart, &out), CODEC_OK);
        EXPECT_EQ(vlx_writer_workers(w), 0);
        ASSERT_EQ(vlx_writer_set_progress(w, progress, &offsets), CODEC_OK);
        ASSERT_EQ(vlx_writer_set_reread(w, reread, &source), CODEC_OK);
        ASSERT_EQ(vlx_writer_set_max_blocks(w, 2), CODEC_OK);
        int32_t r = CODEC_OK;
        for (size_t at = 0; r == CODEC_OK && at < input.size(); at += 4096)
            r = vlx_writer_push(w, input.data() + at, std::min<size_t>(4096, input.size() - at));
        /* Set once the first block has come: too late. */
        EXPECT_EQ(vlx_writer_set_max_blocks(w, 1), CODEC_ERR_PARAMETER);
        EXPECT_EQ(vlx_writer_set_progress(w, nullptr, nullptr), CODEC_ERR_PARAMETER);
        EXPECT_EQ(vlx_writer_workers(w), 2);
        if (r == CODEC_OK) r = vlx_writer_finish(w);
        vlx_writer_free(w);
        EXPECT_GT(source.calls.load(), 0);
        if (shortBy) {
            EXPECT_EQ(r, VLX_ERR_INTERNAL);
            EXPECT_STREQ(vlx_result_message(r), "\nInternal program error, please contact the author!\n");
            EXPECT_EQ(vlx_result_exit_code(r), 2);
        } else {
            EXPECT_EQ(r, CODEC_OK);
            EXPECT_TRUE(out == expected);
            EXPECT_EQ(offsets, blockStarts);
        }
    }
}

TEST(ArchiveWriter, RefusesBadSettingsAndReportsAFailedSink)
{
    vlx_settings s;
    vlx_settings_init(&s);
    vlx_writer *w = nullptr;
    Bytes out;
    const struct {
        int32_t vlx_settings::*field;
        int32_t value;
    } bad[] = {{&vlx_settings::block_size, 0},      {&vlx_settings::sorter, 0},
               {&vlx_settings::sorter, 5},          {&vlx_settings::contexts, 4},
               {&vlx_settings::lzp_hash_bits, 9},   {&vlx_settings::lzp_min_length, 256}};
    for (const auto &b : bad) {
        vlx_settings t = s;
        t.*b.field = b.value;
        EXPECT_EQ(vlx_writer_open(&w, &t, -1, appendBytes, nullptr, &out), CODEC_ERR_PARAMETER);
        EXPECT_EQ(w, nullptr);
    }
    /* A sink that fails after the header: the failure comes back as a code. */
    s.block_size = 65536;
    int calls = 0;
    auto failing = [](void *opaque, const void *, size_t) { return ++*static_cast<int *>(opaque) > 1 ? 1 : 0; };
    ASSERT_EQ(vlx_writer_open(&w, &s, -1, failing, rewriteStart, &calls), CODEC_OK);
    const Bytes text = sample_text(1 << 20);
    int32_t r = vlx_writer_push(w, text.data(), text.size());
    if (r == CODEC_OK) r = vlx_writer_finish(w);
    EXPECT_EQ(r, VLX_ERR_WRITE);
    EXPECT_STREQ(vlx_result_message(r), "\nIO error on file: %s!\n");
    EXPECT_EQ(vlx_result_exit_code(r), 1);
    vlx_writer_free(w);
}

TEST(ArchiveReader, RestoresEveryGoldenArchiveFromAFileAndFromAPipe)
{
    std::ifstream manifest(kGolden + "/MANIFEST");
    std::vector<std::pair<std::string, std::string>> golden;
    for (std::string line; std::getline(manifest, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, size, sum;
        fields >> name >> size >> sum;
        golden.emplace_back(name, sum);
    }
    ASSERT_FALSE(golden.empty());
    parallel_for(golden.size() * 2, [&](size_t i) {
        const auto &g = golden[i / 2];
        const std::string path = kGolden + "/" + g.first + ".vlx";
        vlx_settings s;
        vlx_settings_init(&s);
        s.threads = 4;
        vlx_reader *r = nullptr;
        int fds[2] = {-1, -1};
        std::thread feed;
        if (i % 2 == 0) {
            ASSERT_EQ(vlx_reader_open_file(&r, &s, path.c_str()), CODEC_OK) << g.first;
        } else {
            ASSERT_EQ(pipe(fds), 0);
            const Bytes archive = read_file(path);
            feed = std::thread([&, archive] {
                for (size_t at = 0; at < archive.size();) {
                    const ssize_t n = write(fds[1], archive.data() + at, archive.size() - at);
                    if (n <= 0) break;
                    at += size_t(n);
                }
                close(fds[1]);
            });
            ASSERT_EQ(vlx_reader_open_fd(&r, &s, fds[0]), CODEC_OK) << g.first;
        }
        int64_t result = 0;
        const Bytes restored = readAll(r, &result, i % 4 == 1 ? 1000 : 65536);
        EXPECT_EQ(result, 0) << g.first;
        EXPECT_EQ(sha256_hex(restored), g.second) << g.first << (i % 2 ? " from a pipe" : " from a file");
        vlx_reader_free(r);
        if (feed.joinable()) {
            feed.join();
            close(fds[0]);
        }
    });
}

TEST(ArchiveReader, HeldAndDecodedBytesStayWithinTheirBounds)
{
    /* out-of-order.vlx holds two entries of 128 KiB in reverse order: the
     * later one is held while the first is read.  blocks.vlx has entries of
     * 1 MiB in order, which a decoded bound of three lets through one by
     * one, and one below a block's size refuses.  Taken in any order,
     * nothing is held, so neither bound refuses the entries' order. */
    const struct {
        const char *archive;
        int64_t held, decoded, result;
        int32_t anyOrder;
    } cases[] = {
        {"out-of-order", 1 << 20, 0, 0, 0},
        {"out-of-order", 1000, 0, VLX_ERR_OUT_OF_ORDER, 0},
        {"out-of-order", 1 << 20, 150000, VLX_ERR_OUT_OF_ORDER, 0},
        {"out-of-order", 1 << 20, 800000, 0, 0}, /* one held, one decoding at five times its size */
        {"blocks", 1 << 20, 3 << 20, 0, 0},
        {"blocks", 1 << 20, (1 << 20) - 1, VLX_ERR_TOO_LARGE, 0},
        {"out-of-order", 1000, 0, 0, 1},
        {"out-of-order", 1 << 20, 150000, 0, 1},
        {"blocks", 1 << 20, 3 << 20, 0, 1},
        {"blocks", 1 << 20, (1 << 20) - 1, VLX_ERR_TOO_LARGE, 1},
    };
    for (const auto &c : cases) {
        const std::string path = kGolden + "/" + c.archive + ".vlx";
        vlx_settings s;
        vlx_settings_init(&s);
        s.held_limit = c.held;
        s.decoded_limit = c.decoded;
        s.any_order = c.anyOrder;
        s.threads = 4;
        vlx_reader *r = nullptr;
        ASSERT_EQ(vlx_reader_open_file(&r, &s, path.c_str()), CODEC_OK);
        int64_t result = 0;
        const Bytes restored = c.anyOrder ? readBlocks(r, &result) : readAll(r, &result);
        vlx_reader_free(r);
        EXPECT_EQ(result, c.result) << c.archive << " " << c.held << " " << c.decoded << " " << c.anyOrder;
        if (c.result == 0) {
            vlx_archive *a = nullptr;
            ASSERT_EQ(vlx_archive_open_file(&a, nullptr, path.c_str()), CODEC_OK);
            Bytes whole(size_t(vlx_archive_data_size(a)));
            EXPECT_EQ(vlx_archive_pread(a, whole.data(), whole.size(), 0), int64_t(whole.size()));
            EXPECT_TRUE(restored == whole) << c.archive << " " << c.anyOrder;
            vlx_archive_free(a);
        }
    }
    EXPECT_STREQ(vlx_result_message(VLX_ERR_OUT_OF_ORDER),
                 "\nThe archive's blocks are too far out of order to restore to a pipe: %s!\n");
}

/* One call of the reader's entry hook. */
struct HookCall {
    int64_t archiveBytes, offset;
    int32_t blockSize, dataSize, worker;
    bool operator<(const HookCall &o) const { return archiveBytes < o.archiveBytes; }
};

struct HookLog {
    std::mutex lock;
    std::vector<HookCall> calls;
    std::vector<int64_t> starts;
    int32_t failAt = -1; /* the entry (in archive order) refused, if any */
};

int32_t logEntry(void *opaque, int64_t archiveBytes, int64_t offset, int32_t blockSize, int32_t dataSize,
                 int32_t worker)
{
    HookLog *log = static_cast<HookLog *>(opaque);
    std::lock_guard<std::mutex> hold(log->lock);
    if (blockSize == 0) {
        /* As the entry starts: the call with its sizes follows unless it fails. */
        EXPECT_EQ(dataSize, 0);
        EXPECT_EQ(offset, 0);
        log->starts.push_back(archiveBytes);
        return CODEC_OK;
    }
    log->calls.push_back({archiveBytes, offset, blockSize, dataSize, worker});
    return int32_t(log->calls.size()) - 1 == log->failAt ? CODEC_ERR_MEMORY : CODEC_OK;
}

TEST(ArchiveReader, TheEntryHookSeesEveryEntryAndCanRefuseIt)
{
    /* segments.vlx has entries of several sizes; the reader is read without
     * a copy, in spans of the size asked for or of a whole block. */
    const std::string path = kGolden + "/segments.vlx";
    vlx_archive *a = nullptr;
    ASSERT_EQ(vlx_archive_open_file(&a, nullptr, path.c_str()), CODEC_OK);
    const int32_t entries = vlx_archive_entry_count(a);
    ASSERT_GE(entries, 3);
    Bytes file(size_t(vlx_archive_data_size(a)));
    ASSERT_EQ(vlx_archive_pread(a, file.data(), file.size(), 0), int64_t(file.size()));
    for (const int32_t failAt : {-1, 0, 2}) {
        for (const size_t span : {size_t(0), size_t(777)}) {
            HookLog log;
            log.failAt = failAt;
            vlx_settings s;
            vlx_settings_init(&s);
            s.threads = 4;
            s.on_entry = logEntry;
            s.on_entry_opaque = &log;
            vlx_reader *r = nullptr;
            ASSERT_EQ(vlx_reader_open_file(&r, &s, path.c_str()), CODEC_OK);
            Bytes restored;
            int64_t got;
            const void *bytes = nullptr;
            while ((got = vlx_reader_next(r, &bytes, span)) > 0) {
                if (span > 0) {
                    ASSERT_LE(got, int64_t(span));
                }
                restored.insert(restored.end(), static_cast<const uint8_t *>(bytes),
                                static_cast<const uint8_t *>(bytes) + got);
            }
            vlx_reader_free(r);
            const std::string what = "refused entry " + std::to_string(failAt) + ", span " + std::to_string(span);
            std::sort(log.calls.begin(), log.calls.end());
            std::sort(log.starts.begin(), log.starts.end());
            ASSERT_EQ(log.starts.size(), log.calls.size()) << what;
            if (failAt < 0) {
                EXPECT_EQ(got, 0) << what;
                EXPECT_EQ(restored, file) << what;
                ASSERT_EQ(int32_t(log.calls.size()), entries) << what;
            } else {
                /* Nothing after the refused entry is read; what came before it is the file's start. */
                EXPECT_EQ(got, CODEC_ERR_MEMORY) << what;
                EXPECT_EQ(int32_t(log.calls.size()), failAt + 1) << what;
                ASSERT_LE(restored.size(), file.size());
                EXPECT_TRUE(std::equal(restored.begin(), restored.end(), file.begin())) << what;
            }
            for (size_t i = 0; i < log.calls.size(); ++i) {
                vlx_entry_info info;
                ASSERT_EQ(vlx_archive_entry(a, int32_t(i), &info), CODEC_OK);
                EXPECT_EQ(log.calls[i].archiveBytes, info.position) << what << " entry " << i;
                EXPECT_EQ(log.starts[i], info.position) << what << " entry " << i;
                EXPECT_EQ(log.calls[i].offset, info.offset) << what << " entry " << i;
                EXPECT_EQ(log.calls[i].blockSize, info.block_size) << what << " entry " << i;
                EXPECT_EQ(log.calls[i].dataSize, info.data_size) << what << " entry " << i;
                EXPECT_GE(log.calls[i].worker, 0);
                EXPECT_LT(log.calls[i].worker, 4);
            }
        }
    }
    vlx_archive_free(a);
}

TEST(ArchiveHandle, RandomRangesOfAMultiBlockArchiveEqualTheFile)
{
    const std::string dir = temp_dir();
    /* Blocks of 64 KiB (the interface takes any size) keep it cheap; text
     * and noise give both coded and stored blocks. */
    Bytes input = sample_text(700000);
    const Bytes noise = random_bytes(150000, 7);
    input.insert(input.begin() + 300000, noise.begin(), noise.end());
    vlx_settings s;
    vlx_settings_init(&s);
    s.block_size = 65536;
    s.threads = 2;
    write_file(dir + "/a.vlx", writeArchive(input, s, 1 << 20, -1, true));

    vlx_archive *a = nullptr;
    ASSERT_EQ(vlx_archive_open_file(&a, &s, (dir + "/a.vlx").c_str()), CODEC_OK);
    EXPECT_EQ(vlx_archive_data_size(a), int64_t(input.size()));
    const int32_t count = vlx_archive_entry_count(a);
    EXPECT_EQ(count, int32_t((input.size() + 65535) / 65536));
    int stored = 0;
    for (int32_t i = 0; i < count; ++i) {
        vlx_entry_info info;
        ASSERT_EQ(vlx_archive_entry(a, i, &info), CODEC_OK);
        EXPECT_EQ(info.offset, int64_t(i) * 65536);
        if (info.sorter == SORTER_NONE) {
            ++stored;
            EXPECT_EQ(info.sub_blocks, 0);
        } else {
            EXPECT_EQ(info.sorter, SORTER_BWT);
            /* LZP stays off a block where it finds nothing. */
            EXPECT_TRUE((info.lzp_hash_bits == 16 && info.lzp_min_length == 128) ||
                        (info.lzp_hash_bits == 0 && info.lzp_min_length == 0));
            EXPECT_EQ(info.coder_mode, 1);
            EXPECT_GE(info.sub_blocks, 1);
        }
    }
    EXPECT_GE(stored, 1);
    EXPECT_EQ(vlx_archive_entry(a, count, nullptr), CODEC_ERR_PARAMETER);

    std::mt19937 rng(39);
    std::vector<uint8_t> buffer(300000);
    int64_t offset = 0;
    for (int k = 0; k < 1000; ++k) {
        /* Mostly short reads near the one before (as a reader of a file
         * moves), some jumps, some reads across several blocks, some past
         * the end. */
        if (k % 8 == 0) offset = int64_t(rng() % (input.size() + 100));
        else offset = std::max<int64_t>(0, offset + int64_t(rng() % 40000) - 16000);
        const size_t n = k % 10 == 0 ? rng() % buffer.size() : rng() % 300;
        const int64_t got = vlx_archive_pread(a, buffer.data(), n, offset);
        const int64_t expected =
            offset >= int64_t(input.size()) ? 0 : std::min<int64_t>(int64_t(n), int64_t(input.size()) - offset);
        ASSERT_EQ(got, expected) << "at " << offset;
        ASSERT_TRUE(got == 0 || memcmp(buffer.data(), input.data() + offset, size_t(got)) == 0) << "at " << offset;
    }
    vlx_archive_free(a);

    /* A pipe cannot be read at random. */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(vlx_archive_open_fd(&a, &s, fds[0]), VLX_ERR_NOT_SEEKABLE);
    close(fds[0]);
    close(fds[1]);
}

/* A damaged or cut archive: the interface's code gives the tool's exit code
 * and message, through the reader and the archive handle alike. */
TEST(ArchiveResults, DamagedAndCutArchivesFailAsTheToolFails)
{
    struct Damage {
        const char *archive;
        int64_t at; /* byte changed (xor 0x40); negative: cut to -at bytes */
    };
    /* blocks.vlx: header, entries of about 300 KB; autodetect: two entries. */
    const Damage damages[] = {
        {"blocks", -3},  {"blocks", -6},   {"blocks", -8},     {"blocks", -12},   {"blocks", -40},
        {"blocks", -50}, {"blocks", -3000}, {"blocks", 1},     {"blocks", 6},     {"blocks", 8},
        {"blocks", 17},    {"blocks", 18},    {"blocks", 20},    {"blocks", 30},
        {"blocks", 45},  {"blocks", 2000},  {"autodetect", 9}, {"reorder16", 17}, {"segments", 3000},
    };
    parallel_for(std::size(damages), [&](size_t i) {
        const Damage &d = damages[i];
        Bytes archive = read_file(kGolden + "/" + d.archive + ".vlx");
        if (d.at < 0) archive.resize(size_t(-d.at));
        else archive[size_t(d.at)] ^= 0x40;
        const std::string dir = temp_dir();
        const std::string path = dir + "/x.vlx";
        write_file(path, archive);
        const RunResult tool = run_tool({"D", path, dir + "/out"});
        ASSERT_NE(tool.code, 0) << d.archive << " " << d.at;

        vlx_reader *r = nullptr;
        int64_t code = vlx_reader_open_file(&r, nullptr, path.c_str());
        if (code == CODEC_OK) {
            readAll(r, &code);
            vlx_reader_free(r);
        }
        ASSERT_LT(code, 0) << d.archive << " " << d.at;
        char message[512];
        snprintf(message, sizeof message, vlx_result_message(int32_t(code)), path.c_str());
        EXPECT_EQ(vlx_result_exit_code(int32_t(code)), tool.code) << d.archive << " " << d.at;
        EXPECT_EQ(std::string(message), tool.err) << d.archive << " " << d.at;

        /* The handle finds the layout's faults when it opens, the data's
         * when a read reaches them; either way the same code. */
        vlx_archive *a = nullptr;
        int64_t handled = vlx_archive_open_file(&a, nullptr, path.c_str());
        if (handled == CODEC_OK) {
            std::vector<uint8_t> all(size_t(vlx_archive_data_size(a)) + 1);
            handled = vlx_archive_pread(a, all.data(), all.size(), 0);
            vlx_archive_free(a);
        }
        EXPECT_EQ(handled, code) << d.archive << " " << d.at;
    });
}
