/*
 * matchers_test.cpp - Lodestar, Trawlnet and the line search over buffers.
 */
#include "search/matchers.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <string>
#include <vector>

namespace {

using testing_support::Bytes;

// The pointer is borrowed from the string's own buffer, so the string must outlive each use. A
// temporary passed inside a call lives until that full expression ends, which covers the direct
// calls to the matchers.
const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Takes the pattern first and then the data, with both lengths coming from the strings, so NUL
// bytes inside either one are passed on as ordinary bytes.
uint32_t lodestar(const std::string &pattern, const std::string &data)
{
    return Lodestar(u8(pattern), int32_t(pattern.size()), u8(data), int64_t(data.size()));
}

// Counts by comparing at each start position, moving one byte at a time, so overlapping
// occurrences count separately: "aa" in "aaaa" gives 3. Callers must pass a pattern of at least
// one byte, because an empty one would match at every position, 4 times in "abc".
uint32_t naiveCount(const std::string &pattern, const std::string &data)
{
    uint32_t count = 0;
    // Written as a sum rather than as data.size() - pattern.size(), which is unsigned and would
    // wrap to a huge bound when the pattern is longer than the data. As it stands, the loop then
    // simply does not run.
    for (size_t p = 0; p + pattern.size() <= data.size(); ++p) count += data.compare(p, pattern.size(), pattern) == 0;
    return count;
}

/* A byte that occurs in neither string, so padding with it adds no occurrence. */
char filler(const std::string &a, const std::string &b)
{
    // Starts at 1 because 0 is the result for "no free byte"; the caller asserts that the result
    // is not 0 before it pads.
    for (int c = 1; c < 256; ++c)
        if (a.find(char(c)) == std::string::npos && b.find(char(c)) == std::string::npos) return char(c);
    return 0;
}

// The expected count includes overlapping occurrences and holds for the bare data as well as for
// the padded forms, since the padding byte can be part of no occurrence.
struct LodestarCase {
    const char *name;
    std::string pattern, data;
    uint32_t count;
};

TEST(Lodestar, CountsAreTheSameWithBothScansAndAnyPadding)
{
    // Strings that contain NUL are built with an explicit length, since the constructor from a
    // plain literal would stop at the first NUL. In the 0x80 and 0xFF row the hits start at
    // offsets 0 and 2 and share a byte; the trailing FF 80 is only a partial occurrence.
    const std::vector<LodestarCase> cases = {
        {"one byte", "a", "banana", 3},
        {"one byte absent", "z", "banana", 0},
        {"as long as the data, equal", "abcdef", "abcdef", 1},
        {"as long as the data, last byte differs", "abcdef", "abcdeg", 0},
        {"as long as the data, first byte differs", "abcdef", "xbcdef", 0},
        {"two equal bytes overlap", "aa", "aaaa", 3},
        {"repeated pair overlaps", "abab", "ababab", 2},
        {"self-overlapping run", "aaa", "aaaaaaa", 5},
        {"inner byte differs", "abcd", "abxd abcd", 1},
        {"high byte first", std::string("\xC3\xA9t\xC3\xA9"), std::string("caf\xC3\xA9 \xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9"), 2},
        {"high byte last", std::string("caf\xC3\xA9"), std::string("un caf\xC3\xA9, deux caf\xC3\xA9s"), 2},
        {"bytes 0x80 and 0xFF", std::string("\xFF\x80\xFF"), std::string("\xFF\x80\xFF\x80\xFF x\xFF\x80"), 2},
        {"case matters", "Word", "word WORD Word wORD", 1},
        {"across CR LF", "end\r\nnext", "the end\r\nnext line\nend\nnext", 1},
        {"NUL bytes are plain", std::string("a\0b", 3), std::string("a\0b a\0c a\0b", 11), 2},
        {"last byte also earlier in the pattern", "abcb", "abcbcb abcabcb", 2},
        {"pattern absent but its bytes common", "tion", "noit otin tino nation", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lodestar(c.pattern, c.data), c.count);
        const char pad = filler(c.pattern, c.data);
        ASSERT_NE(pad, 0);
        /* 960 bytes: direct scan; 961 and more: skip table; 200000: the
         * side-by-side runs.  Padding before and after the data. */
        for (size_t size : {size_t(960), size_t(961), size_t(200000)}) {
            // Guards the unsigned subtractions below: data longer than the target size would
            // otherwise ask for a padding of nearly the whole size_t range.
            ASSERT_LE(c.data.size(), size);
            const std::string after = c.data + std::string(size - c.data.size(), pad);
            // Moves the data to the very end of the buffer, so that a hit can finish on the last
            // byte, where a scan that stops one position early would lose it.
            const std::string before = std::string(size - c.data.size(), pad) + c.data;
            EXPECT_EQ(lodestar(c.pattern, after), c.count) << size;
            EXPECT_EQ(lodestar(c.pattern, before), c.count) << size;
        }
    }
}

TEST(Lodestar, NeverCountsWithoutAPatternOrWithAPatternLongerThanTheData)
{
    EXPECT_EQ(lodestar("", "abc"), 0u);
    EXPECT_EQ(lodestar("abcd", "abc"), 0u);
    // Calls the matcher directly with a valid one-byte pattern and zero bytes of data, the case
    // where there is no first byte to read.
    EXPECT_EQ(Lodestar(u8("a"), 1, u8(""), 0), 0u);
}

/* Small alphabets give many overlapping hits, also across the places where
 * the large-data scan cuts its work. */
TEST(Lodestar, MatchesANaiveCountOnRandomData)
{
    // The fixed seed makes each run produce the same data and patterns, so a failure can be
    // repeated.
    std::mt19937 gen(7);
    // The sizes sit on both sides of the 960/961 switch between scans and just above 65536, with
    // odd remainders, so that ends and cuts fall at uneven places.
    const std::vector<size_t> sizes = {1, 2, 17, 959, 960, 961, 962, 4096, 65536 + 3, 65536 + 64, 250001};
    for (size_t n : sizes) {
        for (int alphabet : {2, 4, 256}) {
            std::string data(n, 0);
            // With alphabet 2 the data holds only 'a' and 'b'. With 256 the sum wraps around in
            // the char, so each byte value can occur, including NUL and the values from 0x80 up.
            for (auto &ch : data) ch = char('a' + int(gen() % unsigned(alphabet)));
            for (int trial = 0; trial < 6; ++trial) {
                // The first three trials use patterns of 1 to 4 bytes, which hit often; the others
                // go up to 40 bytes. The cap at n keeps the pattern from being longer than the
                // data.
                const size_t length = 1 + gen() % std::min<size_t>(n, trial < 3 ? 4 : 40);
                // Since length is at most n, the divisor is at least 1. The pattern is then cut
                // from the data itself, so at least one occurrence exists and a scan that always
                // returns 0 cannot pass.
                const size_t at = gen() % (n - length + 1);
                const std::string pattern = data.substr(at, length);
                EXPECT_EQ(lodestar(pattern, data), naiveCount(pattern, data))
                    << "n=" << n << " alphabet=" << alphabet << " length=" << length;
            }
        }
    }
}

/* ---- Trawlnet ---------------------------------------------------------- */

/* The matcher exactly as the search mode defines it: backtracking, reading
 * the line's LF at its end. */
bool reference(const std::string &p, size_t i, const std::string &lineWithLf, size_t j)
{
    // The line's length without its LF. Position size is still readable and holds the LF, so c can
    // be loaded before the end of the line is checked.
    const size_t size = lineWithLf.size() - 1;
    auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Folds ASCII lower case to upper case and leaves other bytes as they are: 'a' (97) becomes
    // 65, while 0xE9 stays 0xE9 and so differs from 0xC9.
    auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    for (;;) {
        // A used-up pattern matches only if the line is used up too. This is what makes "hello"
        // reject "hello " with its trailing space.
        if (i == p.size()) return j == size;
        const unsigned char w = p[i], c = lineWithLf[j];
        switch (w) {
        case '*':
            // Tries the star as empty first; if the rest fails, the star takes one byte and i
            // stays on it. For "*aab" on "aaab", the empty star fails where 'b' meets the third
            // 'a'; after taking one byte, the rest "aab" matches.
            if (reference(p, i + 1, lineWithLf, j)) return true;
            if (j == size) return false;
            ++j;
            break;
        case '@':
            // Like the star, but i moves on after one byte is taken, so the wildcard stands for
            // zero or one byte: "@bc" accepts "bc" and "abc" but not "aabc".
            if (reference(p, i + 1, lineWithLf, j)) return true;
            if (j == size) return false;
            ++i, ++j;
            break;
        case '#':
            if (j == size) return false;
            ++i, ++j;
            break;
        case '$':
            if (!letter(c) || j == size) return false;
            ++i, ++j;
            break;
        case '%':
            // The LF at the end is not a letter, so the letter test alone would let this wildcard
            // take it. The check on j is what rejects "abc%" on "abc".
            if (letter(c) || j == size) return false;
            ++i, ++j;
            break;
        default:
            // At the end of the line c is the LF, which differs from any other plain byte, so no
            // separate end check is needed. This relies on patterns without LF: one with an LF
            // would step j past size. The patterns given to this function contain none.
            if (fold(w) != fold(c)) return false;
            ++i, ++j;
        }
    }
}

bool trawlnet(const std::string &pattern, const std::string &line)
{
    return Trawlnet(u8(pattern), int32_t(pattern.size()), 0, u8(line), int32_t(line.size()), 0);
}
// Takes the same arguments and start positions as the wrapper above, so the two matchers can be
// compared on identical input.
bool automaton(const std::string &pattern, const std::string &line)
{
    return TrawlnetAutomaton(u8(pattern), int32_t(pattern.size()), 0, u8(line), int32_t(line.size()), 0);
}

// What one line search produced: its return value and the exact bytes it wrote to the log, line
// ends included.
struct SearchResult {
    uint32_t count;
    std::string log;
};

/* chunks 0: the public TrawlnetSearch, which picks its own. */
SearchResult search(const std::string &pattern, const std::string &data, int32_t chunks = 0)
{
    // tmpfile opens in binary update mode, so CR and LF come back exactly as written, and the file
    // is removed when it is closed.
    FILE *log = tmpfile();
    const uint8_t *p = u8(pattern), *d = u8(data);
    const int32_t length = int32_t(pattern.size());
    const int64_t n = int64_t(data.size());
    // A count of 1 gives the single-piece scan that the chunked tests use as their baseline; other
    // nonzero values go straight to the chunked entry point.
    const uint32_t count = chunks ? TrawlnetSearchChunked(p, length, d, n, log, chunks)
                                  : TrawlnetSearch(p, length, d, n, log);
    std::string bytes;
    // A stream that was just written must be repositioned or flushed before it is read; rewind
    // does this and also goes back to the first byte.
    rewind(log);
    // c is an int so that a logged byte 0xFF, read as 255, stays distinct from EOF. In a char the
    // two could compare equal and cut the log short.
    for (int c; (c = fgetc(log)) != EOF;) bytes += char(c);
    fclose(log);
    return {count, bytes};
}

// The line is stored without its LF; the test adds one for the reference and for the line search.
struct TrawlnetCase {
    std::string pattern, line;
    bool match;
};

TEST(Trawlnet, MatchesWholeLinesWithEachWildcard)
{
    // Each row is checked by four routes, so an expected value must hold for a whole line, not for
    // a part of it. The "\r" rows show that a CR belongs to the line: "*.pdf" rejects
    // "report.pdf\r", while the '@' in "*.pdf@" takes the CR or nothing.
    const std::vector<TrawlnetCase> cases = {
        {"*", "", true},
        {"*", "any line at all", true},
        {"@", "", true},
        {"@", "x", true},
        {"@", "xy", false},
        {"#", "", false},
        {"#", "x", true},
        {"#", "xy", false},
        {"$$$", "aBc", true},
        {"$$$", "a1c", false},
        {"$$$", "\xE9\xE8\xE7", false},
        {"$$$", "ab", false},
        {"%%%", "123", true},
        {"%%%", "   ", true},
        {"%%%", "\xE9\xE8\xE7", true},
        {"%%%", "\r\t.", true},
        {"%%%", "12c", false},
        {"abc$", "abc", false},
        {"abc%", "abc", false},
        {"HELLO", "hello", true},
        {"hello", "HeLLo", true},
        {"hello", "hellp", false},
        {"hello", "hello ", false},
        {"1.5", "1.5", true},
        {"1.5", "1,5", false},
        {"[", "{", false}, /* only letters fold: 0x5B and 0x7B differ */
        {"^", "~", false},
        {"\xC9", "\xE9", false}, /* 8-bit letters do not fold */
        {"\xE9", "\xE9", true},
        {"*.pdf", "report.pdf", true},
        {"*.pdf", "report.pdf\r", false},
        {"*.pdf@", "report.pdf\r", true},
        {"*.pdf@", "report.pdf", true},
        {"*.pdf@", "report.pdf\r\r", false},
        {"a*", "abc", true},
        {"a*", "bac", false},
        {"*a", "bca", true},
        {"*a", "ab", false},
        {"@bc", "bc", true},
        {"@bc", "abc", true},
        {"@bc", "aabc", false},
        {"a@b@c", "abc", true},
        {"a@b@c", "axbyc", true},
        {"a@b@c", "axxbc", false},
        {"#*#", "ab", true},
        {"#*#", "a", false},
        {"*word*", "a Word in a line", true},
        {"*word*", "a wor d", false},
        {"*ab*ab", "xabyab", true},
        {"*ab*ab", "xabyabz", false},
        {"*aab", "aaab", true}, /* the star must give back a byte it took */
        {"**a**", "bab", true},
        {"*@*#", "", false},
        {"$%$", "a1B", true},
        {"$%$", "a1\xE9", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern + "' line '" + c.line + "'");
        EXPECT_EQ(trawlnet(c.pattern, c.line), c.match);
        EXPECT_EQ(automaton(c.pattern, c.line), c.match);
        EXPECT_EQ(reference(c.pattern, 0, c.line + "\n", 0), c.match);
        /* The line search finds the same, through its filter on plain bytes. */
        const SearchResult r = search(c.pattern, c.line + "\n");
        EXPECT_EQ(r.count, c.match ? 1u : 0u);
        EXPECT_EQ(r.log, c.match ? c.line + "\n" : "");
    }
}

TEST(Trawlnet, StartsAtTheGivenPatternAndLinePositions)
{
    const std::string pattern = "xx*c", line = "yyabc";
    // From position 2 the pattern is "*c" and the line is "abc", which match. Starting the pattern
    // at 0 puts "xx" against "ab" and fails.
    EXPECT_TRUE(Trawlnet(u8(pattern), 4, 2, u8(line), 5, 2));
    EXPECT_FALSE(Trawlnet(u8(pattern), 4, 0, u8(line), 5, 2));
    // Both positions are at the end, which is still in range: nothing is left on either side, so
    // it is a match.
    EXPECT_TRUE(Trawlnet(u8(pattern), 4, 4, u8(line), 5, 5));
    EXPECT_FALSE(Trawlnet(u8(pattern), 4, 5, u8(line), 5, 0)); /* positions out of range */
    EXPECT_FALSE(Trawlnet(u8(pattern), 4, 0, u8(line), 5, 6));
}

/* Backtracking alone would try about C(960, 12) ways here. */
TEST(Trawlnet, HostileLinesFinishAndAgreeWithTheAutomaton)
{
    const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
    const std::string line(960, 'a');
    // The line has no 'b', so plain backtracking would have to try each way of placing the twelve
    // 'a' parts before it could say no.
    EXPECT_FALSE(trawlnet(pattern, line));
    // This line is 961 bytes long and still matches: the limit of 960 bytes belongs to the line
    // search, not to the matcher.
    EXPECT_TRUE(trawlnet(pattern, line + "b"));
    const std::string optional = std::string(200, '@') + "b";
    // Each '@' may be empty or take a byte, so there are many ways to share out the line, and the
    // last byte is 'a' where 'b' is needed. In the accepted line below, 150 of the 200 take a byte
    // and 50 stay empty.
    EXPECT_FALSE(trawlnet(optional, std::string(201, 'a')));
    EXPECT_TRUE(trawlnet(optional, std::string(150, 'a') + "b"));
    // Dropping one 'a' before adding the 'b' keeps the second line at 960 bytes, the longest that
    // the search still tests. The first line has no 'b', so the count is 1.
    const SearchResult r = search(pattern, line + "\n" + line.substr(1) + "b\n");
    EXPECT_EQ(r.count, 1u);
}

TEST(Trawlnet, AgreesWithTheReferenceOnRandomPatternsAndLines)
{
    std::mt19937 gen(11);
    // The star appears twice so that it is drawn twice as often as the other bytes. The line bytes
    // add CR and an 8-bit byte but no LF, so a generated line never splits in two.
    const std::string patternBytes = "aB1 *@#$%*";
    const std::string lineBytes = "aAbB1 \r\xE9";
    for (int trial = 0; trial < 20000; ++trial) {
        std::string pattern(gen() % 9, 0), line(gen() % 13, 0);
        for (auto &c : pattern) c = patternBytes[gen() % patternBytes.size()];
        for (auto &c : line) c = lineBytes[gen() % lineBytes.size()];
        const bool expected = reference(pattern, 0, line + "\n", 0);
        ASSERT_EQ(trawlnet(pattern, line), expected) << "'" << pattern << "' '" << line << "'";
        ASSERT_EQ(automaton(pattern, line), expected) << "'" << pattern << "' '" << line << "'";
    }
    /* Whole buffers: the count is the number of lines the reference accepts. */
    for (int trial = 0; trial < 300; ++trial) {
        // Unlike above, the pattern here has at least one byte.
        std::string pattern(1 + gen() % 6, 0), data;
        for (auto &c : pattern) c = patternBytes[gen() % patternBytes.size()];
        uint32_t expected = 0;
        std::string expectedLog;
        const int lines = 1 + int(gen() % 30);
        for (int k = 0; k < lines; ++k) {
            std::string line(gen() % 8, 0);
            for (auto &c : line) c = lineBytes[gen() % lineBytes.size()];
            data += line + "\n";
            if (reference(pattern, 0, line + "\n", 0)) ++expected, expectedLog += line + "\n";
        }
        // True when the last generated line is empty and others come before it, as in "a\n\n". The
        // loop counted that line if the pattern accepts an empty one, so its count and the single
        // LF it logged are taken back. Data of just "\n" has size 1 and keeps its hit.
        if (data.size() >= 2 && data[data.size() - 2] == '\n' && reference(pattern, 0, "\n", 0)) {
            --expected; /* the empty line after a final pair of LFs is not tested */
            expectedLog.pop_back();
        }
        const SearchResult r = search(pattern, data);
        ASSERT_EQ(r.count, expected) << "'" << pattern << "'";
        ASSERT_EQ(r.log, expectedLog) << "'" << pattern << "'";
    }
}

/* ---- The line search ---------------------------------------------------- */

struct LineSearchCase {
    const char *name;
    std::string pattern, data;
    uint32_t count;
    std::string log;
};

TEST(TrawlnetSearch, CutsLinesAndLogsEachHitWithItsLineEnd)
{
    const std::string line960(960, 'a'), line961(961, 'a');
    // Expected logs hold whole lines in data order, each ending in LF, even where the data has
    // none: "ab\ncd" logs "ab\ncd\n". A line counts once however many ways it matches.
    const std::vector<LineSearchCase> cases = {
        {"every line, empty ones too", "*", "a\n\nb\n", 3, "a\n\nb\n"},
        {"one LF alone is one empty line", "*", "\n", 1, "\n"},
        {"data that starts with LF", "*", "\nabc\n", 2, "\nabc\n"},
        {"the empty line after a final pair of LFs is not tested", "*", "a\n\n", 1, "a\n"},
        {"inner empty lines are tested", "@", "a\n\n\nbc\n", 3, "a\n\n\n"},
        {"a final line without LF gets one", "*", "ab\ncd", 2, "ab\ncd\n"},
        {"a final line of one byte without LF is tested", "*", "ab\nc", 2, "ab\nc\n"},
        {"the same through the filter on plain bytes", "*c*", "ab\nc", 1, "c\n"},
        {"a single line without LF", "$$", "xy", 1, "xy\n"},
        {"CR LF lines keep their CR", "*.pdf@", "a.pdf\r\nb.txt\r\nC.PDF\r\n", 2, "a.pdf\r\nC.PDF\r\n"},
        {"CR LF lines end in CR", "*.pdf", "a.pdf\r\nb.txt\r\n", 0, ""},
        {"960 bytes are tested", "*", line960 + "\n", 1, line960 + "\n"},
        {"961 bytes are skipped", "*", line961 + "\nb\n", 1, "b\n"},
        {"961 bytes are skipped by the filter too", "a*", line961 + "\na\n", 1, "a\n"},
        {"plain bytes match only inside one line", "*a b*", "xa\nb\na b\n", 1, "a b\n"},
        {"two hits on one line count once", "*the*", "the cat and the hat\nno\n", 1, "the cat and the hat\n"},
        {"a long line without LF between hits", "a*", "a1\n" + std::string(5000, 'x') + "\na2", 2, "a1\na2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SearchResult r = search(c.pattern, c.data);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.log, c.log);
        // Without a log file the count must stay the same.
        EXPECT_EQ(TrawlnetSearch(u8(c.pattern), int32_t(c.pattern.size()), u8(c.data), int64_t(c.data.size()), nullptr),
                  c.count);
    }
}

/* Real text: the filtered search and a plain line-by-line loop agree. */
TEST(TrawlnetSearch, AgreesWithALineByLineLoopOnRealText)
{
    const Bytes text = testing_support::sample_text(1 << 20);
    const std::string data(text.begin(), text.end());
    for (const std::string pattern : {"*the*", "*RETURN*", "#include*", "*;", "*(*)*", "$$$*", "*e*e*e*", "*zqzq*"}) {
        uint32_t expected = 0;
        for (size_t start = 0; start < data.size();) {
            // The last line may have no LF; its end is then the end of the data.
            size_t end = data.find('\n', start);
            if (end == std::string::npos) end = data.size();
            const std::string line = data.substr(start, end - start);
            // The length is tested first, so the backtracking reference never runs on a line that
            // the search would skip.
            expected += line.size() <= 960 && reference(pattern, 0, line + "\n", 0);
            // Stops after the last line, and also when only one more LF follows, because the
            // search does not test that final empty line. For "a\n\n", end is 1 and end + 2 equals
            // the size 3, so the loop leaves after "a".
            if (end + 1 >= data.size() || (end + 2 == data.size() && data.back() == '\n')) break;
            start = end + 1;
        }
        EXPECT_EQ(search(pattern, data).count, expected) << pattern;
    }
}

/* ---- Chunked scans -------------------------------------------------------- */

/* Sets the default team size for the scope of a test. */
struct TeamSize {
    // Member initializers run before the constructor body, so this reads the old team size before
    // it is replaced. The destructor puts it back, also when a failed ASSERT returns early from
    // the test.
    const int saved = omp_get_max_threads();
    explicit TeamSize(int threads) { omp_set_num_threads(threads); }
    ~TeamSize() { omp_set_num_threads(saved); }
};

const int kTeams[] = {1, 2, 3, 16};

std::string repeated(const std::string &piece, size_t times)
{
    std::string s;
    while (times-- > 0) s += piece;
    return s;
}

// Has no expected count: the tests derive it from a naive count or a single-chunk search, so rows
// can be added without working out results by hand.
struct ChunkCase {
    const char *name;
    std::string pattern, data;
};

/* Buffers whose lines, CR LF pairs, overlong lines and occurrences fall on
 * chunk edges for some chunk count; each is cut into 1 to n pieces. */
std::vector<ChunkCase> chunkCases()
{
    const Bytes text = testing_support::sample_text(20000);
    const std::string sample(text.begin(), text.end());
    // The 200-byte pattern over 3000 bytes covers several chunks when the data is cut into 64,
    // about 47 bytes each. The overlong row puts a skipped line of 961 bytes next to a tested one
    // of 960, both made of bytes the pattern would accept.
    return {
        {"real text", "*the*", sample},
        {"real text, exact", "the", sample},
        {"short lines", "*a*", repeated("a\nba\n\nccc\n", 200)},
        {"lines cut everywhere, no plain byte", "@", repeated("x\n\n", 300)},
        {"CR LF lines", "*.pdf@", repeated("a.pdf\r\nb.txt\r\nC.PDF\r\n", 100)},
        {"CR LF pairs, exact", "f\r\nb", repeated("a.pdf\r\nb.txt\r\n", 100)},
        {"overlong lines between hits", "a*", repeated("a1\n" + std::string(961, 'a') + "\n" + std::string(960, 'a') + "\n", 3)},
        {"overlong lines, no plain byte", "*", repeated(std::string(1500, 'x') + "\nyy\n", 4)},
        {"no final LF", "*b", repeated("ab\n", 500) + "ab"},
        {"a final byte without LF", "*", repeated("ab\n", 500) + "c"},
        {"a final pair of LFs", "*", repeated("ab\n", 500) + "\n"},
        {"only LFs", "*", std::string(700, '\n')},
        {"no LF at all", "*x*", std::string(3000, 'x')},
        {"overlapping occurrences", "aa", std::string(2000, 'a')},
        {"a pattern longer than a chunk", repeated("ab", 100), repeated("ab", 1500)},
        {"a pattern as long as the data", repeated("ab", 600), repeated("ab", 600)},
        {"empty data", "*", ""},
    };
}

TEST(Chunked, LodestarCountsAsOneScanWithAnyChunksAndTeam)
{
    for (const ChunkCase &c : chunkCases()) {
        SCOPED_TRACE(c.name);
        const uint8_t *p = u8(c.pattern), *d = u8(c.data);
        const int32_t length = int32_t(c.pattern.size());
        const int64_t n = int64_t(c.data.size());
        // The exact scan takes wildcard characters as plain bytes, so "*the*" is searched here as
        // those five characters.
        const uint32_t serial = naiveCount(c.pattern, c.data);
        ASSERT_EQ(LodestarChunked(p, length, d, n, 1), serial);
        for (const int team : kTeams) {
            // Must be a named object: a temporary would be destroyed at the end of this statement
            // and restore the team size before the scans run.
            const TeamSize size(team);
            // The last entry asks for as many chunks as there are bytes, so that cuts can fall
            // inside each CR LF pair and each occurrence. For the empty data it is 0.
            for (const int32_t chunks : {2, 3, 7, 64, int32_t(n)})
                ASSERT_EQ(LodestarChunked(p, length, d, n, chunks), serial) << team << " threads, " << chunks;
        }
    }
}

TEST(Chunked, LineSearchLogsAsOneScanWithAnyChunksAndTeam)
{
    for (const ChunkCase &c : chunkCases()) {
        SCOPED_TRACE(c.name);
        // One chunk gives the reference result; comparing logs as well as counts shows that hits
        // from different chunks are written in data order.
        const SearchResult serial = search(c.pattern, c.data, 1);
        for (const int team : kTeams) {
            const TeamSize size(team);
            // For the empty data the last value is 0, which makes the helper call the public
            // search instead of the chunked one.
            for (const int32_t chunks : {2, 3, 7, 64, int32_t(c.data.size())}) {
                const SearchResult r = search(c.pattern, c.data, chunks);
                ASSERT_EQ(r.count, serial.count) << team << " threads, " << chunks;
                ASSERT_EQ(r.log, serial.log) << team << " threads, " << chunks;
            }
        }
    }
}

/* Every case's pattern over every case's data in one call: each search gets
 * the count of its own serial scan, and the log holds each wildcard
 * pattern's serial log, pattern after pattern, whatever the mix of exact and
 * wildcard patterns, the chunks and the team. */
TEST(Chunked, ManyPatternsAtOnceGiveEachOnesSerialResults)
{
    const std::vector<ChunkCase> cases = chunkCases();
    for (const ChunkCase &data : cases) {
        SCOPED_TRACE(data.name);
        const int64_t n = int64_t(data.data.size());
        // One entry more than there are cases, for the empty pattern at the end. The entries point
        // into the strings of cases, which must stay alive and unchanged while they are used.
        std::vector<PatternSearch> searches(cases.size() + 1);
        std::string expected_log;
        std::vector<uint32_t> expected(cases.size());
        for (size_t k = 0; k < cases.size(); ++k) {
            searches[k].pattern = u8(cases[k].pattern);
            searches[k].length = int32_t(cases[k].pattern.size());
            searches[k].wildcard = HasWildcard(searches[k].pattern, searches[k].length);
            // Exact patterns contribute a count but nothing to the log, so only wildcard patterns
            // reach the lines that extend the expected log.
            if (!searches[k].wildcard) {
                expected[k] = naiveCount(cases[k].pattern, data.data);
                continue;
            }
            const SearchResult serial = search(cases[k].pattern, data.data, 1);
            expected[k] = serial.count;
            expected_log += serial.log;
        }
        searches.back().pattern = u8(""); /* an empty exact pattern counts nothing */
        for (const int team : {1, 3}) {
            const TeamSize size(team);
            for (const int32_t chunks : {1, 3, 64}) {
                FILE *log = tmpfile();
                // The same entries are used again for each team and chunk count without being
                // reset, so a call that added to the old counts instead of replacing them would
                // fail from the second round on.
                SearchPatterns(searches.data(), int32_t(searches.size()), u8(data.data), n, chunks, log);
                std::string bytes;
                rewind(log);
                for (int c; (c = fgetc(log)) != EOF;) bytes += char(c);
                fclose(log);
                for (size_t k = 0; k < cases.size(); ++k)
                    ASSERT_EQ(searches[k].count, expected[k]) << cases[k].pattern << ", " << chunks;
                ASSERT_EQ(searches.back().count, 0u);
                ASSERT_EQ(bytes, expected_log) << team << " threads, " << chunks;
            }
        }
    }
}

/* Above the size limit the public scans cut the data themselves. */
TEST(Chunked, LargeBuffersGiveTheSerialResults)
{
    // Three times the limit, so that the public functions take their path for large data without
    // being given a chunk count.
    const Bytes text = testing_support::sample_text(size_t(3 * MATCHERS_PARALLEL_LIMIT));
    const std::string data(text.begin(), text.end());
    for (const int team : {1, 3, 16}) {
        const TeamSize size(team);
        for (const std::string pattern : {"*the*", "$$$*", "*e*e*e*", "*"}) {
            // The first search is forced into one piece and the second picks its own chunks; both
            // must agree in count and in log.
            const SearchResult serial = search(pattern, data, 1), r = search(pattern, data);
            EXPECT_EQ(r.count, serial.count) << pattern;
            EXPECT_EQ(r.log, serial.log) << pattern;
        }
        // "ing\n" holds an LF, which the exact scan treats like any other byte, so its hits reach
        // over the end of a line.
        for (const std::string pattern : {"the", "e", "ing\n"})
            EXPECT_EQ(lodestar(pattern, data), naiveCount(pattern, data)) << pattern;
    }
}

} // namespace
