/*
 * trawlnet_fuzz.cpp - the wildcard matcher Trawlnet, its automaton and the
 * line search TrawlnetSearch against a plain implementation of the rules.
 *
 * Input: the pattern length, a byte of start positions, the pattern, then
 * the data.  The data is matched as one line (from the given pattern and
 * line positions) by Trawlnet, TrawlnetAutomaton and a table of the rules
 * over every pair of positions; then it is searched line by line, with the
 * count and the log compared with a plain line cutter over the same table.
 */
#include "fuzz/fuzz_support.h"
#include "search/matchers.h"

namespace fuzz_trawlnet {

using namespace vlx_fuzz;

bool letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
uint8_t folded(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }

/* fits[i][j]: pattern bytes i.. match line bytes j.. as a whole.  '*' takes
 * any run, '@' one byte or none, '#' one byte, '$' one letter, '%' one
 * non-letter; other bytes match themselves, ASCII letters folded. */
FUZZ_PLAIN bool reference(const uint8_t *pattern, int32_t length, int32_t i0, const uint8_t *line, int32_t size, int32_t j0)
{
    if (length > 255 || i0 < 0 || i0 > length || j0 < 0 || j0 > size) return false;
    const size_t w = size_t(size) + 1;
    static std::vector<uint8_t> fits; /* kept between calls: one line after another */
    fits.assign((size_t(length) + 1) * w, 0);
    fits[size_t(length) * w + size_t(size)] = 1;
    for (int32_t i = length - 1; i >= 0; --i)
        for (int32_t j = size; j >= 0; --j) {
            const uint8_t c = pattern[i];
            const bool more = j < size;
            const bool next = more && fits[size_t(i + 1) * w + size_t(j + 1)];
            bool f;
            switch (c) {
            case '*': f = fits[size_t(i + 1) * w + size_t(j)] || (more && fits[size_t(i) * w + size_t(j + 1)]); break;
            case '@': f = fits[size_t(i + 1) * w + size_t(j)] || next; break;
            case '#': f = next; break;
            case '$': f = next && letter(line[j]); break;
            case '%': f = next && !letter(line[j]); break;
            default: f = next && folded(c) == folded(line[j]); break;
            }
            fits[size_t(i) * w + size_t(j)] = f;
        }
    return fits[size_t(i0) * w + size_t(j0)];
}

/* Lines end at LF or at the end of the data; lines above 960 bytes are not
 * tested; the search ends after the last line, or before the empty line
 * after a final pair of LFs.  A hit is logged with its LF, or with one LF
 * added when the data ended it. */
FUZZ_PLAIN uint32_t search(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n, std::string &log)
{
    uint32_t count = 0;
    if (n <= 0 || length > 255) return 0;
    for (int64_t start = 0;;) {
        int64_t end = start;
        while (end < n && data[end] != '\n') ++end;
        const int64_t size = end - start;
        if (size <= TRAWLNET_LINE_LIMIT && reference(pattern, length, 0, data + start, int32_t(size), 0)) {
            ++count;
            log.append(reinterpret_cast<const char *>(data + start), size_t(size));
            log.push_back('\n');
        }
        const int64_t next = end + 1;
        if (next >= n || (next == n - 1 && data[next] == '\n')) break;
        start = next;
    }
    return count;
}

int run(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const int32_t length = r.byte();
    const uint8_t starts = r.byte();
    if (r.left() < size_t(length)) return 0;
    const Exact pattern(size_t(length), r.rest(), size_t(length));
    const int64_t n = int64_t(std::min<size_t>(r.left() - size_t(length), 16384));
    const Exact text(size_t(n), r.rest() + length, size_t(n));

    if (n <= 2048) {
        const int32_t i = std::min<int32_t>(starts & 15, length), j = std::min<int32_t>(starts >> 4, int32_t(n));
        const bool want = reference(pattern.p, length, i, text.p, int32_t(n), j);
        FUZZ_REQUIRE(Trawlnet(pattern.p, length, i, text.p, int32_t(n), j) == want);
        FUZZ_REQUIRE(TrawlnetAutomaton(pattern.p, length, i, text.p, int32_t(n), j) == want);
    }

    std::string expected;
    const uint32_t want = search(pattern.p, length, text.p, n, expected);
    char *logged = nullptr;
    size_t logged_size = 0;
    FILE *log = open_memstream(&logged, &logged_size);
    if (!log) return 0;
    const uint32_t got = TrawlnetSearch(pattern.p, length, text.p, n, log);
    fclose(log);
    const std::string written(logged, logged_size);
    free(logged);
    FUZZ_REQUIRE(got == want);
    FUZZ_REQUIRE(written == expected);
    FUZZ_REQUIRE(TrawlnetSearch(pattern.p, length, text.p, n, nullptr) == want);
    return 0;
}

} // namespace fuzz_trawlnet

VLX_FUZZ_ENTRY(fuzz_trawlnet::run)
