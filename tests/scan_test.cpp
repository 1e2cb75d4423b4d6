/*
 * scan_test.cpp - the streaming search (vlx/scan.h) against the whole-buffer
 * search: for data whose lines and occurrences cross the windows' ends in
 * every way (LF runs, lines past the tested length, the empty line after a
 * final pair of LFs, no final LF), fed in pieces of several sizes through
 * small windows, searched by OpenMP's team or by the search mode's sleeping
 * one (woken again for every window), the counts and the log bytes are
 * SearchPatterns' own; and an archive searched through the archive reader
 * gives the same again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libvlx/vlx_archive.h"
#include "libvlx/vlx_search.h"
#include "test_support.h"
#include "search/scan.h"
#include "search/scan_team.h"

using namespace testing_support;

namespace {

// Patterns that HasWildcard accepts are matched line by line and may write log lines, while the
// others are counted as plain bytes. That is why "\n\nx" can match across an empty line.
const char *const kPatterns[] = {"the", "e", "\n\nx", "Lorem ipsum dolor", "*", "@", "*the*", "T*E", "%", "##",
                                 "*a@", "x"};

// Each search only borrows its pattern: the pointer leads into the caller's string. The vector
// passed in must outlive the searches and stay unchanged, and a temporary would leave them
// dangling.
std::vector<PatternSearch> searchesOf(const std::vector<std::string> &patterns)
{
    std::vector<PatternSearch> out(patterns.size());
    for (size_t k = 0; k < patterns.size(); ++k) {
        out[k].pattern = reinterpret_cast<const uint8_t *>(patterns[k].data());
        out[k].length = int32_t(patterns[k].size());
        out[k].wildcard = HasWildcard(out[k].pattern, out[k].length);
    }
    return out;
}

// Log callback over a FILE given as the opaque pointer: 0 means that all n bytes were taken, 1
// that the write fell short. A call with n of 0 returns 0.
int writeFile(void *opaque, const void *bytes, size_t n)
{
    return fwrite(bytes, 1, n, static_cast<FILE *>(opaque)) == n ? 0 : 1;
}

// Reads the file back from its start, so it must have been opened for reading as well as writing,
// as tmpfile does. The stream is left at its end.
std::string fileText(FILE *f)
{
    fflush(f);
    std::string out;
    rewind(f);
    // c is an int because EOF must differ from the byte 0xFF; in a char the two could be confused
    // and binary log bytes would end the loop early.
    for (int c; (c = getc(f)) != EOF;) out += char(c);
    return out;
}

/* Text lines of many lengths (some past the tested length), LF runs, and
 * the chosen ending. */
Bytes shapedData(uint32_t seed, size_t size, const std::string &ending)
{
    // The result depends only on the arguments and sample_text, so a failing data set can be built
    // again from its seed. It is usually longer than size, since the last line is finished before
    // the loop looks at the length again.
    const Bytes text = sample_text(size);
    Bytes out;
    uint32_t x = seed;
    size_t at = 0;
    while (out.size() < size) {
        // The multiplication wraps modulo 2^32, which is defined for unsigned values. The kind
        // comes from the upper 16 bits, the lengths from lower shifts of the same number.
        x = x * 1103515245u + 12345u;
        const size_t kind = (x >> 16) % 10;
        // Kinds 0 to 5 give lines of 0 to 89 bytes, 6 and 7 give 900 to 1019, and 8 gives no text.
        // Kind 9 is set below to 1500 to 4499 bytes, so a line of it can be longer than a
        // 4096-byte window.
        size_t len = kind < 6 ? (x >> 8) % 90 : kind < 8 ? 900 + (x >> 8) % 120 : 0;
        if (kind == 9) len = 1500 + (x >> 4) % 3000;
        for (size_t i = 0; i < len && at < text.size(); ++i) {
            const uint8_t c = text[at++ % text.size()];
            // An LF from the sample text becomes a space, so that len alone decides where a line
            // ends.
            out.push_back(c == '\n' ? ' ' : c);
        }
        // Kind 8 appends 1 to 5 LFs straight after a finished line, which makes that many empty
        // lines. Every pass adds at least one LF, so the loop ends even when the sample text is
        // used up.
        const size_t lfs = kind == 8 ? 1 + (x >> 3) % 5 : 1;
        out.insert(out.end(), lfs, '\n');
    }
    // The body already ends with an LF, so the ending "" still gives data with a final LF, and
    // "\n" gives at least a pair. Only an ending such as "last line" leaves the data without one.
    out.insert(out.end(), ending.begin(), ending.end());
    return out;
}

} // namespace

TEST(StreamScan, CountsAndLogAreThoseOfTheWholeBuffer)
{
    // For each data set the whole-buffer result is computed once and then compared with 14
    // streamed runs: seven pairs of window and piece size, each with and without the ScanTeam.
    const std::vector<std::string> patterns(std::begin(kPatterns), std::end(kPatterns));
    const std::string endings[] = {"", "\n", "\n\n", "last line", "\n\n\n", "x\n\n"};
    std::vector<Bytes> datas;
    for (size_t e = 0; e < std::size(endings); ++e) datas.push_back(shapedData(uint32_t(e + 1), 60000, endings[e]));
    datas.push_back(Bytes{'\n'});
    datas.push_back(Bytes{'\n', '\n'});
    // With no bytes at all the feeding loop below is never entered, so scanFinish is called on a
    // scan that got no commit.
    datas.push_back(Bytes{});
    datas.push_back(random_bytes(30000, 5)); /* long lines, few LFs */
    datas.push_back(Bytes(20000, '\n'));
    /* Data that ends exactly at a window's end: with LF LF LF, the empty
     * line between the last two LFs is the final one, which the whole
     * buffer skips; with LF LF and a line without LF, it is not. */
    for (const std::string end : {"\n\n\n", "\n\nabc"}) {
        Bytes exactEnd = shapedData(7, 9000, "");
        // shapedData gives at least 9000 bytes here, so resize only cuts. For "\n\n\n" 8189 bytes
        // are kept, and the three of the ending bring the total to 8192, two windows of 4096.
        exactEnd.resize(2 * 4096 - end.size());
        exactEnd.insert(exactEnd.end(), end.begin(), end.end());
        datas.push_back(exactEnd);
    }

    // One team object serves all the scans that use it, so it must outlive them and be reusable
    // after each scanEnd.
    ScanTeam three(3);
    ScanTeam *const teams[] = {nullptr, &three};
    for (size_t d = 0; d < datas.size(); ++d) {
        const Bytes &data = datas[d];
        std::vector<PatternSearch> whole = searchesOf(patterns);
        FILE *wholeLog = tmpfile();
        SearchPatterns(whole.data(), int32_t(whole.size()), data.data(), int64_t(data.size()), wholeLog);
        const std::string expected = fileText(wholeLog);
        fclose(wholeLog);

        // 65536 is larger than any data set here: the longest stay below 64600 bytes. That window
        // therefore covers the case where the data never fills it.
        for (const size_t window : {4096, 6007, 1 << 16}) {
            for (const size_t piece : {1, 777, 5000}) {
                for (ScanTeam *const team : teams) {
                    // Single bytes are fed only through the smallest window, which keeps the
                    // number of one-byte commits down.
                    if (piece == 1 && window > 4096) continue;
                    // Fresh searches for each run, because the counts are kept in this array and
                    // would otherwise mix with those of the run before.
                    std::vector<PatternSearch> streamed = searchesOf(patterns);
                    StreamScan scan;
                    ASSERT_TRUE(scanStart(&scan, streamed.data(), int32_t(streamed.size()), window));
                    scan.team = team;
                    // The space is asked for again after each commit, since both the pointer and
                    // the room depend on what has been committed. The loop only advances while
                    // scanSpace offers at least one byte.
                    for (size_t at = 0; at < data.size();) {
                        size_t room = 0;
                        uint8_t *space = scanSpace(&scan, &room);
                        const size_t n = std::min({room, piece, data.size() - at});
                        memcpy(space, data.data() + at, n);
                        scanCommit(&scan, n);
                        at += n;
                    }
                    // The order matters: scanFinish closes the input, scanWriteLog needs the scan
                    // still alive, and scanEnd comes last. The counts can be read after that
                    // because they lie in streamed, not in the scan.
                    ASSERT_TRUE(scanFinish(&scan));
                    FILE *log = tmpfile();
                    ASSERT_TRUE(scanWriteLog(&scan, writeFile, log));
                    scanEnd(&scan);
                    const std::string got = fileText(log);
                    fclose(log);
                    for (size_t k = 0; k < patterns.size(); ++k)
                        EXPECT_EQ(streamed[k].count, whole[k].count)
                            << "data " << d << ", window " << window << ", pieces " << piece << ", team " << !!team
                            << ", '" << patterns[k] << "'";
                    // Comparing inside EXPECT_TRUE makes a failure print the two sizes instead of
                    // both logs in full.
                    EXPECT_TRUE(got == expected) << "data " << d << ", window " << window << ", pieces " << piece
                                                 << ", team " << !!team << ": " << got.size() << " vs "
                                                 << expected.size() << " log bytes";
                }
            }
        }
    }
}

TEST(StreamScan, AnArchiveSearchedThroughTheReaderEqualsItsWholeData)
{
    /* Blocks of 64 KiB and a bound of four of them: the data passes the
     * reader and the window many times over. */
    const Bytes data = shapedData(9, 700000, "\n\n");
    const std::string dir = temp_dir();
    vlx_settings s;
    vlx_settings_init(&s);
    s.block_size = 65536;
    FILE *archive = fopen((dir + "/a.vlx").c_str(), "wb");
    ASSERT_TRUE(archive);
    vlx_writer *w = nullptr;
    // The writer works on the descriptor, and nothing is written through the FILE itself, so no
    // stdio buffer can mix with its output. The file is closed before scanArchive opens it by
    // name.
    ASSERT_EQ(vlx_writer_open_fd(&w, &s, int64_t(data.size()), fileno(archive)), CODEC_OK);
    ASSERT_EQ(vlx_writer_push(w, data.data(), data.size()), CODEC_OK);
    ASSERT_EQ(vlx_writer_finish(w), CODEC_OK);
    vlx_writer_free(w);
    fclose(archive);

    const std::vector<std::string> patterns(std::begin(kPatterns), std::end(kPatterns));
    std::vector<PatternSearch> whole = searchesOf(patterns), streamed = searchesOf(patterns);
    FILE *wholeLog = tmpfile(), *log = tmpfile();
    SearchPatterns(whole.data(), int32_t(whole.size()), data.data(), int64_t(data.size()), wholeLog);
    vlx_settings reading;
    vlx_settings_init(&reading);
    reading.threads = 4;
    // The bound is 4 * 65536 + 65536 = 327680 bytes, less than half of the 700000 and more in the
    // archive, so the data cannot be held whole.
    EXPECT_EQ(scanArchive((dir + "/a.vlx").c_str(), streamed.data(), int32_t(streamed.size()), writeFile, log,
                          reading, 4 * 65536 + 65536),
              CODEC_OK);
    for (size_t k = 0; k < patterns.size(); ++k) EXPECT_EQ(streamed[k].count, whole[k].count) << patterns[k];
    EXPECT_TRUE(fileText(log) == fileText(wholeLog));
    fclose(wholeLog);
    // The call below passes a null opaque pointer, which writeFile would hand on to fwrite, so it
    // has to fail before any log bytes are written.
    fclose(log);

    /* A bound below one block: the search mode's limit failure. */
    EXPECT_EQ(scanArchive((dir + "/a.vlx").c_str(), streamed.data(), int32_t(streamed.size()), writeFile, nullptr,
                          reading, 65536),
              VLX_ERR_TOO_LARGE);
}

TEST(StreamScan, TheSearchModeStreamsAnArchiveLargerThanItsBuffer)
{
    /* One block of 12 MiB repeated 34 times under new offsets: 408 MiB of
     * text, more than the search's buffer, in an archive of a few hundred
     * kilobytes.  The block starts with the end of a line and ends with its
     * start, so 33 lines cross the blocks' ends. */
    const size_t blockBytes = 12 << 20, copies = 34;
    // Where two copies meet, "part" and "ial line\n" join into "partial line", a line that no
    // single block contains.
    const std::string head = "ial line\n", tail = "part";
    const std::string unit = "The quick brown fox jumps over the lazy dog 0123456789\n"; /* 55 bytes */
    Bytes block(head.begin(), head.end());
    while (block.size() + unit.size() + tail.size() <= blockBytes) block.insert(block.end(), unit.begin(), unit.end());
    // With these sizes 228779 units fit and 54 bytes remain, filled by 53 'x' and an LF. The LF
    // keeps the tail "part" at the start of its own line.
    const size_t pad = blockBytes - tail.size() - block.size(); /* a line of its own */
    if (pad > 0) {
        block.insert(block.end(), pad - 1, 'x');
        block.push_back('\n');
    }
    block.insert(block.end(), tail.begin(), tail.end());
    ASSERT_EQ(block.size(), blockBytes);
    // The number of units, and so of "fox" in one block, is worked out by division, independently
    // of the loop above: 12582899 / 55 = 228779.
    const size_t units = (blockBytes - head.size() - tail.size()) / unit.size();

    Bytes one;
    vlx_settings s;
    vlx_settings_init(&s);
    s.block_size = int32_t(blockBytes);
    vlx_writer *w = nullptr;
    auto append = [](void *opaque, const void *bytes, size_t n) {
        Bytes *out = static_cast<Bytes *>(opaque);
        out->insert(out->end(), static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
        return 0;
    };
    ASSERT_EQ(vlx_writer_open(&w, &s, int64_t(blockBytes), append, nullptr, &one), CODEC_OK);
    ASSERT_EQ(vlx_writer_push(w, block.data(), block.size()), CODEC_OK);
    ASSERT_EQ(vlx_writer_finish(w), CODEC_OK);
    vlx_writer_free(w);
    Archive parsed = parse_archive(one);
    ASSERT_EQ(parsed.entries.size(), 1u);
    Archive many;
    many.block_count = int32_t(copies);
    for (size_t k = 0; k < copies; ++k) {
        // The copies share the one compressed entry and differ only in offset, which must be k *
        // blockBytes for the blocks to follow each other without a gap.
        testing_support::ArchiveEntry e = parsed.entries[0];
        e.offset = int64_t(k * blockBytes);
        many.entries.push_back(e);
    }
    const std::string dir = temp_dir();
    write_file(dir + "/big.vlx", serialise_archive(many));
    const std::string lst = "big.vlx\n", ini = "fox\npartial\npart\n*PARTIAL*\n*ial l@ne\n";
    write_file(dir + "/QUILLFEN.lst", Bytes(lst.begin(), lst.end()));
    write_file(dir + "/QUILLFEN.ini", Bytes(ini.begin(), ini.end()));

    const RunResult r = run_tool({"_"}, dir);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // "partial" exists only at the 33 joins. "part" is found 34 times, as the last block's tail
    // counts too, and "*ial l@ne" also 34 times, as it matches the "ial line" that opens the data.
    const std::string boundary = std::to_string(copies - 1);
    const std::string expected =
        std::string(kBanner) + "Size of QUILLFEN.lst: 8\nSize of QUILLFEN.ini: " + std::to_string(ini.size()) +
        "\nAllocating memory 384 MB ... OK\nDecompressing 'big.vlx' ...\n" +
        "Entire-file-searching with Lodestar for 'fox' ...\nLodestar_totalhits: " + std::to_string(units * copies) +
        "\nEntire-file-searching with Lodestar for 'partial' ...\nLodestar_totalhits: " + boundary +
        "\nEntire-file-searching with Lodestar for 'part' ...\nLodestar_totalhits: " + std::to_string(copies) +
        "\nSingle-line-searching with Trawlnet for '*PARTIAL*' ...\nTrawlnet_totalhits: " + boundary +
        "\nSingle-line-searching with Trawlnet for '*ial l@ne' ...\nTrawlnet_totalhits: " + std::to_string(copies) +
        "\n\nQUILLFEN: Total Trawlnet(wildcard) hits: " + std::to_string(copies - 1 + copies) +
        "\nQUILLFEN: Done.\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // Only the two wildcard patterns write to the log, one after the other in the order of the
    // .ini file: first 33 joined lines, then the opening "ial line" and the same 33 again.
    std::string log;
    for (size_t k = 0; k + 1 < copies; ++k) log += "partial line\n";
    log += "ial line\n";
    for (size_t k = 0; k + 1 < copies; ++k) log += "partial line\n";
    const Bytes got = read_file(dir + "/QUILLFEN.log");
    EXPECT_EQ(std::string(got.begin(), got.end()), log);
}

TEST(SearchInterface, EqualsTheSearchModeOverAListOfArchives)
{
    /* Golden archives of several kinds (blocks, segments, reversed, out of
     * order, empty) and a cut one last, which ends both searches. */
    const std::string golden = VLX_GOLDEN;
    const std::string dir = temp_dir();
    const char *const names[] = {"blocks", "segments", "preceding", "out-of-order", "empty", "stored"};
    std::string lst;
    std::vector<std::string> paths;
    for (const char *n : names) {
        lst += golden + "/" + n + ".vlx\n";
        paths.push_back(golden + "/" + n + ".vlx");
    }
    Bytes cut = read_file(golden + "/blocks.vlx");
    cut.resize(cut.size() / 2);
    write_file(dir + "/cut.vlx", cut);
    const std::vector<std::string> patterns = {"the", "*THE*", "e", "@", "*ing@", "zzzz"};
    std::string ini;
    for (const std::string &p : patterns) ini += p + "\n";
    write_file(dir + "/QUILLFEN.ini", Bytes(ini.begin(), ini.end()));

    // These pointers lead into patterns, which must not change while they are used. The lengths
    // are passed beside them.
    std::vector<const char *> patternBytes;
    std::vector<int32_t> lengths;
    for (const std::string &p : patterns) {
        patternBytes.push_back(p.c_str());
        lengths.push_back(int32_t(p.size()));
    }
    for (const bool withCut : {false, true}) {
        std::string list = lst;
        std::vector<const char *> archives;
        for (const std::string &p : paths) archives.push_back(p.c_str());
        // Declared outside the if because archives keeps a pointer into it until vlx_search has
        // returned.
        const std::string cutPath = dir + "/cut.vlx";
        if (withCut) {
            list += cutPath + "\n";
            archives.push_back(cutPath.c_str());
        }
        write_file(dir + "/QUILLFEN.lst", Bytes(list.begin(), list.end()));
        const RunResult r = run_tool({"_"}, dir);

        // One row of pattern counts per archive: the count for archive a and pattern p is at a * 6
        // + p, so "e" in the second archive is at 1 * 6 + 2 = 8.
        std::vector<uint64_t> counts(archives.size() * patterns.size(), 0);
        Bytes log;
        auto append = [](void *opaque, const void *bytes, size_t n) {
            Bytes *out = static_cast<Bytes *>(opaque);
            out->insert(out->end(), static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
            return 0;
        };
        // Starts at -1, which neither outcome gives: success sets it to the number of archives, a
        // failure to the index of the archive that failed.
        int32_t failed = -1;
        vlx_settings s;
        vlx_settings_init(&s);
        s.threads = 4;
        const int32_t result = vlx_search(archives.data(), int32_t(archives.size()), patternBytes.data(),
                                          lengths.data(), int32_t(patterns.size()), &s, counts.data(), append, &log,
                                          &failed);
        /* The console's counts, archive after archive, in pattern order. */
        std::vector<uint64_t> printed;
        // The marker is 12 characters long, so at + 12 is the first digit, and stoull stops at the
        // line's end. The closing wildcard total is worded differently and is not picked up.
        for (size_t at = 0; (at = r.out.find("_totalhits: ", at)) != std::string::npos; at += 12)
            printed.push_back(std::stoull(r.out.substr(at + 12)));
        if (!withCut) {
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(result, CODEC_OK);
            EXPECT_EQ(failed, int32_t(archives.size()));
            EXPECT_TRUE(printed == counts);
            EXPECT_TRUE(read_file(dir + "/QUILLFEN.log") == log) << log.size() << " log bytes";
        } else {
            EXPECT_EQ(failed, int32_t(archives.size()) - 1);
            EXPECT_EQ(vlx_result_exit_code(result), r.code);
            char message[1024];
            // The result's message is a printf format that takes the archive's path. Once filled
            // in, it must equal the tool's whole standard error.
            snprintf(message, sizeof message, vlx_result_message(result), cutPath.c_str());
            EXPECT_EQ(std::string(message), r.err);
            // The console prints no totals beyond the point where it stopped, so the library's
            // array is cut to the same length before the two are compared.
            counts.resize(printed.size());
            EXPECT_TRUE(printed == counts);
        }
    }
    EXPECT_EQ(vlx_search_is_wildcard("a*b", 3), 1);
    EXPECT_EQ(vlx_search_is_wildcard("ab", 2), 0);
}
