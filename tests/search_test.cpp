/*
 * search_test.cpp - the search mode end to end: side files in a temporary
 * working directory, archives written by the tool itself or by hand, and the
 * console and log compared byte for byte.
 */
#include "libvlx/vlx.h"
#include "libvlx/vlx_archive.h"
#include "search/matchers.h"
#include "search/scan.h"
#include "search/scan_team.h"
#include "vlx/restore.h"
#include "vlx/tool.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace testing_support;

// A run prints this after the two side files are read and the log is open, so the tests that fail
// earlier expect output without it.
const std::string kSetUp = "Allocating memory 384 MB ... OK\n";
const std::string kDone = "QUILLFEN: Done.\n";

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }
bool exists(const std::string &path) { return std::filesystem::exists(path); }

void put(const std::string &dir, const std::string &name, const std::string &content)
{
    write_file(dir + "/" + name, bytes(content));
}

/* Compresses content into dir/archive with the tool itself. */
void archive(const std::string &dir, const std::string &archive, const std::string &content,
             const std::vector<std::string> &switches = {})
{
    put(dir, archive + ".txt", content);
    std::vector<std::string> args = {"e", archive + ".txt", archive};
    args.insert(args.end(), switches.begin(), switches.end());
    const RunResult r = run_tool(args, dir);
    ASSERT_EQ(r.code, 0) << r.err;
}

// Takes the contents exactly as written, CRs included: "a.vlx\nb.vlx\n" counts as 12 bytes with LF
// and 14 with CR LF, though both name the same archives.
std::string sizes(const std::string &lst, const std::string &ini)
{
    return "Size of QUILLFEN.lst: " + std::to_string(lst.size()) + "\nSize of QUILLFEN.ini: " +
           std::to_string(ini.size()) + "\n";
}

// The hits of an exact pattern are occurrences, not lines: "ab after ab" gives 2 for "ab". They
// reach neither the log nor the final total.
std::string exact(const std::string &pattern, uint32_t hits)
{
    return "Entire-file-searching with Lodestar for '" + pattern + "' ...\nLodestar_totalhits: " +
           std::to_string(hits) + "\n";
}

// The hits of a wildcard pattern are matching lines. Each matching line is also written to the
// log, and the counts are summed for total().
std::string wildcard(const std::string &pattern, uint32_t hits)
{
    return "Single-line-searching with Trawlnet for '" + pattern + "' ...\nTrawlnet_totalhits: " +
           std::to_string(hits) + "\n";
}

// Ends the output of a run that got through its whole list. Runs that stop on an error expect
// neither this line nor kDone.
std::string total(uint32_t hits)
{
    return "\nQUILLFEN: Total Trawlnet(wildcard) hits: " + std::to_string(hits) + "\n" + kDone;
}

// Expects text without CRs, since one already in front of an LF would be kept and doubled.
std::string crlf(const std::string &lf)
{
    std::string out;
    for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

/* Two archives, three patterns: an exact one, one for CR LF data and one for
 * LF data.  The second archive's text ends without LF. */
TEST(SearchMode, TwoArchivesThreePatternsWithLfAndCrLfSideFiles)
{
    // The counts and the log are the same in both rounds because CRs are dropped from the side
    // files; of the expected output, just the two sizes change.
    for (const bool windows : {false, true}) {
        SCOPED_TRACE(windows ? "CR LF side files" : "LF side files");
        const std::string dir = temp_dir();
        // The CR stays part of a line, so "*.pdf" matches nothing here, while "*.pdf@" matches
        // both PDF lines, the @ taking the CR. Wildcards ignore case and exact patterns do not,
        // hence 2 hits against 1 for ".pdf".
        archive(dir, "a.vlx", "report.pdf\r\nnotes.txt\r\nSLIDES.PDF\r\n");
        // Here "*.pdf@" also gives 2, so @ may stand for no character at all. With 2 + 0 from the
        // first archive and 2 + 2 from this one the total is 6.
        archive(dir, "b.vlx", "one.pdf\nthe pdf\nlast.pdf");
        std::string lst = "a.vlx\nb.vlx\n", ini = ".pdf\n*.pdf@\n*.pdf\n";
        if (windows) lst = crlf(lst), ini = crlf(ini);
        put(dir, "QUILLFEN.lst", lst);
        put(dir, "QUILLFEN.ini", ini);

        const RunResult r = run_tool({"_"}, dir);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, kBanner + sizes(lst, ini) + kSetUp +                                        //
                             "Decompressing 'a.vlx' ...\n" + exact(".pdf", 1) + wildcard("*.pdf@", 2) + //
                             wildcard("*.pdf", 0) +                                                   //
                             "Decompressing 'b.vlx' ...\n" + exact(".pdf", 2) + wildcard("*.pdf@", 2) + //
                             wildcard("*.pdf", 2) + total(6));
        // Lines are grouped by archive and then by pattern, and keep their CR. The unterminated
        // "last.pdf" is logged with an LF added.
        EXPECT_EQ(text(read_file(dir + "/QUILLFEN.log")),
                  "report.pdf\r\nSLIDES.PDF\r\none.pdf\nlast.pdf\none.pdf\nlast.pdf\n");
    }
}

TEST(SearchMode, SkipsEmptyLongUnterminatedAndNulLines)
{
    const std::string dir = temp_dir();
    // The 255 letters match the longest pattern that is still accepted; one byte more and the line
    // in the side file is skipped.
    archive(dir, "a.vlx", "ab after ab\n" + std::string(255, 'x') + "\n");
    /* Only "a.v\rlx" names an archive: CR is dropped anywhere; a 256-byte name
     * and a last line without LF would fail to open if they were used. */
    const std::string lst = "\r\n" + std::string(256, 'n') + "\na.v\rlx\nmissing.vlx";
    // The explicit lengths keep the NULs inside the strings. A NUL ends a pattern: "\0xyz" becomes
    // empty and is skipped, "ab\0cd" searches for "ab". The lines of 256 bytes and "tail", which
    // has no LF, are skipped too.
    const std::string ini = std::string("\n\r\n") + std::string("\0xyz\n", 5) + std::string("ab\0cd\n", 6) +
                            std::string(255, 'x') + "\n" + std::string(256, 'y') + "\nafter\ntail";
    put(dir, "QUILLFEN.lst", lst);
    put(dir, "QUILLFEN.ini", ini);

    const RunResult r = run_tool({"_"}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kBanner + sizes(lst, ini) + kSetUp + "Decompressing 'a.vlx' ...\n" + exact("ab", 2) +
                         exact(std::string(255, 'x'), 1) + exact("after", 1) + total(0));
    // Three exact patterns were found, yet the log stays empty because exact hits are not logged.
    EXPECT_EQ(read_file(dir + "/QUILLFEN.log").size(), 0u);
}

TEST(SearchMode, TotalsCountOnlyWildcardHitsOverAllArchives)
{
    const std::string dir = temp_dir();
    archive(dir, "a.vlx", "cat\ncar\ncat\n");
    archive(dir, "empty.vlx", "");
    // The archive listed twice is searched twice in full. One pass gives 3 hits for "ca#" and 3
    // for "*", the empty archive adds none, so the total is 6 + 0 + 6 = 12.
    const std::string lst = "a.vlx\nempty.vlx\na.vlx\n", ini = "cat\nca#\n*\nc\n";
    put(dir, "QUILLFEN.lst", lst);
    put(dir, "QUILLFEN.ini", ini);

    const RunResult r = run_tool({"_"}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string a = "Decompressing 'a.vlx' ...\n" + exact("cat", 2) + wildcard("ca#", 3) + wildcard("*", 3) +
                          exact("c", 3);
    // An empty archive still gets its heading and one zero count per pattern.
    const std::string empty = "Decompressing 'empty.vlx' ...\n" + exact("cat", 0) + wildcard("ca#", 0) +
                              wildcard("*", 0) + exact("c", 0);
    EXPECT_EQ(r.out, kBanner + sizes(lst, ini) + kSetUp + a + empty + a + total(12));
    // One pass logs the three lines matched by "ca#" and then the same three matched by "*"; a
    // line matched by two patterns appears twice.
    const std::string once = "cat\ncar\ncat\ncat\ncar\ncat\n";
    EXPECT_EQ(text(read_file(dir + "/QUILLFEN.log")), once + once);

    put(dir, "QUILLFEN.ini", "cat\nc\n");
    const RunResult onlyExact = run_tool({"_"}, dir);
    EXPECT_EQ(onlyExact.code, 0);
    EXPECT_NE(onlyExact.out.find(exact("cat", 2)), std::string::npos);
    // Compares the tail of the output alone: the total stays 0 with exact patterns even though
    // "cat" was found.
    EXPECT_EQ(onlyExact.out.substr(onlyExact.out.size() - total(0).size()), total(0));
}

TEST(SearchMode, EmptyListSearchesNothing)
{
    const std::string dir = temp_dir();
    put(dir, "QUILLFEN.lst", "");
    put(dir, "QUILLFEN.ini", "a\n*\n");
    const RunResult r = run_tool({"_"}, dir);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBanner + sizes("", "a\n*\n") + kSetUp + total(0));
    // The log is created even when there is nothing to search, because it is opened before the
    // list is walked.
    ASSERT_TRUE(exists(dir + "/QUILLFEN.log"));
    EXPECT_EQ(read_file(dir + "/QUILLFEN.log").size(), 0u);
}

TEST(SearchMode, MissingSideFilesEndTheRunBeforeTheLogIsCreated)
{
    const std::string noList = temp_dir();
    put(noList, "QUILLFEN.ini", "a\n");
    RunResult r = run_tool({"_"}, noList);
    EXPECT_EQ(r.code, 1);
    // These messages go to standard output, unlike the errors about archives, which go to standard
    // error.
    EXPECT_EQ(r.out, kBanner + std::string("QUILLFEN: Can't open file QUILLFEN.lst.\n"));
    EXPECT_FALSE(exists(noList + "/QUILLFEN.log"));

    const std::string noPatterns = temp_dir();
    put(noPatterns, "QUILLFEN.lst", "a.vlx\n");
    r = run_tool({"_"}, noPatterns);
    EXPECT_EQ(r.code, 1);
    // The list's size is printed before the pattern file is opened, so the output shows how far
    // the run got: list, patterns, log, then memory.
    EXPECT_EQ(r.out, kBanner + std::string("Size of QUILLFEN.lst: 6\nQUILLFEN: Can't open file QUILLFEN.ini.\n"));
    EXPECT_FALSE(exists(noPatterns + "/QUILLFEN.log"));

    /* The log cannot be created where a directory has its name. */
    const std::string noLog = temp_dir();
    put(noLog, "QUILLFEN.lst", "");
    put(noLog, "QUILLFEN.ini", "");
    // The directory makes the open fail whatever rights the test runs with. The expected output
    // lacks kSetUp, which fixes that the log is opened before the memory is allocated.
    std::filesystem::create_directory(noLog + "/QUILLFEN.log");
    r = run_tool({"_"}, noLog);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, kBanner + sizes("", "") + "QUILLFEN: Can't open file QUILLFEN.log.\n");
}

TEST(SearchMode, AMissingArchiveEndsTheRun)
{
    const std::string dir = temp_dir();
    archive(dir, "a.vlx", "x\n");
    // The failing name comes first so that a run which went on to a.vlx would show in the output.
    // The heading is printed before the archive is opened, so it appears even for a name that does
    // not exist.
    put(dir, "QUILLFEN.lst", "nope.vlx\na.vlx\n");
    put(dir, "QUILLFEN.ini", "x\n");
    const RunResult r = run_tool({"_"}, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, kBanner + sizes("nope.vlx\na.vlx\n", "x\n") + kSetUp + "Decompressing 'nope.vlx' ...\n");
    EXPECT_EQ(r.err, "Can't open input file: nope.vlx!\nSystem error: No such file or directory\n");
}

/* A side file full of binary noise, NUL and CR bytes, and a line far too
 * long, is read without harm. */
TEST(SearchMode, BinarySideFilesAreReadWithoutHarm)
{
    const std::string dir = temp_dir();
    archive(dir, "a.vlx", "abc\n");
    Bytes noise = random_bytes(1 << 20, 5);
    for (auto &b : noise)
        if (b == '\n') b = 'q'; /* one line of a megabyte: skipped */
    // The first LF closes the noise line, leaving "*" alone on its own line as the one usable
    // pattern. The reported size is 1048576 + 3 bytes.
    std::string ini = text(noise) + "\n*\n";
    put(dir, "QUILLFEN.lst", "a.vlx\n");
    put(dir, "QUILLFEN.ini", ini);
    const RunResult r = run_tool({"_"}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kBanner + sizes("a.vlx\n", ini) + kSetUp + "Decompressing 'a.vlx' ...\n" + wildcard("*", 1) +
                         total(1));
}

/* Several blocks decoded by several workers land in place: counts and log
 * are those of the original text, with any thread count. */
TEST(SearchMode, ManyBlocksGiveTheCountsOfTheOriginalText)
{
    const std::string dir = temp_dir();
    // With -b1 this makes four blocks, the last one short, so blocks finish out of order when
    // several threads decode.
    Bytes original = sample_text(3 * 1048576 + 12345);
    original.push_back('\n');
    archive(dir, "big.vlx", text(original), {"-b1"});
    const std::vector<std::string> patterns = {"the", "*return*", "#include*", "*(*)*"};
    std::string ini, expected = "Decompressing 'big.vlx' ...\n", expectedLog;
    uint32_t wildcardHits = 0;
    for (const auto &p : patterns) {
        ini += p + "\n";
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(p.data());
        // The expected values come from calling the matchers directly on the original text. The
        // test therefore checks decoding, placement and reporting, and does not judge the matchers
        // themselves.
        if (HasWildcard(bytes, int32_t(p.size()))) {
            FILE *log = tmpfile();
            const uint32_t hits = TrawlnetSearch(bytes, int32_t(p.size()), original.data(), int64_t(original.size()), log);
            // The stream must be repositioned between writing and reading. The int c keeps a 0xFF
            // byte distinct from EOF.
            rewind(log);
            for (int c; (c = fgetc(log)) != EOF;) expectedLog += char(c);
            fclose(log);
            wildcardHits += hits;
            expected += wildcard(p, hits);
        } else {
            expected += exact(p, Lodestar(bytes, int32_t(p.size()), original.data(), int64_t(original.size())));
        }
    }
    put(dir, "QUILLFEN.lst", "big.vlx\n");
    put(dir, "QUILLFEN.ini", ini);
    for (const char *threads : {"1", "4"}) {
        setenv("OMP_NUM_THREADS", threads, 1);
        // The extra words and the switch after "_" must leave the output and the log unchanged.
        for (const std::vector<std::string> &args : {std::vector<std::string>{"_"}, {"_", "x", "y", "-T"}}) {
            SCOPED_TRACE(std::string("threads ") + threads + " args " + std::to_string(args.size()));
            const RunResult r = run_tool(args, dir);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, kBanner + sizes("big.vlx\n", ini) + kSetUp + expected + total(wildcardHits));
            EXPECT_EQ(text(read_file(dir + "/QUILLFEN.log")), expectedLog);
        }
    }
    // Later tests in this process would otherwise run with the last thread count set here.
    unsetenv("OMP_NUM_THREADS");
}

std::string handMade(const std::vector<std::pair<int64_t, std::string>> &entries);

/* Many archives are restored side by side; what the run prints and logs,
 * and how it ends, must be exactly what one thread gives, restoring them one
 * at a time: for a list of small, empty and many-block archives, and for the
 * same list with a failing archive in the middle, whose message ends the run
 * and after which nothing is printed. */
TEST(SearchMode, ManyArchivesPrintAndLogAsOneAtATime)
{
    const std::string dir = temp_dir();
    const Bytes source = sample_text(2 * 1048576 + 5000);
    struct Part {
        size_t from, length;
        std::vector<std::string> switches;
    };
    std::vector<Part> parts;
    // Lengths are spread over 3000 to 62999 bytes without a random generator: i = 1 gives
    // 2654435761 % 60000 = 35761, so 38761 bytes. The furthest part ends well before the source
    // does.
    for (size_t i = 0; i < 40; ++i) parts.push_back({i * 7919, 3000 + (i * 2654435761u) % 60000, {}});
    parts[5].switches = {"-m0"};
    parts[9].switches = {"-f"};
    parts[12].length = 0;
    parts[17] = {0, source.size(), {"-b1"}}; /* three blocks */
    // Also three blocks, as 2101152 bytes is just over 2 MB. It stands after the place of the
    // failing archive and part 17 before it, so large archives lie on both sides.
    parts[30] = {1000, source.size() - 1000, {"-b1"}};
    std::vector<std::string> names(parts.size());
    // The names vector already has its full size, so each task writes just its own element and
    // nothing is reallocated under the others.
    parallel_for(parts.size(), [&](size_t i) {
        names[i] = "part" + std::to_string(i) + ".vlx";
        const Part &p = parts[i];
        archive(dir, names[i], text(Bytes(source.begin() + long(p.from), source.begin() + long(p.from + p.length))),
                p.switches);
    });
    put(dir, "QUILLFEN.ini", "the\n*return*\n#include*\nzq\n");
    const Bytes good = read_file(dir + "/part3.vlx");
    Bytes corrupt = good, cut = good;
    // Flipping one bit keeps the length, so this must be reported as corrupt data with code 2,
    // whereas the shortened copy runs out of bytes and ends with code 1.
    corrupt[good.size() - 40] ^= 0x10;
    cut.resize(good.size() - 7);
    write_file(dir + "/corrupt.vlx", corrupt);
    write_file(dir + "/cut.vlx", cut);
    put(dir, "notvlx.vlx", "vlx?this is text");
    // The offset plus three bytes ends at the maximum + 1, the smallest overrun possible.
    put(dir, "past.vlx", handMade({{int64_t(MaxSizeOfDecodedBuffer) - 2, "ab\n"}}));

    struct Case {
        const char *bad; /* put in the middle of the list; null: none */
        int code;
        // Expected standard error. It is empty for past.vlx because the size limit is reported on
        // standard output.
        std::string err;
    };
    const std::vector<Case> cases = {
        {nullptr, 0, ""},
        {"missing.vlx", 1, "Can't open input file: missing.vlx!\nSystem error: No such file or directory\n"},
        {"corrupt.vlx", 2, "\nThe compressed data is corrupted!\n"},
        {"cut.vlx", 1, "\nUnexpected end of file: cut.vlx!\n"},
        {"notvlx.vlx", 2, "This is not vlx archive or invalid compression method!\n"},
        {"past.vlx", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bad ? c.bad : "no failure");
        std::string lst;
        for (size_t i = 0; i < names.size(); ++i) {
            // The failing archive follows parts 0 to 20. With several workers, parts 21 and later
            // may already be restored when it fails, and they must leave no trace in the output or
            // the log.
            if (c.bad && i == 21) lst += std::string(c.bad) + "\n";
            lst += names[i] + "\n";
        }
        put(dir, "QUILLFEN.lst", lst);
        const RunResult one = run_tool({"_"}, dir, {"OMP_NUM_THREADS=1"});
        // Read at once, since the runs below write the same log file again.
        const std::string oneLog = text(read_file(dir + "/QUILLFEN.log"));
        EXPECT_EQ(one.code, c.code);
        EXPECT_EQ(one.err, c.err);
        if (c.bad) {
            const std::string last = std::string("Decompressing '") + c.bad + "' ...\n";
            const std::string limit = c.err.empty() ? "QUILLFEN: Decoded file exceeds 402653185 bytes.\n" : "";
            // The min keeps the start position from wrapping below zero when the output is shorter
            // than expected; the comparison then fails normally instead of substr throwing.
            EXPECT_EQ(one.out.substr(one.out.size() - std::min(one.out.size(), last.size() + limit.size())),
                      last + limit);
        }
        for (const char *threads : {"4", "15"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const RunResult many = run_tool({"_"}, dir, {std::string("OMP_NUM_THREADS=") + threads});
            EXPECT_EQ(many.code, one.code);
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
            EXPECT_EQ(text(read_file(dir + "/QUILLFEN.log")), oneLog);
        }
    }
}

/* The restore itself, with two small pieces for eight workers (as when
 * memory allows only a few): every archive comes back whole and in list
 * order, piece after piece, the caller's archive never waits for pieces
 * that later archives hold, and the workers that waited end when the list
 * does. */
TEST(SearchRestore, TwoPiecesForManyWorkers)
{
    const std::string dir = temp_dir();
    const Bytes source = sample_text(3 * 1048576);
    std::vector<Bytes> texts;
    std::vector<std::string> names;
    for (size_t i = 0; i < 12; ++i) {
        // The other lengths grow from 1000 to 331000 bytes, and each text starts 100 bytes further
        // on, so archives handed over in the wrong order would not compare equal.
        const size_t length = i == 4 ? 2 * 1048576 + 999 : 1000 + i * 30000; /* one archive of three blocks */
        texts.emplace_back(source.begin() + long(i * 100), source.begin() + long(i * 100 + length));
        names.push_back(dir + "/a" + std::to_string(i) + ".vlx");
    }
    parallel_for(texts.size(), [&](size_t i) { archive(dir, "a" + std::to_string(i) + ".vlx", text(texts[i]), {"-b1"}); });

    uint8_t *const buffer = static_cast<uint8_t *>(malloc(size_t(MaxSizeOfDecodedBuffer)));
    ASSERT_NE(buffer, nullptr);
    ArchiveRestore restore;
    restoreStart(&restore, names, buffer, 8, true, FEATURE_MULTITHREADING);
    // With two workers or fewer, two pieces would be enough for everyone and no worker would have
    // to wait.
    ASSERT_GT(restore.workers, 2);
    while (restore.freePieces.size() > 2) restore.freePieces.pop_back();
    // These fields are changed between restoreStart and the start of the restoring thread, while
    // no other thread reads them.
    restore.pieces = 2;
    restore.headPieces = 1;
    // At this size the three-block archive of 2098151 bytes needs at least 33 pieces, so the two
    // pieces have to be reused many times.
    restore.pieceBytes = 65536;
    std::thread restoring(restoreRun, &restore);
    for (size_t i = 0; i < names.size(); ++i) {
        Bytes got;
        DecodedPiece piece;
        bool last = false, sawLast = false;
        while (restoreNextPiece(&restore, i, &piece, &last)) {
            // Checked before sawLast is updated, so it fails if any piece follows one that was
            // marked last.
            EXPECT_FALSE(sawLast) << i;
            sawLast = last;
            // The bytes are copied before the release, because a released piece may be filled
            // again by a worker at once.
            got.insert(got.end(), piece.data, piece.data + piece.size);
            restoreReleasePiece(&restore, i, piece);
        }
        // The loop ending says just that no more pieces come; the exit code tells a complete
        // archive from a failed one.
        EXPECT_EQ(restore.archives[i].failure.exitCode, 0) << i;
        EXPECT_TRUE(got == texts[i]) << i;
        restoreNextArchive(&restore, i);
    }
    // The counters below are read without a lock, which is sound once the restoring thread has
    // ended.
    restoring.join();
    EXPECT_EQ(restore.inUse, 0);
    EXPECT_LE(restore.mostInUse, 2);
    restoreFinish(&restore);
    free(buffer);
}

/* Text whose lines cross the pieces' and blocks' ends in every way: runs
 * of LFs, lines past the tested length, a pattern's words split by them. */
Bytes crossingText(size_t size, const std::string &ending)
{
    // The size must not be zero, because the words are indexed modulo their length. The result is
    // at least that long and may run over by one line plus the ending.
    const Bytes words = sample_text(size);
    Bytes out;
    uint32_t x = 7;
    for (size_t at = 0; out.size() < size;) {
        // A fixed start value makes the text the same on every run; unsigned overflow simply
        // wraps. The first step gives x = 3429651764, hence kind 4, a line of 37 characters and
        // three LFs.
        x = x * 1103515245u + 12345u;
        const size_t kind = (x >> 16) % 8;
        // Five kinds in eight give 0 to 79 characters, so empty lines occur, two give 950 to 979,
        // and one gives 2000.
        const size_t len = kind < 5 ? (x >> 8) % 80 : kind < 7 ? 950 + (x >> 8) % 30 : 2000;
        // LFs in the sample become spaces, so that line ends come from this generator alone. The
        // position at runs on across lines.
        for (size_t i = 0; i < len; ++i, ++at) out.push_back(words[at % words.size()] == '\n' ? ' ' : words[at % words.size()]);
        out.insert(out.end(), kind == 4 ? 1 + (x >> 3) % 4 : 1, '\n');
    }
    out.insert(out.end(), ending.begin(), ending.end());
    return out;
}

/* The search as the search mode runs it over the restore's pieces, here
 * pieces of a few kilobytes of odd size, against the whole-buffer search
 * of the same text: archives of several block sizes (of the library's
 * writer, down to a few kilobytes), several in one list, so that pieces end
 * inside blocks, blocks inside pieces, and archives restored ahead and
 * streamed are both seen; counts and log are the whole buffer's. */
TEST(SearchRestore, PiecesSearchedAsTheyComeGiveTheWholeBuffersCountsAndLog)
{
    const std::string dir = temp_dir();
    struct Listed {
        int32_t blockSize;
        Bytes text;
    };
    // The 9000-byte text fits in one block, the empty one has no data at all, and the last is
    // three full blocks holding nothing but LFs.
    const std::vector<Listed> listed = {
        {4093, crossingText(40000, "\n\n")},  {65536, crossingText(300000, "")},
        {1 << 20, crossingText(9000, "end")}, {5000, Bytes{}},
        {7001, crossingText(60000, "\n\n\n")}, {3000, Bytes(9000, '\n')},
    };
    std::vector<std::string> names;
    for (size_t a = 0; a < listed.size(); ++a) {
        names.push_back(dir + "/p" + std::to_string(a) + ".vlx");
        vlx_settings s;
        vlx_settings_init(&s);
        s.block_size = listed[a].blockSize;
        FILE *f = fopen(names.back().c_str(), "wb");
        ASSERT_TRUE(f);
        vlx_writer *w = nullptr;
        // The writer uses the stream's descriptor directly and nothing is written through the
        // FILE, so the two cannot get out of step. The file is closed after the writer is finished
        // and freed.
        ASSERT_EQ(vlx_writer_open_fd(&w, &s, int64_t(listed[a].text.size()), fileno(f)), CODEC_OK);
        ASSERT_EQ(vlx_writer_push(w, listed[a].text.data(), listed[a].text.size()), CODEC_OK);
        ASSERT_EQ(vlx_writer_finish(w), CODEC_OK);
        vlx_writer_free(w);
        fclose(f);
    }
    // "\n\nT" cannot come from a pattern file, where LF ends a line; here it gives an exact match
    // that can be split between pieces at its LFs.
    const std::vector<std::string> patterns = {"the", "e", "\n\nT", "of the", "*", "@", "*the*", "T*E", "%", "##"};
    std::vector<PatternSearch> searches(patterns.size());
    for (size_t k = 0; k < patterns.size(); ++k) {
        // The searches point into the strings of patterns, which must stay unchanged for as long
        // as any copy of them is used.
        searches[k].pattern = reinterpret_cast<const uint8_t *>(patterns[k].data());
        searches[k].length = int32_t(patterns[k].size());
        searches[k].wildcard = HasWildcard(searches[k].pattern, searches[k].length);
    }
    const auto logText = [](FILE *f) {
        fflush(f);
        rewind(f);
        std::string out;
        for (int c; (c = getc(f)) != EOF;) out += char(c);
        return out;
    };

    uint8_t *const buffer = static_cast<uint8_t *>(malloc(size_t(MaxSizeOfDecodedBuffer)));
    ASSERT_NE(buffer, nullptr);
    /* The search mode's teams: this thread alone, and the sleeping crew. */
    ScanTeam solo(1), crew(std::max(2, omp_get_max_threads()));
    for (const size_t pieceBytes : {size_t(4099), size_t(30011)}) {
        SCOPED_TRACE("pieces of " + std::to_string(pieceBytes));
        ArchiveRestore restore;
        restoreStart(&restore, names, buffer, 4, true, FEATURE_MULTITHREADING);
        restore.pieceBytes = pieceBytes;
        std::thread restoring(restoreRun, &restore);
        for (size_t a = 0; a < listed.size(); ++a) {
            // Fresh copies per archive, so that counts do not carry over from the archive before.
            std::vector<PatternSearch> whole = searches, streamed = searches;
            FILE *wholeLog = tmpfile(), *log = tmpfile();
            const Bytes &text = listed[a].text;
            if (!text.empty())
                SearchPatterns(whole.data(), int32_t(whole.size()), text.data(), int64_t(text.size()), wholeLog);
            StreamScan scan;
            ASSERT_TRUE(scanStart(&scan, streamed.data(), int32_t(streamed.size()), 0));
            DecodedPiece piece;
            bool last = false;
            while (restoreNextPiece(&restore, a, &piece, &last)) {
                /* Slices as the search mode takes them while a block decodes. */
                for (size_t at = 0; at < piece.size;) {
                    // Until the last piece, slices are 1000 bytes for archive 0 and up to 1385 for
                    // archive 5: a piece of 4099 bytes goes in as four slices of 1000 and one of
                    // 99. The last piece is taken whole.
                    const size_t n = std::min<size_t>(piece.size - at, last ? piece.size : 1000 + a * 77);
                    scan.team = last ? &crew : &solo;
                    // The end flag is set just for the slice that finishes the text. Earlier
                    // slices get no log, so lines found in them must be kept by the scan and still
                    // come out in order.
                    scanPiece(&scan, piece.data + at, n, kScanCarry, last && at + n == piece.size, last ? log : nullptr);
                    at += n;
                }
                restoreReleasePiece(&restore, a, piece);
            }
            EXPECT_EQ(restore.archives[a].failure.exitCode, 0);
            ASSERT_TRUE(scanFinish(&scan, log));
            // The callback returns 0 when the whole chunk was written and 1 otherwise. This runs
            // after scanFinish and before scanEnd.
            ASSERT_TRUE(scanWriteLog(&scan, [](void *f, const void *b, size_t n) {
                return fwrite(b, 1, n, static_cast<FILE *>(f)) == n ? 0 : 1;
            }, log));
            scanEnd(&scan);
            restoreNextArchive(&restore, a);
            for (size_t k = 0; k < patterns.size(); ++k)
                EXPECT_EQ(streamed[k].count, text.empty() ? 0 : whole[k].count) << "archive " << a << " '" << patterns[k] << "'";
            EXPECT_TRUE(logText(log) == logText(wholeLog)) << "archive " << a;
            fclose(wholeLog);
            fclose(log);
        }
        restoring.join();
        restoreFinish(&restore);
    }
    free(buffer);
}

/* ---- Hand-made archives: entries that the compressor never writes ---- */

std::string handMade(const std::vector<std::pair<int64_t, std::string>> &entries)
{
    Archive a;
    a.block_count = int32_t(entries.size());
    // Offsets go into the archive as given, which is how the callers get entries that overlap,
    // leave gaps or lie outside the buffer.
    for (const auto &e : entries) a.entries.push_back({e.first, 1, 1, stored_block(Bytes(e.second.begin(), e.second.end()))});
    const Bytes bytes = serialise_archive(a);
    return std::string(bytes.begin(), bytes.end());
}

struct HostileCase {
    const char *name;
    std::string archive;
    int code;
    std::string out, err; /* what follows the "Decompressing" line */
};

TEST(SearchMode, UntrustedOffsetsNeverReachTheSearch)
{
    const int64_t max = int64_t(MaxSizeOfDecodedBuffer);
    const std::string limit = "QUILLFEN: Decoded file exceeds 402653185 bytes.\n";
    // Entries may come in any order but must cover the text without gap or overlap: the first case
    // builds "ab\nacd\n", with two "a" and two lines. Three bytes at max - 2 end one past the
    // buffer and hit the limit; at max - 3 they fit, but the bytes before them are uncovered, so
    // the data counts as corrupt.
    const std::vector<HostileCase> cases = {
        {"entries out of order", handMade({{4, "cd\n"}, {0, "ab\na"}}), 0,
         exact("a", 2) + wildcard("*", 2) + total(2), ""},
        {"overlapping entries", handMade({{0, "ab\na"}, {2, "cd\n"}}), 2, "", "\nThe compressed data is corrupted!\n"},
        {"a gap between entries", handMade({{0, "ab\n"}, {4, "cd\n"}}), 2, "", "\nThe compressed data is corrupted!\n"},
        {"the same entry twice", handMade({{0, "ab\n"}, {0, "ab\n"}}), 2, "", "\nThe compressed data is corrupted!\n"},
        {"fewer entries than announced", handMade({{0, "ab\n"}}).replace(4, 1, 1, char(2)), 1, "",
         "\nUnexpected end of file: h.vlx!\n"},
        {"negative offset", handMade({{-3, "ab\n"}}), 2, "",
         "\nThis is not vlx archive or invalid compression method!\n"},
        {"one byte past the buffer", handMade({{max - 2, "ab\n"}}), 1, limit, ""},
        {"far past the buffer", handMade({{int64_t(1) << 62, "ab\n"}}), 1, limit, ""},
        {"ends exactly at the buffer's end, uncovered", handMade({{max - 3, "ab\n"}}), 2, "",
         "\nThe compressed data is corrupted!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        put(dir, "h.vlx", c.archive);
        put(dir, "QUILLFEN.lst", "h.vlx\n");
        put(dir, "QUILLFEN.ini", "a\n*\n");
        const RunResult r = run_tool({"_"}, dir);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, kBanner + sizes("h.vlx\n", "a\n*\n") + kSetUp + "Decompressing 'h.vlx' ...\n" + c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
