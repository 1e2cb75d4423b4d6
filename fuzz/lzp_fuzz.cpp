/*
 * lzp_fuzz.cpp - the LZP decoder, vlx_lzp_reverse, on any stream.
 *
 * Input: the minimum length (4 + byte % 252), the hash bits (10 + byte % 19),
 * three bytes of output capacity (up to the cap), then the stream.  The
 * result is compared with a plain decoder of the same stream format written
 * here (one byte at a time, a map for the table); what decodes is encoded
 * again and must decode to itself, and the team's encoder (chunks, warm-up
 * and team taken from the length) must give the same result and bytes.
 */
#include "fuzz/fuzz_support.h"
#include "lzp/lzp.h"

#include <unordered_map>

namespace fuzz_lzp {

using namespace vlx_fuzz;

/* The stream format: four bytes as they are; then, per token, the slot of
 * the last four output bytes is read and set to the current position; a
 * 242 with a filled slot is followed by 255 (a literal 242) or a length
 * (runs of 254 add 254 each, the last byte adds itself, min_length more);
 * any other byte, or a 242 with an empty slot, is a literal. */
FUZZ_PLAIN int32_t reference(const uint8_t *in, int32_t m, Bytes &out, int32_t capacity, int32_t L, int32_t bits)
{
    if (m < 4) return CODEC_ERR_TRUNCATED;
    if (capacity < 4) return CODEC_ERR_CORRUPT;
    out.assign(in, in + 4);
    std::unordered_map<uint32_t, int32_t> table;
    const uint32_t mask = (uint32_t(1) << bits) - 1;
    int32_t s = 4;
    while (s < m) {
        const size_t o = out.size();
        const uint32_t x = uint32_t(out[o - 4]) << 24 | uint32_t(out[o - 3]) << 16 | uint32_t(out[o - 2]) << 8 | out[o - 1];
        const uint32_t slot = (x ^ (x >> 15) ^ (x >> 3)) & mask;
        const auto found = table.find(slot);
        const int32_t c = found == table.end() ? 0 : found->second;
        table[slot] = int32_t(o);
        const uint8_t t = in[s++];
        if (t != 242 || c == 0) {
            if (int64_t(o) >= capacity) return CODEC_ERR_CORRUPT;
            out.push_back(t);
            continue;
        }
        if (s >= m) return CODEC_ERR_CORRUPT;
        uint8_t u = in[s++];
        if (u == 255) {
            if (int64_t(o) >= capacity) return CODEC_ERR_CORRUPT;
            out.push_back(242);
            continue;
        }
        int64_t len = L;
        while (u == 254) {
            len += 254;
            if (len > capacity - int64_t(o) || s >= m) return CODEC_ERR_CORRUPT;
            u = in[s++];
        }
        len += u;
        if (len > capacity - int64_t(o)) return CODEC_ERR_CORRUPT;
        for (int64_t i = 0; i < len; ++i) {
            const uint8_t v = out[size_t(c + i)]; /* may be a byte this match wrote */
            out.push_back(v);
        }
    }
    return int32_t(out.size());
}

int run(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const int32_t min_length = 4 + r.byte() % 252;
    const int32_t hash_bits = 10 + r.byte() % 19;
    const uint32_t claim = uint32_t(r.byte()) | uint32_t(r.byte()) << 8 | uint32_t(r.byte()) << 16;
    const int32_t capacity = int32_t(claim % uint32_t(kMaxData + 1));
    const int32_t m = int32_t(r.left());
    Exact stream(size_t(m), r.rest(), size_t(m));

    Exact out{size_t(capacity)};
    const int32_t got = vlx_lzp_reverse(stream.p, m, out.p, capacity, min_length, hash_bits);
    Bytes expected;
    const int32_t want = reference(stream.p, m, expected, capacity, min_length, hash_bits);
    FUZZ_REQUIRE(got == want);
    if (got < 0) return 0;
    FUZZ_REQUIRE(memcmp(out.p, expected.data(), size_t(got)) == 0);

    Exact coded{size_t(got)};
    const int32_t e = vlx_lzp_forward(out.p, coded.p, got, hash_bits, min_length);
    if (hash_bits <= 16 && got >= 16) {
        const int32_t chunks = 2 + got % 7, warmup = got % 3 == 0 ? 0 : 1 + (got / 3) % 4096;
        Exact team{size_t(got)};
        const int32_t t = vlx_lzp_forward_chunked(out.p, team.p, got, hash_bits, min_length, chunks, warmup, 1 + got % 3);
        FUZZ_REQUIRE(t == e);
        if (e > 0) FUZZ_REQUIRE(memcmp(team.p, coded.p, size_t(e)) == 0);
    }
    if (e < 0) return 0;
    FUZZ_REQUIRE(e >= 4 && e < got - 16);
    Exact back{size_t(got)};
    FUZZ_REQUIRE(vlx_lzp_reverse(coded.p, e, back.p, got, min_length, hash_bits) == got);
    FUZZ_REQUIRE(memcmp(back.p, out.p, size_t(got)) == 0);
    return 0;
}

} // namespace fuzz_lzp

VLX_FUZZ_ENTRY(fuzz_lzp::run)
