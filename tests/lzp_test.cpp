/*
 * lzp_test.cpp - LZP stream bytes for known inputs, round trips over real
 * data, and the decoder on damaged or hostile streams.
 *
 * Buffers handed to the codec are sized exactly (stream m bytes, output
 * capacity bytes), so the sanitizer build catches any access past them.
 */
#include "lzp/lzp.h"
#include "libvlx/internal.h"
#include "libvlx/vlx.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

constexpr uint8_t FLAG = 242, ESC = 255, MORE = 254;

struct Encoded {
    int32_t result;
    Bytes stream; /* the first result bytes of the output on success */
};

Encoded encode(const Bytes &data, int32_t hash_bits, int32_t min_length)
{
    Bytes out(data.size());
    const int32_t r = vlx_lzp_forward(data.data(), out.data(), int32_t(data.size()), hash_bits, min_length);
    if (r >= 0) out.resize(size_t(r));
    return {r, out};
}

struct Decoded {
    int32_t result;
    Bytes data; /* the first result bytes of the output on success */
};

Decoded decode(const Bytes &stream, int32_t capacity, int32_t min_length, int32_t hash_bits)
{
    const Bytes in(stream); /* exactly m bytes */
    Bytes out(static_cast<size_t>(capacity));
    const int32_t r = vlx_lzp_reverse(in.data(), int32_t(in.size()), out.data(), capacity, min_length, hash_bits);
    if (r >= 0) out.resize(size_t(r));
    return {r, out};
}

Bytes run(size_t n, uint8_t value) { return Bytes(n, value); }

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }

/* Real text, with one frequent letter turned into the match flag so that
 * escapes are everywhere. */
/* Text with the long repeats of real documents (quoted passages, repeated
 * headers): the fixed prose, and after every 4000 bytes of it a copy of 1000
 * bytes that stood 30,000 bytes earlier (or at the start). */
Bytes repeating_text(size_t n)
{
    const Bytes prose = sample_text(n);
    Bytes out;
    for (size_t p = 0; out.size() < n; p += 4000) {
        out.insert(out.end(), prose.begin() + long(p % prose.size()), prose.begin() + long(std::min(prose.size(), p % prose.size() + 4000)));
        const size_t from = out.size() > 31000 ? out.size() - 31000 : 0;
        const Bytes quote(out.begin() + long(from), out.begin() + long(from + 1000));
        out.insert(out.end(), quote.begin(), quote.end());
    }
    out.resize(n);
    return out;
}

Bytes flag_heavy_text(size_t n)
{
    Bytes t = repeating_text(n);
    for (uint8_t &b : t)
        if (b == 'e') b = FLAG;
    return t;
}

/* Text, noise, runs and periods (match sources that overlap their
 * destination at distances below eight, from eight to 96, and above) in one
 * block. */
Bytes mixed_block()
{
    Bytes period3, period11, period100;
    for (int i = 0; i < 3000; ++i) period3.push_back(uint8_t("xy\xf2"[i % 3]));
    for (int i = 0; i < 5000; ++i) period11.push_back(uint8_t("0123456789\xfe"[i % 11]));
    const Bytes unit = random_bytes(100, 9);
    for (int i = 0; i < 2000; ++i) period100.push_back(unit[size_t(i % 100)]);
    const Bytes text = repeating_text(60000);
    return concat({text, random_bytes(20000, 5), run(4000, 0), period3, text, period11, period100,
                   random_bytes(3000, 6), run(700, FLAG), Bytes(text.begin(), text.begin() + 9000)});
}

/* The encoder reduced to what decides its bytes: at a filled slot a match is
 * taken exactly when the data at p and at the candidate agree on L bytes or
 * more, and it is as long as they agree.  The real encoder's quick rejections
 * (the word at L - 4, the mark of an earlier near miss) only ever reject
 * candidates that agree on fewer than L bytes, so the bytes must be equal. */
Bytes plain_encoder(const Bytes &in, int32_t bits, int32_t L)
{
    const int32_t n = int32_t(in.size());
    std::vector<int32_t> table(size_t(1) << bits, 0);
    Bytes out(in.begin(), in.begin() + 4);
    int32_t p = 4;
    while (p < n) {
        const uint32_t x = uint32_t(in[p - 4]) << 24 | in[p - 3] << 16 | in[p - 2] << 8 | in[p - 1];
        int32_t &slot = table[(x ^ x >> 15 ^ x >> 3) & ((1u << bits) - 1)];
        const int32_t c = slot;
        slot = p;
        int32_t len = 0;
        if (c != 0)
            while (p + len < n && in[p + len] == in[c + len]) ++len;
        if (len < L) {
            out.push_back(in[p]);
            if (c != 0 && in[p] == FLAG) out.push_back(ESC);
            ++p;
            continue;
        }
        out.push_back(FLAG);
        int32_t rest = len - L;
        for (; rest >= MORE; rest -= MORE) out.push_back(MORE);
        out.push_back(uint8_t(rest));
        p += len;
    }
    return out;
}

} // namespace

TEST(LzpForward, SameBytesAsThePlainEncoder)
{
    const Bytes sets[] = {repeating_text(200000), flag_heavy_text(150000), mixed_block()};
    struct Params {
        int32_t bits, L;
    };
    /* Up to 20 bits and beyond, the two layouts of the encoder's table. */
    for (const Bytes &data : sets)
        for (const Params p : {Params{10, 4}, Params{16, 5}, Params{16, 13}, Params{12, 32}, Params{16, 128}, Params{20, 255}, Params{22, 16}}) {
            SCOPED_TRACE("b=" + std::to_string(p.bits) + " L=" + std::to_string(p.L));
            const Encoded e = encode(data, p.bits, p.L);
            ASSERT_GT(e.result, 0);
            EXPECT_TRUE(e.stream == plain_encoder(data, p.bits, p.L));
        }
}

TEST(LzpForward, RunOfThousandBytesIsOneLiteralAndOneMatch)
{
    /* The slot of the head context is empty, so byte 4 is a literal; from
     * byte 5 on the candidate is byte 4 and the overlapping copy repeats it:
     * 995 = 128 + 3 * 254 + 105. */
    const Bytes data = run(1000, 'a');
    const Bytes expected = {'a', 'a', 'a', 'a', 'a', FLAG, MORE, MORE, MORE, 105};
    for (int32_t bits : {10, 16, 28}) {
        SCOPED_TRACE(bits);
        const Encoded e = encode(data, bits, 128);
        ASSERT_EQ(e.result, 10);
        EXPECT_EQ(e.stream, expected);
        const Decoded d = decode(e.stream, 1000, 128, bits);
        EXPECT_EQ(d.result, 1000);
        EXPECT_EQ(d.data, data);
    }
}

TEST(LzpForward, LengthBytesAroundTheLimitsOfOneByte)
{
    /* A run of 5 + len bytes encodes as five literals and one match of len
     * (L = 20 is the smallest for which a match of L bytes pays). */
    struct Case {
        int32_t extra;        /* match length minus L */
        Bytes length_bytes;
    };
    const Case cases[] = {
        {0, {0}},       {1, {1}},       {253, {253}},        {254, {MORE, 0}},
        {300, {MORE, 46}}, {507, {MORE, 253}}, {508, {MORE, MORE, 0}},
    };
    for (int32_t L : {20, 128, 255})
        for (const Case &c : cases) {
            SCOPED_TRACE("L=" + std::to_string(L) + " extra=" + std::to_string(c.extra));
            const Bytes data = run(size_t(5 + L + c.extra), 'q');
            const Encoded e = encode(data, 16, L);
            const Bytes expected = concat({run(5, 'q'), {FLAG}, c.length_bytes});
            ASSERT_EQ(e.result, int32_t(expected.size()));
            EXPECT_EQ(e.stream, expected);
            const Decoded d = decode(e.stream, int32_t(data.size()), L, 16);
            EXPECT_EQ(d.result, int32_t(data.size()));
            EXPECT_EQ(d.data, data);
        }
}

TEST(LzpForward, MatchOneByteShortOfMinimumIsNotTaken)
{
    /* Everything after the head is a literal, so nothing is gained. */
    for (int32_t L : {16, 128})
        EXPECT_EQ(encode(run(size_t(5 + L - 1), 'q'), 16, L).result, CODEC_ERR_NO_GAIN);
}

TEST(LzpForward, Literal242IsEscapedOnlyWhenTheSlotIsFilled)
{
    struct Case {
        const char *name;
        Bytes data, expected;
    };
    const Case cases[] = {
        /* Context "abcd" has never been seen: the 242 stands for itself. */
        {"empty slot", concat({str("abcd"), {FLAG}, run(200, 'x')}),
         concat({str("abcd"), {FLAG}, run(5, 'x'), {FLAG, uint8_t(200 - 5 - 32)}})},
        /* Context "wxyz" was seen before 'A'; the match test fails and the
         * 242 after it is escaped. */
        {"failed match", concat({str("wxyzAwxyz"), {FLAG}, run(100, 'q')}),
         concat({str("wxyzAwxyz"), {FLAG, ESC}, run(5, 'q'), {FLAG, uint8_t(100 - 5 - 32)}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded e = encode(c.data, 16, 32);
        ASSERT_GT(e.result, 0);
        EXPECT_EQ(e.stream, c.expected);
        const Decoded d = decode(e.stream, int32_t(c.data.size()), 32, 16);
        EXPECT_EQ(d.result, int32_t(c.data.size()));
        EXPECT_EQ(d.data, c.data);
    }
}

TEST(LzpForward, ShortInputs)
{
    const Bytes text = sample_text(64);
    for (int32_t n : {0, 1, 15}) {
        EXPECT_EQ(encode(run(size_t(n), 'r'), 16, 4).result, CODEC_ERR_PARAMETER) << n;
        EXPECT_EQ(encode(Bytes(text.begin(), text.begin() + n), 16, 4).result, CODEC_ERR_PARAMETER) << n;
    }
    /* Up to 20 bytes the four head bytes already reach the limit of n - 16;
     * the 7-byte stream of a run first fits at 24. */
    for (int32_t n = 16; n <= 23; ++n) {
        EXPECT_EQ(encode(run(size_t(n), 'r'), 16, 4).result, CODEC_ERR_NO_GAIN) << n;
        if (n <= 20) {
            EXPECT_EQ(encode(Bytes(text.begin(), text.begin() + n), 10, 4).result, CODEC_ERR_NO_GAIN) << n;
        }
    }
    const Encoded e = encode(run(24, 'r'), 16, 4);
    EXPECT_EQ(e.result, 7);
    EXPECT_EQ(e.stream, concat({run(5, 'r'), {FLAG, 24 - 5 - 4}}));
}

TEST(LzpForward, DataWithoutRepeatsFails)
{
    const Bytes noise = random_bytes(1 << 17, 11);
    for (int32_t L : {4, 32, 128})
        for (int32_t bits : {10, 20}) EXPECT_EQ(encode(noise, bits, L).result, CODEC_ERR_NO_GAIN) << L << " " << bits;
}

/* Records of a fixed layout that differ in a counter and a name, the way an
 * archive's headers do: a context recurs in many records, and which earlier
 * record a slot names decides how long the match is. */
Bytes records(size_t n)
{
    Bytes out;
    const Bytes words = sample_text(4096);
    for (uint32_t i = 0; out.size() < n; ++i) {
        std::string head = "file-" + std::to_string(i * 7919 % 1000) + "/name-" + std::to_string(i % 37);
        head.resize(100, '\0');
        out.insert(out.end(), head.begin(), head.end());
        const std::string fields = "0000644 " + std::to_string(1000 + i % 3) + " " + std::to_string(i * i % 99991) + " ustar";
        out.insert(out.end(), fields.begin(), fields.end());
        out.insert(out.end(), 512 - 100 - fields.size(), '\0');
        const size_t from = (i * 613) % (words.size() - 800);
        out.insert(out.end(), words.begin() + long(from), words.begin() + long(from + 200 + i % 600));
    }
    out.resize(n);
    return out;
}

/* The team's encoder must give the one-thread stream, or the same failure,
 * however the block is cut: chunks that stand, chunks whose guess errs at
 * some read (taken up to it, the rest parsed again), matches across and
 * past whole chunks, and outputs that outgrow their chunk. */
TEST(LzpTeam, SameStreamAsOneThread)
{
    struct Data {
        const char *name;
        Bytes bytes;
    };
    Bytes expanding = run(150000, 'a');
    for (const uint8_t b : random_bytes(50000, 3)) expanding.push_back(b & 1 ? FLAG : uint8_t('b' + (b & 6)));
    const Data sets[] = {
        {"quoting text", repeating_text(300000)},
        {"escapes", flag_heavy_text(200000)},
        {"mixed", mixed_block()},
        {"records", records(400000)},
        {"long run", concat({sample_text(30000), run(200000, 'z'), sample_text(30000)})},
        {"outgrows chunks", expanding},
        {"noise", random_bytes(100000, 4)},
    };
    struct Params {
        int32_t bits, L;
    };
    struct Cut {
        int32_t chunks, warmup, threads;
    };
    const Cut cuts[] = {{2, 0, 1}, {3, 1000, 2}, {7, 16, 4}, {16, 4096, 3}, {64, 131072, 4}};
    for (const Data &d : sets)
        for (const Params p : {Params{16, 128}, Params{12, 32}, Params{10, 4}, Params{21, 16}}) {
            const int32_t n = int32_t(d.bytes.size());
            const Encoded one = encode(d.bytes, p.bits, p.L);
            for (const Cut c : cuts) {
                if (p.bits > 20 && c.chunks > 3) continue; /* 40 MB a chunk */
                SCOPED_TRACE(std::string(d.name) + " b=" + std::to_string(p.bits) + " L=" + std::to_string(p.L) +
                             " chunks=" + std::to_string(c.chunks) + " warm-up=" + std::to_string(c.warmup));
                Bytes out(d.bytes.size());
                const int32_t r = vlx_lzp_forward_chunked(d.bytes.data(), out.data(), n, p.bits, p.L, c.chunks,
                                                          c.warmup, c.threads);
                ASSERT_EQ(r, one.result);
                if (r > 0) {
                    EXPECT_TRUE(Bytes(out.begin(), out.begin() + r) == one.stream);
                }
            }
        }
}

TEST(LzpTeam, SameStreamAsTasksServedByOtherThreads)
{
    /* A caller that asked for tasks hands the chunks to the threads that
     * serve tasks (here three, sleeping until items come); blocks of some
     * MiB are cut into several chunks, and the stream is the one-thread
     * encoder's whoever parses which chunk. */
    const Bytes data = concat({records(1 << 20), repeating_text(1 << 20), records(1 << 20)});
    const int32_t n = int32_t(data.size());
    for (const int32_t L : {128, 32}) {
        const Encoded one = encode(data, 16, L);
        ASSERT_GT(one.result, 0);
        Bytes out(data.size());
        int32_t running = 1;
        std::vector<std::thread> servers;
        for (int k = 0; k < 3; ++k) servers.emplace_back([&running] { vlx_serve_tasks(&running); });
        vlx_use_tasks(1);
        const int32_t r = vlx_lzp_forward_team(data.data(), out.data(), n, 16, L);
        vlx_use_tasks(0);
        vlx_task_worker_done(&running);
        for (std::thread &t : servers) t.join();
        ASSERT_EQ(r, one.result) << L;
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + r) == one.stream) << L;
    }
}

TEST(LzpRoundTrip, RealDataAcrossParameters)
{
    struct Data {
        const char *name;
        Bytes bytes;
    };
    const Data sets[] = {
        {"text", repeating_text(200000)},
        {"text repeated", repeating_text(1 << 20)},
        {"text full of 242", flag_heavy_text(300000)},
        {"mixed", mixed_block()},
    };
    struct Params {
        int32_t bits, L;
    };
    const Params params[] = {{10, 4}, {28, 4}, {16, 128}, {10, 128}, {28, 32}, {12, 255}, {20, 7}};
    for (const Data &s : sets)
        for (const Params &p : params) {
            SCOPED_TRACE(std::string(s.name) + " b=" + std::to_string(p.bits) + " L=" + std::to_string(p.L));
            const int32_t n = int32_t(s.bytes.size());
            const Encoded e = encode(s.bytes, p.bits, p.L);
            ASSERT_GE(e.result, 4);
            EXPECT_LT(e.result, n - 16);
            const Decoded d = decode(e.stream, n, p.L, p.bits);
            ASSERT_EQ(d.result, n);
            EXPECT_TRUE(d.data == s.bytes);
            /* One byte less room and the last write does not fit. */
            EXPECT_EQ(decode(e.stream, n - 1, p.L, p.bits).result, CODEC_ERR_CORRUPT);
        }
}

TEST(LzpRoundTrip, OtherParametersDoNotReproduce)
{
    /* Both parameters shape the stream; with another b a filled slot can be
     * empty (or the reverse), which turns escapes and flags into literals. */
    const Bytes data = flag_heavy_text(300000);
    const int32_t n = int32_t(data.size());
    const Encoded e = encode(data, 16, 32);
    ASSERT_GT(e.result, 0);
    struct Params {
        int32_t bits, L;
    };
    for (const Params p : {Params{16, 31}, Params{16, 33}, Params{16, 4}, Params{15, 32}, Params{17, 32}, Params{10, 32}}) {
        const Decoded d = decode(e.stream, n, p.L, p.bits);
        EXPECT_TRUE(d.result != n || d.data != data) << p.bits << " " << p.L;
    }
}

TEST(LzpReverse, DamagedStreams)
{
    /* L = 4 throughout; "aaaaa" leaves the head context's slot filled, so a
     * 242 right after it starts a match (candidate 4). */
    const Bytes a5 = run(5, 'a');
    struct Case {
        const char *name;
        Bytes stream;
        int32_t capacity;
        int32_t expected;
    };
    const Case cases[] = {
        {"empty", {}, 100, CODEC_ERR_TRUNCATED},
        {"three bytes", str("aaa"), 100, CODEC_ERR_TRUNCATED},
        {"head only", str("abcd"), 4, 4},
        {"no room for the head", str("abcd"), 3, CODEC_ERR_CORRUPT},
        {"no capacity", str("abcd"), 0, CODEC_ERR_CORRUPT},
        {"literal past the capacity", str("abcde"), 4, CODEC_ERR_CORRUPT},
        {"flag with candidate at the end", concat({a5, {FLAG}}), 100, CODEC_ERR_CORRUPT},
        {"run of 254 cut off", concat({a5, {FLAG, MORE, MORE}}), 1000, CODEC_ERR_CORRUPT},
        {"escape fits", concat({a5, {FLAG, ESC}}), 6, 6},
        {"escape past the capacity", concat({a5, {FLAG, ESC}}), 5, CODEC_ERR_CORRUPT},
        {"match fits exactly", concat({a5, {FLAG, 10}}), 19, 19},
        {"match one byte past the capacity", concat({a5, {FLAG, 10}}), 18, CODEC_ERR_CORRUPT},
        {"long match past the capacity", concat({a5, {FLAG, MORE, 0}}), 5 + 4 + 253, CODEC_ERR_CORRUPT},
        {"length far beyond any capacity", concat({a5, {FLAG}, run(100000, MORE), {0}}), 1 << 20,
         CODEC_ERR_CORRUPT},
        {"flag with an empty slot is a literal", concat({str("abcd"), {FLAG, 0}}), 6, 6},
        {"match then cut-off flag", concat({a5, {FLAG, 0, FLAG}}), 100, CODEC_ERR_CORRUPT},
    };
    for (const Case &c : cases) {
        const Decoded d = decode(c.stream, c.capacity, 4, 16);
        EXPECT_EQ(d.result, c.expected) << c.name;
    }
    EXPECT_EQ(decode(concat({str("abcd"), {FLAG, 0}}), 6, 4, 16).data, concat({str("abcd"), {FLAG, 0}}));
    EXPECT_EQ(decode(concat({a5, {FLAG, 10}}), 19, 4, 16).data, run(19, 'a'));
    /* Parameters that no block header can carry. */
    for (const auto &lb : {std::pair<int32_t, int32_t>{3, 16}, {256, 16}, {4, 9}, {4, 29}})
        EXPECT_EQ(decode(str("abcdefgh"), 100, lb.first, lb.second).result, CODEC_ERR_PARAMETER);
}

TEST(LzpReverse, CutStreamDecodesToAPrefixOrFails)
{
    /* The decoder is sequential, so any cut of a valid stream either breaks a
     * token (corrupt) or yields a prefix of the data. */
    const Bytes data = mixed_block();
    const Encoded e = encode(data, 10, 4);
    ASSERT_GT(e.result, 0);
    const int32_t n = int32_t(data.size());
    for (int32_t cut = 0; cut < e.result; cut += (cut < 600 ? 1 : 97)) {
        const Decoded d = decode(Bytes(e.stream.begin(), e.stream.begin() + cut), n, 4, 10);
        if (cut < 4) {
            EXPECT_EQ(d.result, CODEC_ERR_TRUNCATED);
            continue;
        }
        if (d.result == CODEC_ERR_CORRUPT) continue;
        ASSERT_GE(d.result, 4) << cut;
        ASSERT_LT(d.result, n) << cut;
        EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), data.begin())) << cut;
    }
    /* Every capacity short of the data fails. */
    for (int32_t cap : {0, 4, 5, 1000, n / 2, n - 2})
        EXPECT_EQ(decode(e.stream, cap, 4, 10).result, CODEC_ERR_CORRUPT) << cap;
}

TEST(LzpReverse, HostileBytesStayInsideTheBuffers)
{
    /* Random streams and valid streams with bytes changed into the token
     * bytes; the sanitizer build checks the bounds, this checks the result. */
    std::mt19937 gen(2024);
    const Bytes text = sample_text(40000);
    const Encoded valid = encode(text, 12, 8);
    ASSERT_GT(valid.result, 0);
    const uint8_t tokens[] = {FLAG, MORE, ESC, 0, 253};
    for (int trial = 0; trial < 300; ++trial) {
        Bytes stream;
        if (trial % 2 == 0) {
            stream = random_bytes(gen() % 3000, uint32_t(trial));
            /* Plenty of flags and continuation bytes. */
            for (uint8_t &b : stream)
                if (b < 40) b = tokens[b % 5];
        } else {
            stream = valid.stream;
            for (int k = 0; k < 8; ++k) stream[gen() % stream.size()] = tokens[gen() % 5];
            stream.resize(gen() % (stream.size() + 1));
        }
        const int32_t capacity = int32_t(gen() % 50000);
        const int32_t L = 4 + int32_t(gen() % 252);
        const Decoded d = decode(stream, capacity, L, 10 + int32_t(gen() % 8));
        if (stream.size() < 4) EXPECT_EQ(d.result, CODEC_ERR_TRUNCATED);
        else EXPECT_TRUE(d.result == CODEC_ERR_CORRUPT || (d.result >= 4 && d.result <= capacity)) << d.result;
    }
}
