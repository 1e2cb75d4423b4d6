/*
 * lodestar_fuzz.cpp - the exact scanner Lodestar against a plain count of
 * every position.
 *
 * Input: the pattern length, a repeat byte, the pattern, then the data; with
 * the repeat byte's top bit the data is repeated to (byte & 127) * 1 KiB, so
 * that both strategies and the four-lane skip scan of large data are met.
 */
#include "fuzz/fuzz_support.h"
#include "search/matchers.h"

namespace fuzz_lodestar {

using namespace vlx_fuzz;

FUZZ_PLAIN uint32_t reference(const uint8_t *pattern, int32_t length, const uint8_t *data, int64_t n)
{
    if (length < 1 || length > n) return 0;
    uint32_t count = 0;
    for (int64_t p = 0; p + length <= n; ++p) {
        int32_t i = 0;
        while (i < length && data[p + i] == pattern[i]) ++i;
        count += i == length;
    }
    return count;
}

int run(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const int32_t length = r.byte();
    const uint8_t repeat = r.byte();
    if (r.left() < size_t(length)) return 0;
    const Exact pattern(size_t(length), r.rest(), size_t(length));
    const uint8_t *text = r.rest() + length;
    const size_t text_size = r.left() - size_t(length);
    const Bytes d = repeat & 0x80 ? tile(text, text_size, size_t(repeat & 0x7F) * 1024) : Bytes(text, text + text_size);
    const Exact buffer(d.size(), d.data(), d.size());
    const int64_t n = int64_t(d.size());
    FUZZ_REQUIRE(Lodestar(pattern.p, length, buffer.p, n) == reference(pattern.p, length, buffer.p, n));
    return 0;
}

} // namespace fuzz_lodestar

VLX_FUZZ_ENTRY(fuzz_lodestar::run)
