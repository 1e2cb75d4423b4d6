/*
 * qlfc_models_test.cpp - the coder's machinery, checked against the numbers
 * the stream format is defined by: tables, counter and mixer updates, and the
 * range coder's flush and carry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "libvlx/vlx.h"
#include "qlfc/models.h"
#include "qlfc/sequence.h"
#include "coder_support.h"

using testing_support::ModelArea;

namespace {

/* Records the probability of every bit instead of coding it. */
struct Probe {
    static constexpr bool kDecode = false;
    std::vector<int> p;
    // Hands the caller's bit back, so the counter updates that follow depend on the bit the test
    // chose. The stored probability is the one the model gave before it learned from that bit.
    bool decide(int bit, int prob)
    {
        p.push_back(prob);
        return bit != 0;
    }
    void normalize() {}
};


} // namespace

TEST(QlfcTables, RowsTheFormatFixes)
{
    // Both ends are clamped: 0 and 1 share -2047, and 4095 and 4096 share 2047. Around the middle
    // the table is flat, with 2046 and 2050 still at 0.
    const struct { int p, v; } stretch[] = {{0, -2047},  {1, -2047},  {2, -1952},   {3, -1848},   {16, -1419},
                                            {256, -693}, {2046, 0},   {2048, 0},    {2050, 0},    {2054, 1},
                                            {4032, 1061}, {4094, 1952}, {4095, 2047}, {4096, 2047}};
    for (const auto &c : stretch) EXPECT_EQ(stretchTable[c.p], c.v) << "stretch(" << c.p << ")";
    // The table is indexed by x + 2048, so x = -2048 is entry 0 and x = 2048 is entry 4096. Both
    // ends stop at 1 and 4095, which leaves either bit value some probability.
    const struct { int x, v; } squash[] = {{-2048, 1}, {-1024, 73},  {-256, 1102}, {-1, 2044},   {0, 2048},  {1, 2052},
                                           {3, 2059},  {256, 2994},  {1024, 4022}, {2047, 4095}, {2048, 4095}};
    for (const auto &c : squash) EXPECT_EQ(squashTable[c.x + 2048], c.v) << "squash(" << c.x << ")";
    // Samples of squash 256 apart, entry 8 being x = 0. Fresh mixer cells start from the same
    // values: the mixer test below counts on 1 and 3 at the low end and 4092 and 4095 at the high
    // end.
    const int cells[17] = {1, 3, 10, 27, 73, 194, 488, 1102, 2048, 2994, 3607, 3902, 4022, 4068, 4085, 4092, 4095};
    for (int j = 0; j < 17; ++j) EXPECT_EQ(squashTable[j * 256], cells[j]);
    for (int x = 0; x < 4096; ++x) EXPECT_LE(squashTable[x], squashTable[x + 1]);
    EXPECT_EQ(log2Table[0], -1);
    const struct { uint32_t x; int v; } lg[] = {{1, 0}, {2, 1}, {255, 7}, {256, 8}, {65535, 15}, {65536, 16},
                                                {16777215, 23}, {16777216, 24}, {0x7FFFFFFFu, 30}};
    for (const auto &c : lg) EXPECT_EQ(vlx_qlfc_log2(c.x), c.v) << c.x;
}

TEST(QlfcModels, CounterUpdatesAndBounds)
{
    const DecisionParams *fast = ModeParams<MODE_FAST>::d;
    const struct {
        // The fields are k0, T0 for a 0 bit and k1, T1 for a 1 bit. A counter holds the
        // probability of a 0, so a 0 raises it towards T0. In the second case the steps end at 1,
        // since 32 * (1 + 126) = 4064 is below 4096 and truncates to 0; in the third they end at
        // 4095, since 16 * (4350 - 4095) = 4080 does the same.
        CounterParams params;
        int bit, steps, expect;
    } cases[] = {
        {{33, 4212, 0, 0}, 0, 1, 2065},                 /* 2048 + floor(33 * 2164 / 4096) */
        {{0, 0, 32, -126}, 1, 5000, 1},                 /* driven to 1 and held there */
        {{16, 4350, 0, 0}, 0, 5000, 4095},              /* driven to 4095, not beyond */
        {fast[RUN_BITS].global, 1, 5000, 1},            /* the fast RUN_BITS global counter ends at 1 */
        {fast[RANK_BITS].global, 1, 5000, 1673},        /* the fast RANK_BITS global counter stops at 1673 */
        {ModeParams<MODE_NORMAL>::d[RANK_ONE].context, 0, 1, 2076},
        {ModeParams<MODE_NORMAL>::d[RANK_ONE].symbol, 0, 1, 2155},
        {ModeParams<MODE_NORMAL>::d[RANK_ONE].global, 0, 1, 2114},
    };
    for (const auto &c : cases) {
        Counter p = 2048;
        for (int i = 0; i < c.steps; ++i) vlx_qlfc_update(p, c.bit, c.params);
        EXPECT_EQ(p, c.expect) << c.params.k0 << "," << c.params.T0 << "/" << c.params.k1 << "," << c.params.T1;
    }
    /* Every counter family of both modes keeps its counters inside 1 .. 4095
     * under any bit sequence. */
    std::mt19937 rng(5);
    for (const DecisionParams *set : {ModeParams<MODE_NORMAL>::d, ModeParams<MODE_FAST>::d})
        for (int d = 0; d < 7; ++d)
            for (const CounterParams &cp : {set[d].context, set[d].symbol, set[d].global, set[d].cell}) {
                if (cp.k0 == 0) continue;
                for (int run = 1; run <= 64; run *= 4) {
                    Counter p = 2048;
                    for (int i = 0; i < 20000; ++i) {
                        // i / run gives stretches of equal bits, 1, 4, 16 or 64 long, and about a
                        // third of the bits are flipped at random, so counters meet long drifts as
                        // well as quick reversals.
                        vlx_qlfc_update(p, (i / run + int(rng() % 3 == 0)) & 1, cp);
                        ASSERT_GE(p, 1);
                        ASSERT_LE(p, 4095);
                    }
                }
            }
}

TEST(QlfcModels, MixerCellPredictionAndUpdate)
{
    ModelArea area;
    MixerCell &cell = area.m->rankOneCells[0];
    // 2048 stretches to 0 for all three inputs, so the dot product is 0 whatever the weights, and
    // (0 + 2048) >> 8 picks cell 8, the middle one.
    const MixerPrediction fresh = vlx_qlfc_mixer_predict(cell, 2048, 2048, 2048);
    EXPECT_EQ(fresh.p, 2048);
    EXPECT_EQ(fresh.j, 8);

    /* A fresh RANK_ONE bit 0 in normal mode: counters and cells as the format
     * gives them, and weights unchanged because every stretched input is 0. */
    Probe probe;
    QlfcModel &m = *area.m;
    vlx_qlfc_code_bit<MODE_NORMAL, RANK_ONE>(probe, 0, m.rankOne.context[3][0], m.rankOne.symbol[7][0],
                                             m.rankOne.global[0], m.rankOneCells[7]);
    EXPECT_EQ(probe.p[0], 2048);
    EXPECT_EQ(m.rankOne.context[3][0], 2076);
    EXPECT_EQ(m.rankOne.symbol[7][0], 2155);
    EXPECT_EQ(m.rankOne.global[0], 2114);
    // Both cells around the dot product learn, cell 8 from 2048 and cell 9 from 2994, although the
    // upper one had no share in this prediction.
    EXPECT_EQ(m.rankOneCells[7].cells[8], 2096);
    EXPECT_EQ(m.rankOneCells[7].cells[9], 3020);
    EXPECT_EQ(m.rankOneCells[7].w0, 65536);
    EXPECT_EQ(m.rankOneCells[7].w1, 65536);
    EXPECT_EQ(m.rankOneCells[7].w2, 0);

    /* The dot product is limited to +-2047 before it picks a cell. */
    MixerCell hi = cell;
    // A weight of 1 << 16 counts as 1.0, so this one doubles the input: stretch(4095) = 2047
    // becomes 4094. Unlimited, (4094 + 2048) >> 8 would pick cell 23 of 17; limited to 2047 it
    // gives cell 15 with a remainder of 255.
    hi.w0 = 1 << 17;
    hi.w1 = 0;
    const MixerPrediction top = vlx_qlfc_mixer_predict(hi, 4095, 2048, 2048);
    EXPECT_EQ(top.j, 15);
    EXPECT_EQ(top.p, (4092 + 3 * 4095 + ((255 * (4095 - 4092)) >> 8)) >> 2);
    hi.w0 = 1 << 20;
    const MixerPrediction bottom = vlx_qlfc_mixer_predict(hi, 1, 2048, 2048);
    EXPECT_EQ(bottom.j, 0);
    EXPECT_EQ(bottom.p, (1 + 3 * squashTable[1] + ((1 * (3 - 1)) >> 8)) >> 2);

    /* A 1 bit after a confident prediction moves the weights by s * r * err >> 16. */
    MixerCell learn = cell;
    const MixerPrediction pr = vlx_qlfc_mixer_predict(learn, 4000, 3000, 2048);
    // The stretched inputs reach the update through pr. The third input was 2048, which stretches
    // to 0, so w2 stays 0 whatever its rate of 27.
    vlx_qlfc_mixer_update(learn, pr, 1, ModeParams<MODE_NORMAL>::d[RANK_ONE].cell, 20, 47, 27);
    // A 1 bit has its target at the low end, 1, so err is pr.p - 1. Both inputs leaned towards a 0
    // bit, hence both weights fall.
    EXPECT_EQ(learn.w0, 65536 - ((stretchTable[4000] * 20 * (pr.p - 1)) >> 16));
    EXPECT_EQ(learn.w1, 65536 - ((stretchTable[3000] * 47 * (pr.p - 1)) >> 16));
    EXPECT_EQ(learn.w2, 0);
}

TEST(QlfcModels, FastModeProbabilities)
{
    ModelArea area;
    QlfcModel &m = *area.m;
    Probe probe;
    for (int i = 0; i < 2; ++i)
        vlx_qlfc_code_bit<MODE_FAST, RANK_ONE>(probe, 0, m.rankOne.context[1][0], m.rankOne.symbol[2][0],
                                               m.rankOne.global[0], m.rankOneCells[2]);
    EXPECT_EQ(probe.p[0], 2048);
    EXPECT_EQ(probe.p[1], 2141);
    /* RUN_ONE in fast mode leaves its global counter alone. */
    vlx_qlfc_code_bit<MODE_FAST, RUN_ONE>(probe, 1, m.runOne.context[1][0], m.runOne.symbol[2][0],
                                          m.runOne.global[0], m.runOneCells[2]);
    EXPECT_EQ(m.runOne.global[0], 2048);
    // Shows that the update did run, so the unchanged global counter is not just a call without
    // effect.
    EXPECT_NE(m.runOne.context[1][0], 2048);
}

TEST(QlfcRangeCoder, FlushAndCarry)
{
    uint8_t out[64];
    RangeEncoder enc;
    enc.start(out);
    ASSERT_EQ(enc.flush(), 5u);
    const uint8_t bare[5] = {0x00, 0x7F, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(out, bare, 5), 0);

    /* Three held-back 0xFF bytes take a carry: they become 0x00 and the byte
     * before them goes up by one. */
    enc.start(out);
    enc.cache = 0x12;
    enc.pending = 3;
    // Bit 32 of low is the carry. shift adds it to the cache byte (0x12 becomes 0x13) and to the
    // pending bytes, keeps bits 24 to 31 (0x00) as the new cache, and moves the remaining 0x345678
    // up by eight bits.
    enc.low = 0x100000000ull + 0x00345678u;
    enc.shift();
    ASSERT_EQ(enc.written(), 4u);
    const uint8_t carried[4] = {0x13, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(out, carried, 4), 0);
    EXPECT_EQ(enc.cache, 0x00);
    EXPECT_EQ(enc.low, 0x34567800u);
    /* Without a carry they come out as 0xFF. */
    enc.start(out);
    enc.cache = 0x12;
    enc.pending = 2;
    // The top byte 0x00 is below 0xFF, so a later carry would stop there and the held bytes can go
    // out.
    enc.low = 0x00345678u;
    enc.shift();
    const uint8_t plain[3] = {0x12, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(out, plain, 3), 0);
}

TEST(QlfcRangeCoder, BitsRoundTripAndStreamIsConsumedExactly)
{
    struct Case {
        const char *name;
        int count;
        int (*bit)(int i, std::mt19937 &);
        int (*prob)(int i, std::mt19937 &);
    };
    // The probability is that of a 0 bit, so ones at 4095 and zeros at 1 are the dearest bits:
    // about 12 bits of output each, which the two bytes a bit reserved below can hold.
    const Case cases[] = {
        {"ones at 2048", 4000, [](int, std::mt19937 &) { return 1; }, [](int, std::mt19937 &) { return 2048; }},
        {"ones at 4095", 3000, [](int, std::mt19937 &) { return 1; }, [](int, std::mt19937 &) { return 4095; }},
        {"zeros at 1", 3000, [](int, std::mt19937 &) { return 0; }, [](int, std::mt19937 &) { return 1; }},
        {"random", 20000, [](int, std::mt19937 &r) { return int(r() & 1); },
         [](int, std::mt19937 &r) { return int(1 + r() % 4095); }},
        {"skewed", 20000, [](int, std::mt19937 &r) { return int(r() % 16 == 0); },
         [](int, std::mt19937 &r) { return int(3800 + r() % 295); }},
    };
    for (const Case &c : cases) {
        std::mt19937 rng(11);
        std::vector<int> bits, probs;
        for (int i = 0; i < c.count; ++i) {
            bits.push_back(c.bit(i, rng));
            probs.push_back(c.prob(i, rng));
        }
        std::vector<uint8_t> out(size_t(c.count) * 2 + 16);
        RangeEncoder enc;
        enc.start(out.data());
        uint32_t max_pending = 0;
        for (int i = 0; i < c.count; ++i) {
            enc.code(bits[i], probs[i]);
            max_pending = std::max(max_pending, enc.pending);
        }
        const size_t size = enc.flush();
        EXPECT_EQ(out[0], 0) << c.name;
        RangeDecoder dec;
        dec.start(out.data(), size);
        int wrong = 0;
        // When decoding, the bit argument carries nothing and the result is the bit read. The
        // probabilities must be the encoder's, in the same order.
        for (int i = 0; i < c.count; ++i) wrong += dec.code(0, probs[i]) != bits[i];
        EXPECT_EQ(wrong, 0) << c.name;
        EXPECT_EQ(dec.consumed(), size) << c.name;
        // Ones at even odds keep moving low towards the top of its range, which yields 0xFF bytes
        // that wait for a carry. The extra call of prob draws after both vectors are filled, so it
        // changes no coded bit.
        if (c.prob(0, rng) == 2048) {
            EXPECT_GE(max_pending, 2u) << "no 0xFF bytes were held back";
        }
    }
}
