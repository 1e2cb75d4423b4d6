/*
 * filters_test.cpp - the shared estimate, the three detectors, reordering and
 * reversal, called directly.
 */
#include "filters/detectors.h"
#include "filters/preprocessing.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

constexpr int32_t kSampleSize = 1179648;

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

/* Letters each of which follows from the two before it, one in eight drawn
 * at random instead: the preceding contexts predict them, the following ones
 * far less well, so the direction to choose is known by construction.  (The
 * fixed prose of sample_text is nearly symmetric, as generated text is.) */
Bytes chained_letters(size_t n)
{
    std::mt19937 gen(7);
    uint8_t next[256][256];
    for (auto &row : next)
        for (uint8_t &v : row) v = uint8_t('a' + gen() % 24);
    Bytes out = {'a', 'b'};
    while (out.size() < n) {
        const uint8_t c = next[out[out.size() - 2]][out.back()];
        out.push_back(gen() % 8 == 0 ? uint8_t('a' + gen() % 24) : c);
    }
    out.resize(n);
    return out;
}

Bytes reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

/* Little-endian 32-bit integers growing by 1 to 16 each. */
Bytes growing_int32(size_t n, uint32_t seed = 1)
{
    std::mt19937 gen(seed);
    Bytes out;
    uint32_t v = 1000000;
    while (out.size() < n) {
        v += 1 + gen() % 16;
        for (int b = 0; b < 4; ++b) out.push_back(uint8_t(v >> (8 * b)));
    }
    out.resize(n);
    return out;
}

/* 16-bit little-endian samples of two mixed tones and a little noise. */
Bytes wave16(size_t n, uint32_t seed = 2)
{
    std::mt19937 gen(seed);
    Bytes out;
    for (size_t i = 0; out.size() < n; ++i) {
        const double t = double(i);
        const int s = int(9000 * std::sin(t / 15.0) + 4000 * std::sin(t / 161.0)) + int(gen() % 64) - 32;
        out.push_back(uint8_t(s));
        out.push_back(uint8_t(s >> 8));
    }
    out.resize(n);
    return out;
}

/* Rows of 3-byte pixels whose colours drift slowly. */
Bytes pixels24(size_t n, uint32_t seed = 3)
{
    std::mt19937 gen(seed);
    Bytes out;
    const int width = 640;
    for (size_t p = 0; out.size() < n; ++p) {
        const double x = double(p % width), y = double(p / width);
        const double channel[3] = {128 + 100 * std::sin(x / 50.0 + y / 70.0), 128 + 90 * std::cos(x / 90.0 - y / 40.0),
                                   128 + 80 * std::sin((x + y) / 120.0)};
        for (double c : channel) out.push_back(uint8_t(int(c) + int(gen() % 5) - 2));
    }
    out.resize(n);
    return out;
}

struct Tables {
    std::vector<int32_t> a = std::vector<int32_t>(VLX_SEGMENT_TABLE_BYTES / 4),
                         b = std::vector<int32_t>(VLX_SEGMENT_TABLE_BYTES / 4);
};

std::vector<int32_t> segments_of(const Bytes &data, int32_t max_segments, int32_t features)
{
    Tables t;
    std::vector<int32_t> out(size_t(std::max(max_segments, 1)), -1);
    const int32_t count =
        vlx_find_segments(t.a.data(), t.b.data(), data.data(), int32_t(data.size()), out.data(), max_segments, features);
    EXPECT_GE(count, 1);
    EXPECT_LE(count, std::max(max_segments, 1));
    out.resize(size_t(count));
    return out;
}

/* Positions where one segment ends and the next begins. */
std::vector<int64_t> seams_of(const std::vector<int32_t> &segments)
{
    std::vector<int64_t> seams;
    int64_t at = 0;
    for (size_t i = 0; i + 1 < segments.size(); ++i) seams.push_back(at += segments[i]);
    return seams;
}

} // namespace

TEST(Estimate, LogarithmAndCodeLength)
{
    struct Case {
        int32_t x, log;
    };
    const Case cases[] = {
        {0, 0},          {1, 0},
        {2, 65536},      {3, 103872},
        {4095, 786408},  {4096, 786432},                          /* entry 16 + 8 bits */
        {4097, 786432},  {(1 << 20) - 1, 786408 + 8 * 65536},     /* entry 4095 + 8 bits */
        {1 << 20, 1310720}, {(1 << 28) - 1, 786408 + 16 * 65536}, /* entry 4095 + 16 bits */
        {1 << 28, 28 * 65536}, {INT32_MAX, 720849 + 20 * 65536}, /* entry 2047 + 20 bits */
    };
    for (const Case &c : cases) EXPECT_EQ(vlx_log2_fixed(c.x), c.log) << c.x;
    /* Every table entry is the integer part of 65536 log2 i. */
    for (int32_t i = 1; i < 4096; ++i)
        EXPECT_EQ(vlx_log2_fixed(i), int32_t(std::floor(65536.0L * std::log2((long double)i)))) << i;

    /* Rows: {1, 1} costs 2 bits, a single symbol nothing, empty rows nothing;
     * {1, 3} costs 4 L(4) - 3 L(3); the stride skips the gap column. */
    const int32_t rows[] = {1, 1, 99, 7, 0, 99, 0, 0, 99, 1, 3, 99};
    EXPECT_EQ(vlx_code_length(rows, 1, 3, 2), 2 * 65536);
    EXPECT_EQ(vlx_code_length(rows + 3, 2, 3, 2), 0);
    EXPECT_EQ(vlx_code_length(rows, 4, 3, 2), 2 * 65536 + 4 * 131072 - 3 * 103872);
}

TEST(Segmentation, SplitsWhereTheStatisticsChange)
{
    /* The noise is large: on a few hundred bytes per context the estimate of
     * random bytes overfits, and a random block of 150,000 bytes is worth
     * splitting by the estimate's own measure. */
    const Bytes text = sample_text(150000), noise = random_bytes(400000, 11);
    struct Case {
        std::string name;
        Bytes data;
        int32_t max_segments;
        std::vector<int64_t> seams; /* expected, each within 2% of the whole */
    };
    const Case cases[] = {
        {"24575 bytes", concat({Bytes(text.begin(), text.begin() + 12000), Bytes(noise.begin(), noise.begin() + 12575)}),
         256, {}},
        {"one allowed segment", concat({text, noise}), 1, {}},
        {"one repeated byte", Bytes(300000, 'x'), 256, {}},
        {"random bytes", random_bytes(400000, 5), 256, {}},
        {"text, repeated", sample_text(2500000), 256, {}},
        {"text then random", concat({text, noise}), 256, {150000}},
        {"random then text", concat({noise, text}), 256, {400000}},
        /* One cut, then the part holding two kinds is cut again. */
        {"audio, text, random", concat({wave16(200000), text, noise}), 256, {200000, 350000}},
    };
    for (const int32_t features : {0, FEATURE_MULTITHREADING})
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name + (features ? " (two threads)" : ""));
            const std::vector<int32_t> segments = segments_of(c.data, c.max_segments, features);
            EXPECT_EQ(std::accumulate(segments.begin(), segments.end(), int64_t(0)), int64_t(c.data.size()));
            for (int32_t s : segments) EXPECT_GT(s, 0);
            const std::vector<int64_t> seams = seams_of(segments);
            ASSERT_EQ(seams.size(), c.seams.size());
            for (size_t i = 0; i < seams.size(); ++i)
                EXPECT_NEAR(double(seams[i]), double(c.seams[i]), 0.02 * double(c.data.size()));
        }
}

TEST(Segmentation, ShortChunkIsNotCounted)
{
    /* Below 24576 bytes the tables are not even touched. */
    Tables t;
    std::fill(t.a.begin(), t.a.end(), 0x5a5a5a5a);
    std::fill(t.b.begin(), t.b.end(), 0x5a5a5a5a);
    const Bytes data = concat({sample_text(12000), random_bytes(12575, 3)});
    int32_t out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(vlx_find_segments(t.a.data(), t.b.data(), data.data(), 24575, out, 4, FEATURE_MULTITHREADING), 1);
    EXPECT_EQ(out[0], 24575);
    EXPECT_EQ(out[1], -1);
    EXPECT_TRUE(std::all_of(t.a.begin(), t.a.end(), [](int32_t v) { return v == 0x5a5a5a5a; }));
    EXPECT_TRUE(std::all_of(t.b.begin(), t.b.end(), [](int32_t v) { return v == 0x5a5a5a5a; }));
}

TEST(Segmentation, SegmentCountNeverExceedsMaximum)
{
    /* Eight alternating parts want seven seams; fewer allowed segments cap it. */
    std::vector<Bytes> parts;
    for (int i = 0; i < 8; ++i) parts.push_back(i % 2 ? random_bytes(40000, uint32_t(i)) : sample_text(40000 + 7 * i));
    Bytes data;
    for (const Bytes &p : parts) data.insert(data.end(), p.begin(), p.end());
    for (const int32_t max_segments : {2, 3, 5, 256}) {
        SCOPED_TRACE(max_segments);
        const std::vector<int32_t> segments = segments_of(data, max_segments, 0);
        EXPECT_LE(int32_t(segments.size()), max_segments);
        EXPECT_GE(segments.size(), size_t(std::min(max_segments, 2)));
        EXPECT_EQ(std::accumulate(segments.begin(), segments.end(), int64_t(0)), int64_t(data.size()));
        EXPECT_EQ(segments_of(data, max_segments, FEATURE_MULTITHREADING), segments);
    }
}

TEST(Segmentation, SerialAndTwoThreadSearchesAgree)
{
    const Bytes text = sample_text(90000);
    const std::vector<Bytes> inputs = {
        concat({text, random_bytes(60000, 1)}),
        concat({random_bytes(70001, 2), text}),
        concat({text, wave16(50000), growing_int32(40000)}),
        concat({Bytes(30000, 0), text, Bytes(30000, 0)}), /* split near either end */
        Bytes(100000, 'a'),
        random_bytes(100001, 4),
        concat({text, text}), /* the same statistics on both sides */
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes &d = inputs[i];
        const int32_t n = int32_t(d.size());
        Tables t;
        const int32_t serial = vlx_best_split(t.a.data(), d.data(), n);
        EXPECT_GE(serial, 1);
        EXPECT_LE(serial, n);
        EXPECT_EQ(vlx_detect_segments_parallel(t.a.data(), t.b.data(), d.data(), n), serial);
        /* Called inside a running team it usually gets one thread and
         * searches alone; either way the answer is the same. */
        int32_t inner[2] = {0, 0};
#pragma omp parallel num_threads(2)
        {
            Tables own;
            inner[omp_get_thread_num()] = vlx_detect_segments_parallel(own.a.data(), own.b.data(), d.data(), n);
        }
        EXPECT_EQ(inner[0], serial);
        EXPECT_EQ(inner[1], serial);
    }
}

TEST(RecordSize, DetectsTheFieldWidth)
{
    struct Case {
        std::string name;
        Bytes data;
        int32_t expected;
    };
    const Case cases[] = {
        {"text", sample_text(500000), 1},
        {"text, sampled", sample_text(3000000), 1},
        {"growing 32-bit integers", growing_int32(400000), 4},
        {"growing 32-bit integers, sampled", growing_int32(2500001), 4},
        {"16-bit audio", wave16(400000), 2},
        {"16-bit audio, sampled", wave16(5000000), 2},
        {"3-byte pixels", pixels24(600000), 3},
        {"3-byte pixels, sampled", pixels24(kSampleSize + 1), 3},
        {"random bytes", random_bytes(300000, 9), 1},
        {"one repeated byte", Bytes(200000, 7), 1},
        {"one byte", Bytes(1, 7), 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vlx_guess_record_size(c.data.data(), int32_t(c.data.size())), c.expected) << c.name;
    }
}

namespace {

/* A block of more than 1,179,648 bytes whose 48 sampled pieces hold one kind
 * of data and whose gaps, three times as large, another: the detector must
 * see only the pieces. */
Bytes pieces_and_gaps(const Bytes &pieces, const Bytes &gaps)
{
    const int64_t k = 48; /* (n - 1179648) / 2304 */
    const int64_t gap = 48 * k, n = kSampleSize + 2304 * k + 1000;
    Bytes out;
    size_t p = 0, g = 0;
    for (int i = 0; i < 48; ++i) {
        out.insert(out.end(), pieces.begin() + long(p), pieces.begin() + long(p + 24576));
        p += 24576;
        const size_t fill = i < 47 ? size_t(gap) : size_t(n) - out.size();
        out.insert(out.end(), gaps.begin() + long(g), gaps.begin() + long(g + fill));
        g += fill;
    }
    EXPECT_EQ(int64_t(out.size()), n);
    return out;
}

} // namespace

TEST(RecordSize, LargeBlockIsJudgedByItsEvenlySpreadPieces)
{
    const Bytes ints = growing_int32(4000000), text = sample_text(4000000);
    const Bytes text_pieces = pieces_and_gaps(text, ints), int_pieces = pieces_and_gaps(ints, text);
    EXPECT_EQ(vlx_guess_record_size(text_pieces.data(), int32_t(text_pieces.size())), 1);
    EXPECT_EQ(vlx_guess_record_size(int_pieces.data(), int32_t(int_pieces.size())), 4);

    const Bytes chained = chained_letters(4000000), back = reversed(chained);
    const Bytes forward_pieces = pieces_and_gaps(chained, back), backward_pieces = pieces_and_gaps(back, chained);
    EXPECT_EQ(vlx_guess_context_direction(forward_pieces.data(), int32_t(forward_pieces.size())), 2);
    EXPECT_EQ(vlx_guess_context_direction(backward_pieces.data(), int32_t(backward_pieces.size())), 1);
}

TEST(Reorder, TenBytesInRecordsOfThree)
{
    Bytes data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(vlx_reorder_forward(data.data(), 10, 3, 0), CODEC_OK);
    EXPECT_EQ(data, (Bytes{0, 3, 6, 1, 4, 7, 2, 5, 8, 9}));
    ASSERT_EQ(vlx_reorder_reverse(data.data(), 10, 3, 0), CODEC_OK);
    EXPECT_EQ(data, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Reorder, ReverseUndoesForwardForAnySizeLengthAndTeam)
{
    /* Every record size a crafted archive can name, on lengths that are and
     * are not whole records, also shorter than one record; the bytes past
     * the block must never change. */
    const int32_t sizes[] = {1, 2, 3, 4, 5, 7, 16, 100, 126, 127};
    const int32_t lengths[] = {0, 1, 2, 3, 10, 126, 127, 128, 1000, 65536, 300007};
    const Bytes source = random_bytes(300007 + 64, 21);
    for (const int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        for (const int32_t r : sizes)
            for (const int32_t n : lengths) {
                SCOPED_TRACE("r " + std::to_string(r) + " n " + std::to_string(n) + " threads " + std::to_string(threads));
                Bytes serial(source.begin(), source.begin() + n + 64), parallel = serial;
                ASSERT_EQ(vlx_reorder_forward(serial.data(), n, r, 0), CODEC_OK);
                ASSERT_EQ(vlx_reorder_forward(parallel.data(), n, r, FEATURE_MULTITHREADING), CODEC_OK);
                ASSERT_EQ(parallel, serial);
                const int32_t k = n / r;
                if (r > 1 && k > 1) { /* plane 1 starts with byte 1 of record 0 */
                    EXPECT_EQ(serial[size_t(k)], source[1]);
                }
                EXPECT_TRUE(std::equal(serial.begin() + long(k) * r, serial.end(), source.begin() + long(k) * r));
                ASSERT_EQ(vlx_reorder_reverse(parallel.data(), n, r, FEATURE_MULTITHREADING), CODEC_OK);
                ASSERT_EQ(vlx_reorder_reverse(serial.data(), n, r, 0), CODEC_OK);
                EXPECT_TRUE(std::equal(serial.begin(), serial.end(), source.begin()));
                EXPECT_EQ(parallel, serial);
            }
    }
    omp_set_num_threads(omp_get_num_procs());
}

TEST(Reorder, RefusesRecordSizesOutsideOneTo127)
{
    Bytes data = random_bytes(100, 1);
    const Bytes before = data;
    for (const int32_t r : {0, -1, -128, 128, 200, 255, 256, 257}) {
        EXPECT_EQ(vlx_reorder_forward(data.data(), 100, r, 0), CODEC_ERR_PARAMETER) << r;
        EXPECT_EQ(vlx_reorder_reverse(data.data(), 100, r, FEATURE_MULTITHREADING), CODEC_ERR_PARAMETER) << r;
    }
    EXPECT_EQ(data, before);
}

TEST(Direction, ChoosesTheContextsThatPredictBetter)
{
    const Bytes chained = chained_letters(400000);
    struct Case {
        std::string name;
        Bytes data;
        int32_t expected;
    };
    const Case cases[] = {
        {"letters led by the two before", chained, 2},
        {"the same backwards", reversed(chained), 1},
        {"letters led by the two before, sampled", chained_letters(2000000), 2},
        {"the same backwards, sampled", reversed(chained_letters(2000000)), 1},
        {"one repeated byte", Bytes(100000, 'q'), 1},
        {"one byte", Bytes(1, 'q'), 1},
        {"two bytes", Bytes{1, 2}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vlx_guess_context_direction(c.data.data(), int32_t(c.data.size())), c.expected) << c.name;

    /* A repeated byte costs the same both ways; nothing at all when it is
     * the byte the recency list starts with. */
    int64_t following = -1, preceding = -1;
    ASSERT_EQ(vlx_context_estimates(cases[4].data.data(), 100000, &following, &preceding), CODEC_OK);
    EXPECT_EQ(following, preceding);
    const Bytes zeros(100000, 0);
    ASSERT_EQ(vlx_context_estimates(zeros.data(), 100000, &following, &preceding), CODEC_OK);
    EXPECT_EQ(following, 0);
    EXPECT_EQ(preceding, 0);
}

TEST(Direction, PrecedingPassIsTheFollowingPassOfTheReversal)
{
    const std::vector<Bytes> inputs = {sample_text(100000), random_bytes(50000, 8), wave16(60001), pixels24(3),
                                       Bytes{5}, Bytes{5, 6}, growing_int32(kSampleSize + 5000)};
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes back = reversed(inputs[i]);
        const int32_t n = int32_t(back.size());
        int64_t f = 0, p = 0, rf = 0, rp = 0;
        ASSERT_EQ(vlx_context_estimates(inputs[i].data(), n, &f, &p), CODEC_OK);
        ASSERT_EQ(vlx_context_estimates(back.data(), n, &rf, &rp), CODEC_OK);
        if (i + 1 < inputs.size()) { /* the sample of a reversed block is not the reversed sample */
            EXPECT_EQ(f, rp);
            EXPECT_EQ(p, rf);
        }
        if (f != p) {
            EXPECT_EQ(vlx_guess_context_direction(back.data(), n), 3 - vlx_guess_context_direction(inputs[i].data(), n));
        }
    }
}

TEST(Reverse, OddAndEvenLengthsWithAnyTeam)
{
    const Bytes source = random_bytes(1000003, 13);
    for (const int threads : {1, 2, 7}) {
        omp_set_num_threads(threads);
        for (const int32_t n : {0, 1, 2, 3, 15, 16, 17, 65536, 65537, 1000002, 1000003}) {
            for (const int32_t features : {0, FEATURE_MULTITHREADING}) {
                SCOPED_TRACE(std::to_string(n) + " bytes, " + std::to_string(threads) + " threads, features " +
                             std::to_string(features));
                Bytes data(source.begin(), source.begin() + n);
                data.push_back(0xEE); /* guard byte past the block */
                EXPECT_EQ(vlx_reverse_block(data.data(), n, features), CODEC_OK);
                EXPECT_TRUE(std::equal(data.begin(), data.begin() + n, std::make_reverse_iterator(source.begin() + n)));
                EXPECT_EQ(data[size_t(n)], 0xEE);
                vlx_reverse_block(data.data(), n, features);
                EXPECT_TRUE(std::equal(data.begin(), data.begin() + n, source.begin()));
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}
