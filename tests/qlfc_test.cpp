/*
 * qlfc_test.cpp - the entropy coder end to end: the stream vectors, the run
 * sequence at its limits, round trips of sorted data in both modes and with
 * any sub-block split, and streams that must be refused.
 */
#include <divsufsort.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <vector>

#include "libvlx/internal.h"
#include "qlfc/coder.h"
#include "qlfc/qlfc.h"
#include "qlfc/sequence.h"
#include "coder_support.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Counts binary decisions without producing output. Both entry points, decide and code, end in the
// same counter, so a decision is counted once whichever of them is called.
struct BitCount {
    static constexpr bool kDecode = false;
    int bits = 0;
    bool decide(int bit, int)
    {
        ++bits;
        return bit != 0;
    }
    int code(int bit, int p) { return decide(bit, p); }
    void normalize() {}
};


// Returns the sorted text without the primary index that divbwt reports: the tests do not invert
// the transform, they need data of this shape. A null third argument makes the library allocate
// its own work array.
Bytes bwt_of(const Bytes &text)
{
    Bytes out(text.size());
    divbwt(text.data(), out.data(), nullptr, saidx_t(text.size()));
    return out;
}

// Returns the whole coder stream, count byte first, or an empty vector for any error code. Tests
// that need the code itself call vlx_qlfc_compress directly.
Bytes compress(const Bytes &in, int32_t features)
{
    Bytes out(in.size() + QLFC_OUTPUT_SLACK);
    const int32_t r = vlx_qlfc_compress(in.data(), out.data(), int32_t(in.size()), features);
    if (r < 0) return Bytes();
    out.resize(size_t(r));
    return out;
}

int32_t decompress(const Bytes &stream, Bytes &out, int32_t features)
{
    return vlx_qlfc_decompress(stream.data(), int32_t(stream.size()), out.data(), int32_t(out.size()), features);
}

void put32(Bytes &b, int32_t v)
{
    // Low byte first: 100003 = 0x000186A3 goes out as A3 86 01 00. The cast to unsigned keeps sign
    // bits out of the shift for negative values.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

/* A coder stream of N > 1 records from sub-block streams and their offsets. */
Bytes container(const std::vector<Bytes> &subs, const std::vector<int32_t> &offsets)
{
    // The braces give a vector that holds the count as its one byte, not a vector of that length.
    // Each record then adds a 4-byte size, a 4-byte offset and the sub-block itself.
    Bytes s{uint8_t(subs.size())};
    for (size_t k = 0; k < subs.size(); ++k) {
        put32(s, int32_t(subs[k].size()));
        put32(s, offsets[k]);
        s.insert(s.end(), subs[k].begin(), subs[k].end());
    }
    return s;
}

// Codes one sub-block as it sits inside a record: mode byte first, without the count byte that
// compress puts in front. A failure is reported and gives an empty vector, so the resize gets no
// negative size.
Bytes sub_block(const Bytes &in, int32_t features)
{
    Bytes out(in.size() + QLFC_OUTPUT_MARGIN);
    const int32_t r = vlx_qlfc_encode_block(in.data(), out.data(), int32_t(in.size()), features);
    EXPECT_GT(r, 0);
    out.resize(size_t(r > 0 ? r : 0));
    return out;
}

/* Data that exercises every decision: text through the BWT, with all 256
 * byte values, long runs and stretches of high ranks. */
Bytes mixed_sorted(size_t n)
{
    Bytes text = sample_text(n);
    std::mt19937 rng(3);
    for (size_t i = 0; i < text.size(); i += 997) text[i] = uint8_t(rng());
    Bytes b = bwt_of(text);
    for (size_t i = n / 3; i < n / 3 + 40000 && i < n; ++i) b[i] = 0x55;
    // 7 is odd, so k * 7 runs through all 256 byte values before one repeats, and a byte comes
    // back after 255 others. This must follow the run of 0x55: below n = 240000 the two stretches
    // overlap and the later one wins, ending the run at n / 2.
    for (size_t i = n / 2, k = 0; k < 30000 && i < n; ++i, ++k) b[i] = uint8_t(k * 7);
    return b;
}

} // namespace

TEST(QlfcVectors, ThousandBytesOfOneValue)
{
    const Bytes in(1000, 0x61);
    const struct { int32_t features; Bytes expect; } cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00, 0x03, 0xE8, 0x42, 0x1E, 0x74, 0xD2, 0x84, 0x74, 0x24, 0x05}},
        {FEATURE_FASTMODE, {0x01, 0x00, 0x00, 0x00, 0x03, 0xE8, 0x42, 0x1E, 0x74, 0xD2, 0x89, 0x0B, 0xC0, 0x00}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sub_block(in, c.features), c.expect);
        // A thousand bytes stay one sub-block even with the flag. With a count of 1 there is no
        // size and offset record, so the stream is the count byte and the 14 bytes of the vector.
        Bytes stream = compress(in, c.features | FEATURE_MULTITHREADING);
        ASSERT_EQ(stream.size(), 15u);
        EXPECT_EQ(stream[0], 1);
        EXPECT_EQ(Bytes(stream.begin() + 1, stream.end()), c.expect);
        Bytes out(1000);
        // Features are 0 even for the fast stream: the decoder takes the mode from the sub-block's
        // first byte.
        EXPECT_EQ(decompress(stream, out, 0), 1000);
        EXPECT_EQ(out, in);
    }
}

TEST(QlfcSequence, RunLengthsUpToTheLargestBlock)
{
    // Encoder and decoder each adapt a model of their own. Both must start equal and see the same
    // values, or the decoded lengths drift apart.
    ModelArea enc_model, dec_model;
    const int32_t lengths[] = {1, 2, 3, 4, 63, 64, 65, 1 << 20, 1 << 30, 0x7FFFFFFF};
    Bytes out(4096);
    for (int mode = 0; mode < 2; ++mode) {
        RangeEncoder enc;
        enc.start(out.data());
        SequenceState es = {}, ds = {};
        for (int32_t L : lengths)
            mode ? vlx_qlfc_code_length<MODE_FAST>(enc, *enc_model.m, es, 9, 1, L, 0x7FFFFFFF)
                 : vlx_qlfc_code_length<MODE_NORMAL>(enc, *enc_model.m, es, 9, 1, L, 0x7FFFFFFF);
        const size_t size = enc.flush();
        RangeDecoder dec;
        dec.start(out.data(), size);
        for (int32_t L : lengths) {
            const int32_t got = mode ? vlx_qlfc_code_length<MODE_FAST>(dec, *dec_model.m, ds, 9, 1, 0, 0x7FFFFFFF)
                                     : vlx_qlfc_code_length<MODE_NORMAL>(dec, *dec_model.m, ds, 9, 1, 0, 0x7FFFFFFF);
            EXPECT_EQ(got, L) << "mode " << mode;
        }
        EXPECT_EQ(dec.consumed(), size);
        // Back to the starting state, so that the second mode does not inherit what the first one
        // learned.
        vlx_qlfc_init_model(enc_model.m);
        vlx_qlfc_init_model(dec_model.m);
    }
    /* 2^30: RUN_ONE, 29 steps of 1, one 0, then 30 bits on a counting node. */
    BitCount count;
    SequenceState st = {};
    vlx_qlfc_code_length<MODE_NORMAL>(count, *enc_model.m, st, 0, 1, 1 << 30, 1 << 30);
    // RUN_ONE already tells that the length is at least 2, an exponent of 1, so 29 further steps
    // reach 30. The closing 0 is sent even though the limit equals the length.
    EXPECT_EQ(count.bits, 1 + 29 + 1 + 30);
}

TEST(QlfcSequence, AlphabetListCosts)
{
    /* One symbol and its terminator: 8 bits each, all 256 values are open. */
    uint8_t one[257] = {0x61, 0x61};
    BitCount c1;
    EXPECT_EQ(vlx_qlfc_code_alphabet(c1, one), 1);
    EXPECT_EQ(c1.bits, 16);
    /* The 256th symbol needs only one bit: it is told apart from the one
     * before it.  So does a terminator after 255 symbols, which makes the two
     * lists below cost the same. */
    uint8_t all[257], most[257];
    for (int v = 0; v < 256; ++v) all[v] = most[v] = uint8_t(255 - v);
    // A list ends by repeating its last symbol. Entry 254 is 1, and its repeat at 255 ends this
    // list where the full one has its last symbol, 0.
    most[255] = most[254];
    BitCount c256, c255;
    EXPECT_EQ(vlx_qlfc_code_alphabet(c256, all), 256);
    EXPECT_EQ(vlx_qlfc_code_alphabet(c255, most), 255);
    EXPECT_EQ(c256.bits, c255.bits);
    /* The decoder reads back what the encoder sent, terminator included. */
    for (const uint8_t *list : {one, most, all}) {
        uint8_t in[257];
        memcpy(in, list, 257);
        uint8_t buf[600];
        RangeEncoder enc;
        enc.start(buf);
        const int N = vlx_qlfc_code_alphabet(enc, in);
        const size_t size = enc.flush();
        RangeDecoder dec;
        dec.start(buf, size);
        uint8_t got[257] = {};
        EXPECT_EQ(vlx_qlfc_code_alphabet(dec, got), N);
        // A full list has no terminator, since no further symbol can follow, so for N = 256 just
        // the symbols are compared; shorter lists include entry N.
        EXPECT_EQ(memcmp(got, list, size_t(N < 256 ? N + 1 : 256)), 0);
    }
}

TEST(QlfcRoundTrip, SortedDataInBothModes)
{
    const Bytes text_bwt = bwt_of(sample_text(300000));
    Bytes cycle(70000);
    for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = uint8_t(i % 256); /* every rank 255 */
    Bytes stairs;
    for (int v = 0; v < 256; ++v) stairs.insert(stairs.end(), size_t(v % 7 + 1) * 40, uint8_t(v));
    const struct { const char *name; Bytes data; } cases[] = {
        {"text after the BWT", text_bwt},
        {"one byte value", Bytes(100000, 0xC3)},
        {"all 256 values, high ranks", cycle},
        {"all 256 values in runs", stairs},
        {"mixed", mixed_sorted(200000)},
        {"aab", Bytes{'a', 'a', 'b'}},
    };
    for (const auto &c : cases)
        for (int32_t features : {0, FEATURE_FASTMODE}) {
            /* Tiny inputs do not pay; code them as one sub-block without the bound. */
            const Bytes stream = compress(c.data, features);
            // Three bytes are fewer than the range coder's flush alone writes, so the encoder
            // gives up and compress returns an empty vector.
            if (c.data.size() < 64) {
                EXPECT_TRUE(stream.empty()) << c.name;
                continue;
            }
            ASSERT_FALSE(stream.empty()) << c.name;
            EXPECT_LT(stream.size(), c.data.size()) << c.name;
            EXPECT_EQ(stream[1], features ? MODE_FAST : MODE_NORMAL);
            Bytes out(c.data.size());
            EXPECT_EQ(decompress(stream, out, 0), int32_t(c.data.size())) << c.name;
            EXPECT_EQ(out, c.data) << c.name;
        }
}

TEST(QlfcSplit, CountFollowsTheLengthOnly)
{
    struct Case {
        int32_t n, features, count;
    };
    // The count rounds the length up to whole sub-blocks, so S gives 1 and S + 1 gives 2. It is
    // capped at 255, which still fits the count byte, and is 1 without FEATURE_MULTITHREADING.
    const int32_t S = QLFC_SUB_BLOCK_BYTES;
    const Case cases[] = {
        {65535, FEATURE_MULTITHREADING, 1}, {65536, FEATURE_MULTITHREADING, 1},
        {S, FEATURE_MULTITHREADING, 1},     {S + 1, FEATURE_MULTITHREADING, 2},
        {3 * S, FEATURE_MULTITHREADING, 3}, {3 * S, 0, 1},
        {3 * S, FEATURE_FASTMODE, 1},       {INT32_MAX, FEATURE_MULTITHREADING, 255},
    };
    for (const Case &c : cases) {
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            EXPECT_EQ(vlx_qlfc_sub_block_count(c.n, c.features), c.count) << c.n << " " << threads;
        }
    }
    // The team size outlives the test, so a default is set again for the tests after it.
    omp_set_num_threads(omp_get_num_procs());
}

TEST(QlfcRoundTrip, SameStreamOnAnyTeamAndDecodesWithAnyTeam)
{
    const Bytes data = mixed_sorted(2 * size_t(QLFC_SUB_BLOCK_BYTES) + 1000);
    for (int32_t features : {FEATURE_MULTITHREADING, FEATURE_MULTITHREADING | FEATURE_FASTMODE}) {
        Bytes reference;
        for (int threads : {1, 2, 4, 16}) {
            omp_set_num_threads(threads);
            const Bytes stream = compress(data, features);
            ASSERT_FALSE(stream.empty());
            EXPECT_EQ(stream[0], 3) << threads;
            if (reference.empty()) reference = stream;
            EXPECT_TRUE(stream == reference) << "the stream depends on the team of " << threads;
        }
        for (int dec_threads : {1, 3}) {
            omp_set_num_threads(dec_threads);
            for (int32_t dec_features : {0, FEATURE_MULTITHREADING}) {
                Bytes out(data.size());
                EXPECT_EQ(decompress(reference, out, dec_features), int32_t(data.size()));
                EXPECT_TRUE(out == data) << dec_threads;
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
    /* Without the flag the block stays one sub-block. */
    EXPECT_EQ(compress(data, 0)[0], 1);
}

TEST(QlfcRoundTrip, ModesMayDifferAcrossSubBlocks)
{
    const Bytes data = mixed_sorted(150000);
    // Uneven cuts give parts of 50001, 50002 and 49997 bytes, so the decoder has to place them by
    // their offsets, not by an equal split.
    const int32_t cut[] = {0, 50001, 100003, int32_t(data.size())};
    std::vector<Bytes> subs;
    std::vector<int32_t> offsets;
    for (int k = 0; k < 3; ++k) {
        const Bytes part(data.begin() + cut[k], data.begin() + cut[k + 1]);
        subs.push_back(sub_block(part, k == 0 ? 0 : FEATURE_FASTMODE));
        offsets.push_back(cut[k]);
    }
    subs[2][0] = 0x7E; /* any non-zero mode byte is the fast mode */
    const Bytes stream = container(subs, offsets);
    for (int32_t features : {0, FEATURE_MULTITHREADING}) {
        Bytes out(data.size());
        EXPECT_EQ(decompress(stream, out, features), int32_t(data.size()));
        EXPECT_EQ(out, data);
    }
    /* A normal-mode sub-block read as fast mode does not decode. */
    std::vector<Bytes> wrong = subs;
    // Changes the mode byte alone. Sizes and offsets stay valid, so the refusal comes from
    // decoding the sub-block.
    wrong[0][0] = MODE_FAST;
    Bytes out(data.size());
    EXPECT_EQ(decompress(container(wrong, offsets), out, 0), CODEC_ERR_CORRUPT);
}

TEST(QlfcSplit, BoundariesFollowSampledChanges)
{
    int32_t starts[256], lengths[256];
    /* No sampled change: equal parts, the last takes the remainder. */
    const Bytes flat(65539, 7);
    vlx_qlfc_split(flat.data(), int32_t(flat.size()), 4, starts, lengths);
    // 65539 / 4 is 16384 with 3 left over, and the last part takes them: 16384 + 3 = 16387.
    EXPECT_EQ(starts[1], 16384);
    EXPECT_EQ(starts[3], 3 * 16384);
    EXPECT_EQ(lengths[3], 16387);
    /* T = 2 and three sampled changes: per is 1, the one boundary is the first
     * sampled position that shows a change. */
    Bytes three(70000, 1);
    for (size_t i = 129; i < three.size(); ++i) three[i] = 2;    /* sampled: 129 = 32 * 4 + 1 */
    for (size_t i = 40001; i < three.size(); ++i) three[i] = 3;
    for (size_t i = 60001; i < three.size(); ++i) three[i] = 4;
    // The edges of this run lie at 50000 = 32 * 1562 + 16 and 50031 = 32 * 1563 + 15, while the
    // three changes that count, 129, 40001 and 60001, have the form 32 * k + 1.
    for (size_t i = 50000; i < 50031; ++i) three[i] = 9;         /* between two samples: unseen */
    vlx_qlfc_split(three.data(), int32_t(three.size()), 2, starts, lengths);
    EXPECT_EQ(starts[1], 129);
    EXPECT_EQ(lengths[0], 129);
    EXPECT_EQ(lengths[1], 70000 - 129);
}

TEST(QlfcEncoder, GivesUpWhenItDoesNotPay)
{
    const Bytes noise = random_bytes(100000, 9);
    Bytes out(noise.size() + QLFC_OUTPUT_SLACK);
    for (int32_t features : {0, FEATURE_FASTMODE})
        EXPECT_EQ(vlx_qlfc_compress(noise.data(), out.data(), int32_t(noise.size()), features), CODEC_ERR_NO_GAIN);
    /* Split into sub-blocks, each gives up and the whole reports it. */
    const Bytes more = random_bytes(2 * size_t(QLFC_SUB_BLOCK_BYTES) + 1, 9);
    Bytes room(more.size() + QLFC_OUTPUT_SLACK);
    omp_set_num_threads(4);
    EXPECT_EQ(vlx_qlfc_compress(more.data(), room.data(), int32_t(more.size()), FEATURE_MULTITHREADING),
              CODEC_ERR_NO_GAIN);
    omp_set_num_threads(omp_get_num_procs());
}

/* A sub-block coded by a pair of threads (the helper modelling rank bits and
 * lengths ahead of the coding thread) is the stream one thread codes, on
 * every path of the rank coding (first decision, steps and bits, the tree of
 * high ranks) and when the coder gives up with the helper still ahead. */
TEST(QlfcEncoder, PairCodesTheSameStream)
{
    Bytes cycle(70000);
    for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = uint8_t(i % 256);
    const struct { const char *name; Bytes data; } cases[] = {
        {"text after the BWT", bwt_of(sample_text(300000))},
        {"one byte value", Bytes(100000, 0xC3)},
        {"all 256 values, high ranks", cycle},
        {"mixed", mixed_sorted(200000)},
        {"one byte", Bytes{'a'}},
        {"noise, given up", random_bytes(100000, 9)},
    };
    for (const auto &c : cases)
        for (int32_t features : {0, FEATURE_FASTMODE}) {
            SCOPED_TRACE(testing::Message() << c.name << " features " << features);
            const int32_t n = int32_t(c.data.size());
            Bytes alone(c.data.size() + QLFC_OUTPUT_MARGIN), paired(alone.size());
            const int32_t a = vlx_qlfc_encode_block(c.data.data(), alone.data(), n, features);
            int32_t b = 0;
            // Shared by the two threads and made anew for each run, so no progress of an earlier
            // run is left in it.
            QlfcPair pair{};
#pragma omp parallel num_threads(2)
            {
                // Thread 0 codes and thread 1 helps, both through the same pair. The barrier at
                // the end of the parallel region makes sure the helper has returned before b and
                // the buffer are read and before pair goes out of scope.
                if (omp_get_thread_num() == 0) b = vlx_qlfc_encode_block(c.data.data(), paired.data(), n, features, &pair);
                else vlx_qlfc_help(&pair);
            }
            // When the encoder gives up, this compares the error codes. The buffers are compared
            // just for a positive size, over the bytes that were coded.
            ASSERT_EQ(b, a);
            if (a > 0) {
                EXPECT_TRUE(std::equal(alone.begin(), alone.begin() + a, paired.begin()));
            }
        }
}

TEST(QlfcDecoder, RefusesCorruptStreams)
{
    const Bytes data = mixed_sorted(120000);
    const Bytes a(data.begin(), data.begin() + 60000), b(data.begin() + 60000, data.end());
    const Bytes sa = sub_block(a, 0), sb = sub_block(b, FEATURE_FASTMODE);
    const Bytes good = container({sa, sb}, {0, 60000});
    const Bytes single = compress(data, 0);
    {
        Bytes out(data.size());
        // Controls: the untouched container and a well-formed forged stream decode, so the
        // refusals below come from what is wrong in the case itself. In the forged one the runs
        // add up to the length, 3 + 2 = 5.
        ASSERT_EQ(decompress(good, out, 0), 120000);
        ASSERT_EQ(decompress(forge(5, {'x', 'y', 'y'}, {{1, 3}, {1, 2}}), out, 0), 5);
    }
    const auto with = [](Bytes s, size_t at, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), s.begin() + long(at));
        return s;
    };
    // Start of the second record, after the count byte, the first record's 8-byte header and its
    // sub-block. The second size is at rec1 and the second offset at rec1 + 4.
    const size_t rec1 = 1 + 8 + sa.size();
    // Record fields are low byte first: the offset bytes 61 EA are 60001, one more than the first
    // sub-block fills, and 40 42 0F are 1000000, beyond the 120000 bytes. In the forged streams
    // the pairs are rank and run, so 6 + 6 overruns a length of 10.
    const struct { const char *name; Bytes stream; int32_t capacity; } cases[] = {
        {"empty", Bytes(), 100},
        {"count byte 0", with(good, 0, {0}), 120000},
        {"records cut short", Bytes(good.begin(), good.begin() + long(rec1) + 5), 120000},
        {"codedSize past the payload", with(good, rec1, {0xFF, 0xFF, 0x00, 0x00}), 120000},
        {"codedSize negative", with(good, 1, {0xFF, 0xFF, 0xFF, 0xFF}), 120000},
        {"codedSize 0", with(good, 1, {0, 0, 0, 0}), 120000},
        {"first offset not 0", with(good, 5, {1}), 120000},
        {"offsets overlap", with(good, rec1 + 4, {0x10, 0, 0, 0}), 120000},
        {"offset past the data", with(good, rec1 + 4, {0x40, 0x42, 0x0F, 0}), 120000},
        {"sub-block short of the next offset", with(good, rec1 + 4, {0x61, 0xEA, 0, 0}), 120000},
        {"length beyond the room", single, 119999},
        {"sub-block beyond the room", good, 119999},
        {"length field 0", forge(0, {'x', 'x'}, {}), 100},
        {"rank beyond the alphabet", forge(10, {'x', 'y', 'y'}, {{2, 1}, {1, 9}}), 100},
        {"rank 2 of a one-symbol list", forge(10, {'x', 'x'}, {{2, 10}}), 100},
        {"run past the length", forge(10, {'x', 'x'}, {{1, 11}}), 100},
        {"run far past the length", forge(10, {'x', 'x'}, {{1, 1 << 20}}), 100},
        {"runs past the length", forge(10, {'x', 'y', 'y'}, {{1, 6}, {1, 6}}), 100},
        {"stream ends early", Bytes(single.begin(), single.end() - 3), 120000},
        {"trailing byte", [&] { Bytes s = single; s.push_back(0); return s; }(), 120000},
        {"mode byte only", Bytes{1, 0}, 100},
    };
    for (const auto &c : cases) {
        // The 64 bytes of 0xEE past the capacity reveal a write beyond the room, which must not
        // happen even when the stream is refused later.
        Bytes out(size_t(c.capacity) + 64, 0xEE);
        const int32_t r = vlx_qlfc_decompress(c.stream.data(), int32_t(c.stream.size()), out.data(), c.capacity,
                                              FEATURE_MULTITHREADING);
        EXPECT_EQ(r, CODEC_ERR_CORRUPT) << c.name;
        for (size_t i = size_t(c.capacity); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << c.name;
    }
}

TEST(QlfcDecoder, SurvivesDamagedAndRandomStreams)
{
    const Bytes data = mixed_sorted(60000);
    std::mt19937 rng(1);
    int refused = 0, trials = 0;
    for (int32_t features : {0, FEATURE_FASTMODE}) {
        const Bytes stream = compress(data, features);
        for (int t = 0; t < 300; ++t, ++trials) {
            Bytes s = stream;
            const int flips = 1 + int(rng() % 4);
            // Index 0 is left out, so the count byte survives. The XOR value is 1 .. 255, so a hit
            // changes its byte.
            for (int f = 0; f < flips; ++f) s[1 + rng() % (s.size() - 1)] ^= uint8_t(1 + rng() % 255);
            if (rng() % 4 == 0) s.resize(1 + rng() % (s.size() - 1));
            Bytes out(data.size() + 16, 0xEE);
            const int32_t r = vlx_qlfc_decompress(s.data(), int32_t(s.size()), out.data(), int32_t(data.size()), 0);
            // Damage may go unnoticed and decode to other bytes, so the content is not compared:
            // what counts is a refusal or a length within the room.
            EXPECT_TRUE(r == CODEC_ERR_CORRUPT || (r > 0 && r <= int32_t(data.size())));
            refused += r < 0;
            for (size_t i = data.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
        }
    }
    for (int t = 0; t < 200; ++t, ++trials) {
        Bytes s = random_bytes(1 + rng() % 3000, uint32_t(t));
        // Counts of 0, 1 and 2 reach the refused count, the single sub-block and the records; a
        // random byte would mostly give larger counts.
        s[0] = uint8_t(rng() % 3);
        Bytes out(5000);
        const int32_t r = vlx_qlfc_decompress(s.data(), int32_t(s.size()), out.data(), int32_t(out.size()),
                                              FEATURE_MULTITHREADING);
        EXPECT_TRUE(r == CODEC_ERR_CORRUPT || (r > 0 && r <= 5000));
        refused += r < 0;
    }
    // 2 * 300 + 200 = 800 trials, so more than 720 must be refused.
    EXPECT_GT(refused, trials * 9 / 10);
}
