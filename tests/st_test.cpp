/*
 * st_test.cpp - Sort Transform of order 3, 4 and 5: the forward against a
 * plain sort of the contexts, the two-thread body against the serial one,
 * the inverse on every packing, and the inverse on bytes and indexes that
 * no forward transform produced.
 */
#include "st/st.h"
#include "st/st_internal.h"
#include "libvlx/vlx.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

using namespace testing_support;

namespace {

using Forward = int32_t (*)(uint8_t *, int32_t, int32_t);
using Inverse = int32_t (*)(uint8_t *, int32_t, int32_t);
using Body = int32_t (*)(uint8_t *, int32_t, uint32_t *, int32_t *);

struct Order {
    int k;
    Forward forward;
    Inverse inverse;
    Body serial, parallel;
    int32_t counts;
};

const Order kOrders[] = {
    {3, vlx_st3_forward, vlx_st3_inverse, vlx_st3_transform_serial, vlx_st3_transform_parallel, VLX_ST3_COUNTS},
    {4, vlx_st4_forward, vlx_st4_inverse, vlx_st4_transform_serial, vlx_st4_transform_parallel, VLX_ST4_COUNTS},
    {5, vlx_st5_forward, vlx_st5_inverse, vlx_st5_transform_serial, vlx_st5_transform_parallel, VLX_ST5_COUNTS},
};

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

struct Transformed {
    Bytes u;
    int32_t index;
};

/* The definition itself: positions sorted by their k cyclic context bytes,
 * ties in position order, each slot taking the byte before its position. */
Transformed reference_forward(const Bytes &t, int k)
{
    const size_t n = t.size();
    std::vector<uint32_t> pos(n);
    std::iota(pos.begin(), pos.end(), 0u);
    auto ctx = [&](uint32_t l) {
        uint64_t v = 0;
        for (int j = 0; j < k; ++j) v = v << 8 | t[(l + size_t(j)) % n];
        return v;
    };
    std::stable_sort(pos.begin(), pos.end(), [&](uint32_t a, uint32_t b) { return ctx(a) < ctx(b); });
    Transformed r{Bytes(n), 0};
    for (size_t s = 0; s < n; ++s) {
        r.u[s] = t[(pos[s] + n - 1) % n];
        if (pos[s] == 0) r.index = int32_t(s);
    }
    return r;
}

/* Runs the forward operation on a copy with room for the wrap area. */
Transformed forward(const Order &o, const Bytes &t, int32_t features = 0)
{
    Bytes buf(t);
    buf.resize(t.size() + VLX_ST_WRAP);
    const int32_t index = o.forward(buf.data(), int32_t(t.size()), features);
    buf.resize(t.size());
    return {buf, index};
}

Transformed run_body(const Order &o, Body body, const Bytes &t)
{
    Bytes buf(t);
    buf.resize(t.size() + VLX_ST_WRAP);
    std::vector<uint32_t> entries(t.size());
    std::vector<int32_t> counts(size_t(o.counts), 0);
    const int32_t index = body(buf.data(), int32_t(t.size()), entries.data(), counts.data());
    buf.resize(t.size());
    return {buf, index};
}

int32_t inverse(const Order &o, Bytes &u, int32_t index) { return o.inverse(u.data(), int32_t(u.size()), index); }

/* The inverse with its entries in the row words, whatever the block. */
int32_t inverse_rows(const Order &o, Bytes &u, int32_t index)
{
    return vlx_st_inverse_rows(u.data(), int32_t(u.size()), index, o.k);
}

/* Both layouts of the inverse must give the block back. */
void expect_round_trip(const Order &o, const Bytes &t, int32_t features = FEATURE_MULTITHREADING)
{
    Transformed f = forward(o, t, features);
    ASSERT_GE(f.index, 0);
    Bytes rows = f.u;
    ASSERT_EQ(inverse(o, f.u, f.index), CODEC_OK) << "order " << o.k << ", n " << t.size();
    EXPECT_TRUE(f.u == t) << "order " << o.k << ", n " << t.size();
    ASSERT_EQ(inverse_rows(o, rows, f.index), CODEC_OK) << "rows, order " << o.k << ", n " << t.size();
    EXPECT_TRUE(rows == t) << "rows, order " << o.k << ", n " << t.size();
}

} // namespace

TEST(StForward, WorkedExamples)
{
    const struct {
        int k;
        const char *text, *u;
        int32_t index;
    } cases[] = {
        {3, "banana", "nbnaaa", 3},
        {3, "abracadabra", "radrcaaaabb", 1},
        {4, "abracadabra", "radrcaaaabb", 1},
        {5, "abracadabra", "rdarcaaaabb", 2},
    };
    for (const auto &c : cases) {
        const Order &o = kOrders[c.k - 3];
        const Transformed f = forward(o, bytes_of(c.text));
        EXPECT_EQ(std::string(f.u.begin(), f.u.end()), c.u) << c.text << " order " << c.k;
        EXPECT_EQ(f.index, c.index) << c.text << " order " << c.k;
        Bytes u = bytes_of(c.u);
        EXPECT_EQ(inverse(o, u, c.index), CODEC_OK);
        EXPECT_EQ(std::string(u.begin(), u.end()), c.text) << "inverse, order " << c.k;
    }
}

/* Short blocks wrap their contexts around several times; skewed alphabets
 * make long runs of equal contexts whose position order must survive. */
TEST(StForward, MatchesPlainSortOfContexts)
{
    std::mt19937 gen(11);
    for (const Order &o : kOrders)
        for (int32_t n = 2; n <= 300; n += (n < 40 ? 1 : 37))
            for (int alphabet : {1, 2, 3, 26, 256}) {
                Bytes t(static_cast<size_t>(n));
                for (auto &b : t) b = uint8_t('a' + gen() % unsigned(alphabet));
                const Transformed want = reference_forward(t, o.k);
                const Transformed got = forward(o, t);
                ASSERT_TRUE(got.u == want.u) << "order " << o.k << " n " << n << " alphabet " << alphabet;
                ASSERT_EQ(got.index, want.index) << "order " << o.k << " n " << n;
                expect_round_trip(o, t, 0);
                if (HasFatalFailure()) return;
            }
}

TEST(StForward, RepeatedByteIsUnchanged)
{
    for (const Order &o : kOrders)
        for (int32_t n : {2, 5, 24, 1000, 70000}) {
            const Bytes t(size_t(n), 'q');
            Transformed f = forward(o, t, FEATURE_MULTITHREADING);
            EXPECT_TRUE(f.u == t);
            EXPECT_EQ(f.index, 0);
            EXPECT_EQ(inverse(o, f.u, 0), CODEC_OK);
            EXPECT_TRUE(f.u == t);
        }
}

TEST(StForward, TinyAndBadArguments)
{
    for (const Order &o : kOrders) {
        /* n = 0 and 1 write nothing, not even the wrap area. */
        for (int32_t n : {0, 1}) {
            Bytes buf(32, 0xA5);
            EXPECT_EQ(o.forward(buf.data(), n, FEATURE_MULTITHREADING), 0);
            EXPECT_TRUE(buf == Bytes(32, 0xA5));
        }
        Bytes buf(64, 'x');
        EXPECT_EQ(o.forward(nullptr, 10, 0), CODEC_ERR_PARAMETER);
        EXPECT_EQ(o.forward(buf.data(), -1, 0), CODEC_ERR_PARAMETER);
        EXPECT_TRUE(buf == Bytes(64, 'x'));
    }
}

/* The wrap area keeps the block's first 24 bytes, cyclically repeated for a
 * block shorter than that; nothing beyond it is touched. */
TEST(StForward, WrapArea)
{
    for (const Order &o : kOrders)
        for (int32_t n : {2, 3, 7, 23, 24, 100}) {
            Bytes t = random_bytes(size_t(n), uint32_t(n));
            Bytes buf(t);
            buf.resize(size_t(n) + VLX_ST_WRAP + 8, 0xEE);
            ASSERT_GE(o.forward(buf.data(), n, 0), 0);
            for (int i = 0; i < VLX_ST_WRAP; ++i) EXPECT_EQ(buf[size_t(n + i)], t[size_t(i % n)]) << n << " " << i;
            for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[size_t(n + VLX_ST_WRAP + i)], 0xEE);
        }
}

/* The two-thread body must give the serial result exactly: halves of equal
 * and unequal size, the first length the operation sorts on two threads,
 * and a block whose position 0 lands in the second half of the first pass
 * (its low digit is the largest, so it sits in the last bucket). */
TEST(StForward, TwoThreadsMatchSerial)
{
    const Bytes text = sample_text(300001);
    Bytes last_bucket = random_bytes(200000, 5);
    last_bucket[0] = last_bucket[1] = last_bucket[2] = last_bucket[3] = last_bucket[4] = 0xFF;
    const struct {
        const char *what;
        Bytes t;
    } cases[] = {
        {"text 65535", Bytes(text.begin(), text.begin() + 65535)},
        {"text 65536", Bytes(text.begin(), text.begin() + 65536)},
        {"text odd", text},
        {"random even", random_bytes(131072, 3)},
        {"position 0 late", last_bucket},
        {"two bytes", [] { Bytes b(99999); for (size_t i = 0; i < b.size(); ++i) b[i] = "ab"[(i * i) % 7 % 2]; return b; }()},
    };
    for (const Order &o : kOrders)
        for (const auto &c : cases) {
            const Transformed serial = run_body(o, o.serial, c.t);
            const Transformed parallel = run_body(o, o.parallel, c.t);
            EXPECT_TRUE(parallel.u == serial.u) << c.what << " order " << o.k;
            EXPECT_EQ(parallel.index, serial.index) << c.what << " order " << o.k;
            /* Through the operation, with and without the feature flag. */
            const Transformed op = forward(o, c.t, FEATURE_MULTITHREADING);
            EXPECT_TRUE(op.u == serial.u && op.index == serial.index) << c.what << " order " << o.k;
            if (std::string(c.what) == "position 0 late") {
                EXPECT_GE(serial.index, int32_t(c.t.size() / 2));
            }
        }
    /* Inside a busy outer region the inner team has one thread, and the
     * parallel body falls back to the serial one. */
    for (const Order &o : kOrders) {
        const Transformed serial = run_body(o, o.serial, text);
        Transformed inner[2];
#pragma omp parallel num_threads(2)
        inner[omp_get_thread_num() & 1] = run_body(o, o.parallel, text);
        for (const auto &r : inner) EXPECT_TRUE(r.u == serial.u && r.index == serial.index) << o.k;
    }
}

TEST(StRoundTrip, RealAndRandomBlocks)
{
    const Bytes cases[] = {
        sample_text(25), sample_text(4096), sample_text(1 << 20) , random_bytes(1 << 20, 9),
        random_bytes(70001, 1),
        /* long runs broken by single bytes */
        [] { Bytes b(200000, 'z'); for (size_t i = 0; i < b.size(); i += 997) b[i] = uint8_t(i); return b; }(),
    };
    for (const Order &o : kOrders)
        for (const Bytes &t : cases) {
            expect_round_trip(o, t);
            expect_round_trip(o, t, 0);
        }
}

/* The inverse packs its entries three ways; each is picked by size and must
 * rebuild the block. */
TEST(StRoundTrip, EveryPacking)
{
    constexpr int32_t k23 = 1 << 23;
    EXPECT_EQ(vlx_st_inverse_packing(k23 - 1, k23 - 1), VLX_ST_PACKING_A);
    EXPECT_EQ(vlx_st_inverse_packing(k23, k23 - 1), VLX_ST_PACKING_B);
    EXPECT_EQ(vlx_st_inverse_packing(k23, k23), VLX_ST_PACKING_C);
    EXPECT_EQ(vlx_st_inverse_packing(k23 + 5, k23 + 1), VLX_ST_PACKING_C);

    const Bytes text = sample_text(size_t(k23));
    /* Packing C: one byte fills 2^23 rows, with text between its runs. */
    Bytes skewed(size_t(k23) + 300000, ' ');
    for (size_t i = 0; i < 300000; ++i) skewed[i * 28] = text[i];
    ASSERT_GE(std::count(skewed.begin(), skewed.end(), ' '), k23);
    const Bytes cases[] = {Bytes(text.begin(), text.end() - 1), text, skewed};
    for (const Order &o : kOrders)
        for (const Bytes &t : cases) expect_round_trip(o, t);
}

TEST(StInverse, BadArguments)
{
    for (const Order &o : kOrders) {
        Bytes u = bytes_of("nbnaaa");
        const Bytes before = u;
        for (int32_t index : {-1, 6, 1 << 30}) EXPECT_EQ(inverse(o, u, index), CODEC_ERR_PARAMETER);
        EXPECT_EQ(o.inverse(u.data(), 0, 0), CODEC_ERR_PARAMETER);
        EXPECT_EQ(o.inverse(u.data(), -3, 0), CODEC_ERR_PARAMETER);
        EXPECT_EQ(o.inverse(nullptr, 6, 0), CODEC_ERR_PARAMETER);
        EXPECT_TRUE(u == before);
        Bytes one = bytes_of("z");
        EXPECT_EQ(inverse(o, one, 0), CODEC_OK);
        EXPECT_EQ(one[0], 'z');
    }
}

/* Bytes and indexes that no forward produced: the inverse must stay inside
 * its tables and either refuse or give a block whose forward transform is
 * exactly what it was given. */
TEST(StInverse, CraftedInputs)
{
    std::mt19937 gen(2024);
    int refused = 0, accepted = 0;
    for (const Order &o : kOrders)
        for (int round = 0; round < 3000; ++round) {
            /* Longer blocks of two or three letters have few enough contexts
             * for the owner table. */
            const int32_t n = round % 2 ? 2 + int32_t(gen() % 60) : 400 + int32_t(gen() % 2000);
            const unsigned alphabet = 1 + gen() % 4;
            Bytes u(static_cast<size_t>(n));
            for (auto &b : u) b = uint8_t('a' + gen() % alphabet);
            const int32_t index = int32_t(gen() % uint32_t(n));
            Bytes t = u, rows = u;
            const int32_t r = inverse(o, t, index);
            ASSERT_TRUE(r == CODEC_OK || r == CODEC_ERR_CORRUPT) << r;
            ASSERT_EQ(inverse_rows(o, rows, index), r);
            if (r == CODEC_ERR_CORRUPT) {
                ++refused;
                continue;
            }
            ++accepted;
            const Transformed again = reference_forward(t, o.k);
            ASSERT_TRUE(again.u == u && again.index == index) << "order " << o.k << " n " << n;
        }
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);

    /* Damage to a real transform: a wrong index, two bytes swapped, one byte
     * changed.  Large enough to use every part of the walk. */
    const Bytes text = sample_text(100000);
    for (const Order &o : kOrders) {
        const Transformed f = forward(o, text);
        for (int trial = 0; trial < 20; ++trial) {
            Bytes u = f.u;
            int32_t index = f.index;
            const size_t i = gen() % u.size(), j = gen() % u.size();
            switch (trial % 3) {
            case 0: index = int32_t((uint32_t(index) + 1 + gen() % (u.size() - 1)) % u.size()); break;
            case 1: std::swap(u[i], u[j]); break;
            default: u[i] = uint8_t(u[i] ^ (1 + gen() % 255)); break;
            }
            const Bytes given = u;
            Bytes rows = u;
            const int32_t r = inverse(o, u, index);
            ASSERT_TRUE(r == CODEC_OK || r == CODEC_ERR_CORRUPT) << r;
            ASSERT_EQ(inverse_rows(o, rows, index), r);
            if (r == CODEC_OK) {
                const Transformed again = forward(o, u);
                EXPECT_TRUE(again.u == given && again.index == index);
            }
        }
    }
}

/* The tool's -m0, -m1 and -m2 sort with orders 3, 4 and 5 and must restore
 * the file byte for byte, with threads and without. */
TEST(StTool, CompressAndRestore)
{
    const std::string dir = temp_dir();
    const Bytes text = sample_text(3 << 20);
    write_file(dir + "/in", text);
    for (const char *m : {"-m0", "-m1", "-m2"})
        for (const char *t : {"", "-t", "-T"}) {
            std::vector<std::string> args = {"e", dir + "/in", dir + "/out.vlx", m, "-b1"};
            if (*t) args.push_back(t);
            const RunResult c = run_tool(args);
            ASSERT_EQ(c.code, 0) << m << t << c.err;
            const RunResult d = run_tool({"d", dir + "/out.vlx", dir + "/back"});
            ASSERT_EQ(d.code, 0) << m << t << d.err;
            EXPECT_TRUE(read_file(dir + "/back") == text) << m << t;
        }
}
