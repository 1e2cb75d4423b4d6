/*
 * suffix_sort_test.cpp - the parallel suffix sorter against libdivsufsort on
 * a table of inputs (tiny, every byte value, repetitive, random, text,
 * binary) at several team sizes, its giving up past the work budget, the
 * reduction that sorts highly repetitive blocks (and the test that sends
 * them there), and the dispatch of the BWT forward through it.
 */
#include "bwt/bwt.h"
#include "bwt/bwt_internal.h"
#include "libvlx/vlx.h"
#include "test_support.h"

#include <divsufsort.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

/* Large enough that no input of this file exhausts it. */
constexpr int64_t kUnlimited = INT64_MAX / 4;

std::vector<int32_t> reference(const Bytes &t)
{
    if (t.empty()) return {};
    std::vector<int32_t> sa(t.size() + 1, -9);
    EXPECT_EQ(divsufsort(t.data(), sa.data(), int32_t(t.size())), 0);
    sa.resize(t.size());
    return sa;
}

Bytes repeat(const std::string &unit, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(unit[i % unit.size()]);
    return b;
}

Bytes fibonacci(size_t n)
{
    std::string a = "a", b = "ab";
    while (b.size() < n) {
        std::string c = b + a;
        a = std::move(b);
        b = std::move(c);
    }
    return Bytes(b.begin(), b.begin() + long(n));
}

struct Case {
    std::string name;
    Bytes data;
};

std::vector<Case> cases()
{
    Bytes every(256);
    for (int i = 0; i < 256; ++i) every[size_t(i)] = uint8_t(255 - i);
    Bytes binary = random_bytes(50000, 11);
    for (size_t i = 0; i < binary.size(); ++i)
        if (binary[i] < 160) binary[i] = 0; /* runs of zeros between noise */
    const Bytes text = sample_text(40000);
    Bytes text50;
    for (int k = 0; k < 50; ++k) text50.insert(text50.end(), text.begin(), text.begin() + 800);
    Bytes thousand = random_bytes(1000, 12);
    thousand = [&] {
        Bytes b;
        while (b.size() < 30000) b.insert(b.end(), thousand.begin(), thousand.end());
        return b;
    }();
    return {
        {"empty", {}},
        {"one byte", {7}},
        {"two bytes", {9, 3}},
        {"three bytes", {2, 2, 1}},
        {"rising start and no LMS position", {10, 11, 10}},
        {"falling bytes", {9, 9, 7, 7, 7, 3, 0}},
        {"every byte value", every},
        {"one byte repeated", Bytes(20000, 'z')},
        {"period 2", repeat("ab", 20001)},
        {"period 3", repeat("abc", 20000)},
        {"period 1000", thousand},
        {"fibonacci word", fibonacci(30000)},
        {"text repeated 50 times", text50},
        {"random", random_bytes(70000, 13)},
        {"random, two values", [] {
             Bytes b = random_bytes(60000, 14);
             for (uint8_t &c : b) c = c & 1;
             return b;
         }()},
        {"text", text},
        {"binary", binary},
        /* Large buckets whose runs induce into themselves level after
         * level, so the team's scans split every part of a bucket. */
        {"runs of three bytes", [] {
             const Bytes r = random_bytes(60000, 15);
             Bytes b;
             for (size_t k = 0; b.size() < 300000 && k < r.size(); ++k)
                 b.insert(b.end(), 1 + r[k] % 16, uint8_t('a' + (k + r[k] / 128) % 3));
             return b;
         }()},
        {"runs at the chunk seams", [] {
             Bytes b(4096, 'a');
             b[1000] = 'b';
             b[3000] = 0;
             return b;
         }()},
    };
}

} // namespace

/* Runs a team sorter on every case of the table at 1, 2, 3 and many
 * threads: sort(text, sa, n, threads) returns 0 with the library's order, or
 * 1 where it declines, which only the cases outside `must_sort` may. */
template <class Sort>
void expect_library_order(const Sort &sort, bool (*must_sort)(const std::string &name))
{
    const int many = std::max(8, omp_get_num_procs());
    for (const Case &c : cases()) {
        const std::vector<int32_t> want = reference(c.data);
        for (int threads : {1, 2, 3, many}) {
            SCOPED_TRACE(c.name + ", threads " + std::to_string(threads));
            std::vector<int32_t> sa(c.data.size() + 1, -9);
            const int32_t rc = sort(c.data.data(), sa.data(), int32_t(c.data.size()), threads);
            ASSERT_TRUE(rc == 0 || rc == 1);
            if (must_sort(c.name)) {
                ASSERT_EQ(rc, 0);
            }
            if (rc != 0) continue;
            sa.resize(c.data.size());
            ASSERT_EQ(sa, want);
        }
    }
}

TEST(SuffixSort, EqualsLibdivsufsortAtEveryTeamSize)
{
    expect_library_order(
        [](const uint8_t *t, int32_t *sa, int32_t n, int threads) {
            return vlx_suffix_sort_parallel(t, sa, n, threads, kUnlimited);
        },
        [](const std::string &) { return true; });
}

/* The reduction sorts exactly whatever it takes on: its names fit a byte
 * (the repetitive inputs, runs) and the reduced string is a block again, or
 * they do not (text, binary) and it is sorted by doubling; it declines only
 * where the doubling's counters would not fit. */
TEST(SuffixSort, ReductionEqualsLibdivsufsortAtEveryTeamSize)
{
    expect_library_order(vlx_suffix_sort_reduced, [](const std::string &name) {
        static const std::set<std::string> taken = {
            "fibonacci word",          "period 2", "period 3", "period 1000", "text repeated 50 times",
            "one byte repeated",       "random, two values", "runs at the chunk seams", "text", "binary"};
        return taken.count(name) > 0;
    });
}

/* Large enough that the reduced string is sorted on the team (and reduced
 * once more), through the dispatch as well. */
TEST(SuffixSort, ReductionRecursesOnTheTeam)
{
    Bytes period5 = repeat("abcab", size_t(VLX_SUFFIX_SORT_MIN_PARALLEL) * 3);
    for (size_t i = 777; i < period5.size(); i += 65537) period5[i] = 'c';
    const Bytes text = sample_text(30000);
    Bytes text30;
    for (int k = 0; k < 30; ++k) text30.insert(text30.end(), text.begin(), text.end());
    const Case large[] = {
        {"fibonacci word", fibonacci(size_t(VLX_SUFFIX_SORT_MIN_PARALLEL) * 3 + 5)},
        {"period 5 with changes", period5},
        {"text repeated 30 times", text30}, /* thousands of names: doubling */
    };
    const int saved = omp_get_max_threads();
    for (const Case &c : large) {
        const std::vector<int32_t> want = reference(c.data);
        const int32_t n = int32_t(c.data.size());
        for (int threads : {2, 3, 7}) {
            SCOPED_TRACE(c.name + ", threads " + std::to_string(threads));
            std::vector<int32_t> sa(c.data.size(), -9);
            ASSERT_EQ(vlx_suffix_sort_reduced(c.data.data(), sa.data(), n, threads), 0);
            ASSERT_EQ(sa, want);
            omp_set_num_threads(threads);
            std::fill(sa.begin(), sa.end(), -9);
            ASSERT_EQ(vlx_suffix_sort(c.data.data(), sa.data(), n, FEATURE_MULTITHREADING), 0);
            ASSERT_EQ(sa, want);
        }
    }
    omp_set_num_threads(saved);
}

TEST(SuffixSort, GivesUpPastTheBudgetAndTheDispatchStillSorts)
{
    /* Period 2: every 'a' but the first is LMS and all share long prefixes. */
    const Bytes periodic = repeat("ab", 600000);
    const int32_t n = int32_t(periodic.size());
    std::vector<int32_t> sa(size_t(n) + 1);
    EXPECT_EQ(vlx_suffix_sort_parallel(periodic.data(), sa.data(), n, 4, int64_t(n)), 1);
    for (int32_t flag : {0, FEATURE_MULTITHREADING}) {
        SCOPED_TRACE(flag);
        ASSERT_EQ(vlx_suffix_sort(periodic.data(), sa.data(), n, flag), 0);
        sa.resize(size_t(n));
        ASSERT_EQ(sa, reference(periodic));
        sa.resize(size_t(n) + 1);
    }
}

TEST(SuffixSort, RepetitivenessTestSeesLongRepeatsOnAnyTeam)
{
    const Bytes text = sample_text(120000);
    /* A quarter of the block is a copy of another quarter: most positions
     * start no repeated window. */
    Bytes quarter = text;
    std::copy(text.begin(), text.begin() + 30000, quarter.begin() + 60000);
    Bytes fifty;
    while (fifty.size() < 100000) fifty.insert(fifty.end(), text.begin(), text.begin() + 2000);
    const struct {
        const char *name;
        Bytes data;
        int32_t repetitive;
    } table[] = {
        {"shorter than two windows", repeat("ab", 500), 0},
        {"one byte repeated", Bytes(50000, 'z'), 1},
        {"period 3", repeat("abc", 50000), 1},
        {"fibonacci word", fibonacci(80000), 1},
        {"text repeated 50 times", fifty, 1},
        {"text", text, 0},
        {"text with a quarter copied", quarter, 0},
        {"random", random_bytes(90000, 21), 0},
    };
    const int many = std::max(8, omp_get_num_procs());
    for (const auto &c : table)
        for (int threads : {1, 3, many}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            EXPECT_EQ(vlx_suffix_sort_is_repetitive(c.data.data(), int32_t(c.data.size()), threads), c.repetitive);
        }
}

TEST(SuffixSort, BwtForwardIsTheSameOnAnyTeam)
{
    /* Above the size at which the team is used. */
    const Bytes text = sample_text(size_t(VLX_SUFFIX_SORT_MIN_PARALLEL) * 2 + 17);
    const int32_t n = int32_t(text.size());
    const int saved = omp_get_max_threads();
    Bytes one(text.size()), team(text.size());
    uint8_t count_one = 0, count_team = 0;
    int32_t idx_one[255], idx_team[255];
    omp_set_num_threads(1);
    const int32_t p_one = vlx_bwt_forward(text.data(), one.data(), n, &count_one, idx_one, FEATURE_MULTITHREADING);
    for (int threads : {2, 3, 7}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        EXPECT_EQ(vlx_bwt_forward(text.data(), team.data(), n, &count_team, idx_team, FEATURE_MULTITHREADING),
                  p_one);
        EXPECT_EQ(team, one);
        ASSERT_EQ(count_team, count_one);
        EXPECT_EQ(std::vector<int32_t>(idx_team, idx_team + count_team),
                  std::vector<int32_t>(idx_one, idx_one + count_one));
    }
    /* Nested inside block workers that each set their own team, with and
     * without a level of nesting left for the sorter. */
    const int saved_levels = omp_get_max_active_levels();
    for (int levels : {1, 2}) {
        omp_set_max_active_levels(levels);
        Bytes nested[2] = {Bytes(text.size()), Bytes(text.size())};
        int32_t primary[2] = {0, 0};
#pragma omp parallel num_threads(2)
        {
            const int w = omp_get_thread_num();
            omp_set_num_threads(3);
            primary[w] = vlx_bwt_forward(text.data(), nested[w].data(), n, nullptr, nullptr, FEATURE_MULTITHREADING);
        }
        for (int w = 0; w < 2; ++w) {
            SCOPED_TRACE(testing::Message() << "levels " << levels << " worker " << w);
            EXPECT_EQ(primary[w], p_one);
            EXPECT_EQ(nested[w], one);
        }
    }
    omp_set_max_active_levels(saved_levels);
    omp_set_num_threads(saved);
}

/* The dispatch on one thread (a team of one, or the flag off): the team
 * sorter for a block it sorts within its budget, the library for a block in
 * long repeats and for one where the sorter gives up; the reduction takes
 * the last on a team.  The same order every way. */
TEST(SuffixSort, TheDispatchSortsOnOneThreadAndOnATeam)
{
    const size_t n = size_t(VLX_SUFFIX_SORT_MIN_PARALLEL) + 150000;
    const Bytes text = sample_text(n);
    /* A fifth of the block copied: too few repeated windows for the
     * repetitiveness test, too long shared prefixes for the budget. */
    Bytes copied = text;
    std::copy(text.begin(), text.begin() + long(n / 5), copied.begin() + long(n / 2));
    const Case table[] = {
        {"text", text},
        {"period 2", repeat("ab", n)},
        {"a fifth copied", copied},
    };
    const int32_t size = int32_t(n);
    std::vector<int32_t> sa(n + 1);
    EXPECT_EQ(vlx_suffix_sort_is_repetitive(copied.data(), size, 1), 0);
    EXPECT_EQ(vlx_suffix_sort_parallel(copied.data(), sa.data(), size, 1, VLX_SUFFIX_SORT_WORK_PER_BYTE * int64_t(n)),
              1);
    const int saved = omp_get_max_threads();
    for (const Case &c : table) {
        const std::vector<int32_t> want = reference(c.data);
        for (const int threads : {1, 3})
            for (const int32_t flag : {0, FEATURE_MULTITHREADING}) {
                SCOPED_TRACE(c.name + ", threads " + std::to_string(threads) + ", flag " + std::to_string(flag));
                omp_set_num_threads(threads);
                sa.assign(n + 1, -9);
                ASSERT_EQ(vlx_suffix_sort(c.data.data(), sa.data(), size, flag), 0);
                sa.resize(n);
                EXPECT_EQ(sa, want);
            }
    }
    omp_set_num_threads(saved);
}

/* What the BWT forward sorts with: a block the team sorter takes comes back
 * with every entry's preceding byte in its top 8 bits (suffix 0's entry
 * plain), at any team size; one it leaves to the library or the reduction
 * comes back plain. */
TEST(SuffixSort, BytesComeWithTheTeamSortersEntries)
{
    const size_t n = size_t(VLX_SUFFIX_SORT_MIN_PARALLEL) + 4099;
    /* Three large buckets that induce into themselves level after level. */
    Bytes runs;
    const Bytes r = random_bytes(n, 32);
    for (size_t k = 0; runs.size() < n; ++k) runs.insert(runs.end(), 1 + r[k] % 16, uint8_t('a' + (k + r[k] / 128) % 3));
    runs.resize(n);
    const struct {
        const char *name;
        Bytes data;
        int32_t bytes;
    } table[] = {
        {"text", sample_text(n), 1},
        {"random", random_bytes(n, 31), 1},
        {"runs of three bytes", runs, 1},
        {"period 2", repeat("ab", n), 0},
    };
    const int saved = omp_get_max_threads();
    for (const auto &c : table) {
        const std::vector<int32_t> want = reference(c.data);
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            omp_set_num_threads(threads);
            std::vector<int32_t> sa(n + 1, -9);
            ASSERT_EQ(vlx_suffix_sort_bytes(c.data.data(), sa.data(), int32_t(n), FEATURE_MULTITHREADING), c.bytes);
            for (size_t i = 0; i < n; ++i) {
                const uint32_t v = uint32_t(sa[i]);
                const uint32_t s = c.bytes ? v & 0xFFFFFF : v;
                ASSERT_EQ(s, uint32_t(want[i])) << "row " << i;
                if (c.bytes) {
                    ASSERT_EQ(v >> 24, s > 0 ? c.data[s - 1] : 0u) << "row " << i;
                }
            }
        }
    }
    omp_set_num_threads(saved);
}
