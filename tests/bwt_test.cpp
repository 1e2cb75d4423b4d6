/*
 * bwt_test.cpp - the Burrows-Wheeler Transform: the forward output, primary
 * index and sampled indexes against an independent suffix ranking, round
 * trips through every walk (merged and position form, one walk and chunks,
 * any thread count), and crafted inverse inputs that must be refused.
 */
#include "bwt/bwt.h"
#include "bwt/bwt_internal.h"
#include "libvlx/pool.h"
#include "libvlx/vlx.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

using namespace testing_support;

namespace {

// Result of one forward transform, in the shape the inverse helpers take it. The tests also fill
// or alter one by hand to craft bad input: out is the transformed block, primary counts from 1,
// and indexes has as many entries as the stored count unless a test changes it.
struct Forward {
    Bytes out;
    int32_t primary = 0;
    uint8_t count = 0;
    std::vector<int32_t> indexes;
};

// Transforms in place, source and destination being the same buffer, so the input stays untouched
// in the caller's hands. Just the multithreading bit of features is passed on. For blocks of 0 or
// 1 byte the transform leaves the count alone, so it stays 0 here and indexes comes out empty.
Forward forward(const Bytes &in, int32_t features = 0)
{
    Forward f;
    f.out = in;
    int32_t table[256];
    // No row number is negative, so an entry counted but never written would show up as -7 in the
    // comparisons.
    std::fill(table, table + 256, -7);
    f.primary = vlx_bwt_forward(f.out.data(), f.out.data(), int32_t(in.size()), &f.count, table,
                                features & FEATURE_MULTITHREADING);
    f.indexes.assign(table, table + f.count);
    return f;
}

// Copies the characters without a terminating zero, which would otherwise become part of the block
// and change the suffix order.
Bytes from_string(const std::string &s) { return Bytes(s.begin(), s.end()); }

/* Position of suffix s in the suffix order, by direct comparison: no suffix
 * sorter involved.  A proper prefix sorts first. */
int32_t suffix_rank(const Bytes &t, int32_t s)
{
    const int32_t n = int32_t(t.size());
    int32_t rank = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (i == s) continue;
        const int32_t len = std::min(n - i, n - s);
        int32_t k = 0;
        while (k < len && t[size_t(i + k)] == t[size_t(s + k)]) ++k;
        // Either the first differing byte decides, or one suffix ran out and the shorter one sorts
        // first. In "banana", suffix 5 ("a") is a prefix of suffix 3 ("ana") and so ranks 0
        // against 1. Suffix 0 has "a", "ana" and "anana" before it and gets rank 3.
        if (k < len ? t[size_t(i + k)] < t[size_t(s + k)] : n - i < n - s) ++rank;
    }
    return rank;
}

/* Inverse in a copy; returns the result code and the rebuilt block. */
int32_t inverse(const Forward &f, Bytes &out, int32_t features, std::optional<int32_t> primary = {},
                const std::vector<int32_t> *indexes = nullptr, int count = -1)
{
    // The inverse works in place, so it gets a fresh copy and the same Forward can be decoded
    // again with other settings. After an error code the content of out means nothing to the
    // tests.
    out = f.out;
    const std::vector<int32_t> &idx = indexes ? *indexes : f.indexes;
    // An explicit count overrides the vector's size, which lets a test claim a count that does not
    // belong to the block. It has to fit a byte, so 255 is the largest that can be asked for.
    return vlx_bwt_inverse(out.data(), int32_t(out.size()), primary.value_or(f.primary),
                           uint8_t(count < 0 ? int(idx.size()) : count), idx.data(), features);
}

/* Restores the runtime's thread count however the test ends. */
struct Threads {
    // Member initialisers run before the constructor's body, so this reads the old count before
    // omp_set_num_threads replaces it.
    const int saved = omp_get_max_threads();
    explicit Threads(int k) { omp_set_num_threads(k); }
    ~Threads() { omp_set_num_threads(saved); }
};

/* The walks driven directly, in the chosen table form (VLX_UNBWT_MERGED,
 * VLX_UNBWT_POSITION or VLX_UNBWT_PAIRS). */
int32_t walk(const Forward &f, Bytes &out, int32_t form, bool parallel, bool with_indexes)
{
    // The buffer has two roles: the build step reads the transformed block from it, then the
    // reconstruct step writes the original over it. The table and starts made by the first step
    // are the input of the second, so the form must be the same in both.
    out = f.out;
    const int32_t n = int32_t(out.size());
    std::vector<uint32_t> table(size_t(n) + 2, 0);
    uint32_t starts[256];
    if (form == VLX_UNBWT_PAIRS) {
        const int32_t built = vlx_unbwt_build_pairs(out.data(), n, f.primary, table.data(), starts, parallel);
        // The pair form can already refuse a block while its table is built. That code becomes the
        // result of the walk, and nothing is reconstructed from the table.
        if (built != 0) return built;
    } else {
        vlx_unbwt_build_table(out.data(), n, f.primary, table.data(), starts, parallel);
    }
    // A null table asks for one walk over the whole block even though the count is still passed
    // along; otherwise the sampled rows cut the block into chunks.
    const int32_t *idx = with_indexes ? f.indexes.data() : nullptr;
    const int32_t count = int32_t(f.indexes.size());
    return parallel ? vlx_unbwt_reconstruct_parallel(out.data(), table.data(), starts, n, f.primary, form, count, idx)
                    : vlx_unbwt_reconstruct_serial(out.data(), table.data(), starts, n, f.primary, form, count, idx);
}

constexpr int32_t kForms[] = {VLX_UNBWT_MERGED, VLX_UNBWT_POSITION, VLX_UNBWT_PAIRS};

/* The pair form takes sampled indexes of an even spacing only. */
bool pairs_take(const Forward &f, bool with_indexes)
{
    // Without indexes the spacing does not matter. With them it follows from the length and the
    // count: 6 bytes with 5 indexes have spacing 1 and are refused, 16 bytes with 7 have spacing 2
    // and are taken.
    const int32_t n = int32_t(f.out.size());
    return !with_indexes || vlx_bwt_step_of_count(n, int32_t(f.indexes.size())) % 2 == 0;
}

} // namespace

TEST(BwtForward, SixLetterExample)
{
    const Bytes banana = from_string("banana");
    const Forward f = forward(banana);
    // The sorted suffixes are a, ana, anana, banana, na, nana. The bytes before them are a, n, n,
    // b, none, a, a once the empty suffix is put in front, and leaving out the gap gives "annbaa".
    // The gap is at row 4, which is the primary index.
    EXPECT_EQ(std::string(f.out.begin(), f.out.end()), "annbaa");
    EXPECT_EQ(f.primary, 4);
    EXPECT_EQ(f.count, 5);
    // With spacing 1 these are the ranks of suffixes 1 to 5: anana 2, nana 5, ana 1, na 4, a 0.
    EXPECT_EQ(f.indexes, (std::vector<int32_t>{2, 5, 1, 4, 0}));

    /* Separate destination, and no index places: same output and index. */
    Bytes dest(6, 0);
    EXPECT_EQ(vlx_bwt_forward(banana.data(), dest.data(), 6, nullptr, nullptr, 0), 4);
    EXPECT_EQ(dest, f.out);
    // A count pointer without a table stores nothing, so the marker value has to survive the call.
    uint8_t count = 99;
    EXPECT_EQ(vlx_bwt_forward(banana.data(), dest.data(), 6, &count, nullptr, 0), 4);
    EXPECT_EQ(count, 99);
}

TEST(BwtInverse, SixLetterExampleThroughEveryWalk)
{
    const Forward f = forward(from_string("banana"));
    Bytes out;
    ASSERT_EQ(inverse(f, out, 0), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "banana");

    /* Every table form, one walk and five-index chunks, serial and parallel;
     * the pair form refuses the odd spacing of the indexes. */
    for (int32_t form : kForms)
        for (bool parallel : {false, true})
            for (bool with_indexes : {false, true}) {
                SCOPED_TRACE(testing::Message() << "form " << form << " parallel " << parallel
                                                << " indexes " << with_indexes);
                // The spacing here is 1, so the pair form with indexes is turned down in both the
                // serial and the parallel run. The other ten combinations must rebuild the word.
                if (!pairs_take(f, with_indexes) && form == VLX_UNBWT_PAIRS) {
                    EXPECT_EQ(walk(f, out, form, parallel, with_indexes), CODEC_ERR_PARAMETER);
                    continue;
                }
                ASSERT_EQ(walk(f, out, form, parallel, with_indexes), 0);
                EXPECT_EQ(std::string(out.begin(), out.end()), "banana");
            }
}

TEST(BwtForward, TinyBlocksAndBadArguments)
{
    uint8_t byte = 'x', dest = 0, count = 42;
    int32_t table[15] = {};
    // A single byte is copied and has primary index 1, but no samples are taken, so the count
    // keeps its old value.
    EXPECT_EQ(vlx_bwt_forward(&byte, &dest, 1, &count, table, 0), 1);
    EXPECT_EQ(dest, 'x');
    EXPECT_EQ(count, 42);
    // Cleared again so that a write by the call with length 0 would be seen.
    dest = 0;
    EXPECT_EQ(vlx_bwt_forward(&byte, &dest, 0, &count, table, 0), 0);
    EXPECT_EQ(dest, 0);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(vlx_bwt_forward(nullptr, &dest, 1, nullptr, nullptr, 0), CODEC_ERR_PARAMETER);
    EXPECT_EQ(vlx_bwt_forward(&byte, nullptr, 1, nullptr, nullptr, 0), CODEC_ERR_PARAMETER);
    EXPECT_EQ(vlx_bwt_forward(&byte, &dest, -1, nullptr, nullptr, 0), CODEC_ERR_PARAMETER);
}

TEST(BwtForward, IndexSpacingAndSampledRows)
{
    struct Case {
        int32_t n, step, count;
    };
    // The count is (n - 1) / step in each case, and the step doubles at a power of two. At 65535
    // it is 65534 / 4096 = 15; one byte more doubles the step and gives 65535 / 8192 = 7; at 65537
    // a further sample fits, 65536 / 8192 = 8.
    const Case cases[] = {{2, 1, 1},          {15, 1, 14},         {16, 2, 7},
                          {31, 2, 15},        {65535, 4096, 15},   {65536, 8192, 7},
                          {65537, 8192, 8},   {131071, 8192, 15},  {1000000, 65536, 15},
                          {1048576, 131072, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "n = " << c.n);
        EXPECT_EQ(vlx_bwt_index_step(c.n), c.step);
        EXPECT_EQ(vlx_bwt_index_count(c.n), c.count);
        // Suffixes of random data differ after a few bytes, which keeps suffix_rank affordable: it
        // compares against each other suffix of the block for every sample. Long repeats at these
        // sizes would make it far slower.
        const Bytes t = random_bytes(size_t(c.n), uint32_t(c.n));
        const Forward f = forward(t);
        ASSERT_EQ(f.count, c.count);
        /* Entry j - 1 is the position in the suffix order of suffix j * step,
         * and the primary index is one more than that of suffix 0. */
        for (int32_t j = 1; j <= c.count; ++j) EXPECT_EQ(f.indexes[size_t(j - 1)], suffix_rank(t, j * c.step));
        EXPECT_EQ(f.primary, suffix_rank(t, 0) + 1);
    }
}

TEST(Bwt, RoundTrips)
{
    struct Case {
        const char *name;
        Bytes data;
    };
    Bytes one_byte(70000, 'q'), periodic(80000), sparse(200000, 0);
    for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = "ab"[i % 2];
    const Bytes noise = random_bytes(sparse.size() / 50, 3);
    // Puts one noise byte somewhere in each stretch of 50, so the zero runs have uneven lengths.
    // The last stretch starts at 3999 * 50 = 199950 and its offset is at most 49, which stays
    // inside the 200000 bytes.
    for (size_t i = 0; i < noise.size(); ++i) sparse[i * 50 + noise[i] % 50] = noise[i];
    const Case cases[] = {
        {"random 2", random_bytes(2, 1)},       {"random 3", random_bytes(3, 2)},
        {"random 100", random_bytes(100, 3)},   {"random 65535", random_bytes(65535, 4)},
        {"random 65536", random_bytes(65536, 5)}, {"random 65537", random_bytes(65537, 6)},
        {"random 131071", random_bytes(131071, 7)}, {"random 300000", random_bytes(300000, 8)},
        {"text 1000", sample_text(1000)},       {"text 65536", sample_text(65536)},
        {"text 1 MiB", sample_text(1 << 20)},   {"one byte", one_byte},
        {"periodic", periodic},                 {"sparse", sparse},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = int32_t(c.data.size());
        const Forward f = forward(c.data);
        const Forward mt = forward(c.data, FEATURE_MULTITHREADING);
        EXPECT_EQ(mt.out, f.out);
        EXPECT_EQ(mt.primary, f.primary);
        if (n >= VLX_BWT_DENSE_MIN) {
            /* Sampled for parallel decoding: 16 times as dense, so every
             * 16th sample is one of the sparse spacing. */
            ASSERT_EQ(mt.count, vlx_bwt_dense_index_count(n));
            ASSERT_EQ(vlx_bwt_index_step(n), 16 * vlx_bwt_dense_index_step(n));
            // Sparse entry j stands for suffix (j + 1) * step, which is 16 * (j + 1) dense steps
            // and so dense entry 16 * j + 15. For 65536 bytes the steps are 8192 and 512: sparse
            // entry 0 and dense entry 15 both describe suffix 8192.
            for (size_t j = 0; j < f.indexes.size(); ++j) EXPECT_EQ(mt.indexes[16 * j + 15], f.indexes[j]);
        } else {
            EXPECT_EQ(mt.indexes, f.indexes);
        }
        Bytes apart(c.data.size());
        EXPECT_EQ(vlx_bwt_forward(c.data.data(), apart.data(), n, nullptr, nullptr, 0), f.primary);
        EXPECT_EQ(apart, f.out);
        if (c.data == one_byte) {
            // In a run of one byte each shorter suffix is a prefix of the whole block and sorts
            // before it. Suffix 0 therefore has rank n - 1, and its primary index is n.
            EXPECT_EQ(f.primary, n);
            EXPECT_EQ(f.out, c.data);
        }

        Bytes out;
        ASSERT_EQ(inverse(f, out, 0), 0);
        EXPECT_EQ(out, c.data);
        // f and mt may hold different spacings of the same block, and both have to decode without
        // threads as well as with them.
        ASSERT_EQ(inverse(mt, out, 0), 0);
        EXPECT_EQ(out, c.data);
        for (int threads : {1, 2, 4, 8}) {
            Threads t(threads);
            SCOPED_TRACE(testing::Message() << threads << " threads");
            ASSERT_EQ(inverse(f, out, FEATURE_MULTITHREADING), 0);
            EXPECT_EQ(out, c.data);
            ASSERT_EQ(inverse(mt, out, FEATURE_MULTITHREADING), 0);
            EXPECT_EQ(out, c.data);
            /* inverse() takes the pair form; the others give the same
             * block on any block. */
            ASSERT_EQ(walk(mt, out, VLX_UNBWT_MERGED, true, true), 0);
            EXPECT_EQ(out, c.data);
            ASSERT_EQ(walk(f, out, VLX_UNBWT_POSITION, true, true), 0);
            EXPECT_EQ(out, c.data);
        }
        for (int32_t form : {VLX_UNBWT_MERGED, VLX_UNBWT_POSITION}) {
            ASSERT_EQ(walk(f, out, form, false, true), 0);
            EXPECT_EQ(out, c.data);
        }
    }
}

TEST(BwtInverse, SampledIndexesOnlyServeBlocksThatCanUseThem)
{
    /* Indexes nobody should read: any use of them fails the block. */
    const std::vector<int32_t> junk(255, -1);
    // The count is given separately from the junk table, so a case can name a count that fits the
    // block's length or one that does not.
    struct Case {
        int32_t n;
        int count;
        int32_t features;
        int32_t expected;
    };
    // For 65536 bytes the two spacings, 8192 and 512, give 7 and 127 samples. Just these counts
    // make the inverse look at the table, and the -1 entries then fail the block. A neighbour such
    // as 6 or 128 leaves the table unread and the block decodes. For 131071 bytes the dense count
    // is 131070 / 512 = 255.
    const Case cases[] = {
        {65535, 15, FEATURE_MULTITHREADING, 0},                  /* too small: one walk */
        {65536, 0, FEATURE_MULTITHREADING, 0},                   /* no indexes stored */
        {65536, 6, FEATURE_MULTITHREADING, 0},                   /* count does not fit n */
        {65536, 8, FEATURE_MULTITHREADING, 0},
        {65536, 7, FEATURE_MULTITHREADING, CODEC_ERR_CORRUPT},   /* used, and refused */
        {65536, 7, 0, CODEC_ERR_CORRUPT},                        /* checked without threads too */
        {65536, 126, FEATURE_MULTITHREADING, 0},                 /* neither spacing */
        {65536, 128, FEATURE_MULTITHREADING, 0},
        {65536, 127, FEATURE_MULTITHREADING, CODEC_ERR_CORRUPT}, /* the dense spacing */
        {65536, 127, 0, CODEC_ERR_CORRUPT},
        {131071, 255, FEATURE_MULTITHREADING, CODEC_ERR_CORRUPT},
    };
    Threads t(4);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "n = " << c.n << ", count " << c.count);
        const Bytes data = sample_text(size_t(c.n));
        const Forward f = forward(data);
        Bytes out;
        // The primary index stays the genuine one, so a refusal can come from the junk indexes
        // alone.
        EXPECT_EQ(inverse(f, out, c.features, {}, &junk, c.count), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(out, data);
        }
    }
    /* A missing table is no error either. */
    const Bytes data = sample_text(65536);
    const Forward f = forward(data);
    Bytes out = f.out;
    // The count 7 fits this length and would bring the table into use, so the null pointer is what
    // makes the inverse fall back to decoding without samples.
    EXPECT_EQ(vlx_bwt_inverse(out.data(), 65536, f.primary, 7, nullptr, FEATURE_MULTITHREADING), 0);
    EXPECT_EQ(out, data);
}

TEST(BwtInverse, PositionFormForAByteOccurring2To24Times)
{
    /* Mostly one letter, with a sprinkle of others so that the walk is not
     * trivial: 'e' occurs well over 2^24 times. */
    const size_t n = (size_t(1) << 24) + 300000;
    Bytes data(n, 'e');
    const Bytes noise = random_bytes(n / 64, 11);
    // At most one byte in 64 changes, 266831 of 17077216, which leaves at least 16810385 times 'e'
    // against 2^24 = 16777216. Shrinking the block or adding noise can drop it below the limit
    // that the next assertion checks.
    for (size_t i = 0; i < noise.size(); ++i) data[i * 64 + noise[i] % 64] = uint8_t('a' + noise[i] % 26);
    ASSERT_GE(size_t(std::count(data.begin(), data.end(), 'e')), size_t(VLX_UNBWT_WIDE_COUNT));

    const Forward f = forward(data, FEATURE_MULTITHREADING);
    ASSERT_EQ(f.count, vlx_bwt_dense_index_count(int32_t(n)));
    {
        Bytes u = f.out;
        std::vector<uint32_t> table(n + 1, 0);
        uint32_t starts[256];
        // Both builds must report 1 for this block. They share one table, so the second starts
        // from what the first left there and not from zeros.
        for (int32_t parallel : {0, 1})
            EXPECT_EQ(vlx_unbwt_build_table(u.data(), int32_t(n), f.primary, table.data(), starts, parallel), 1);
    }
    Bytes out;
    ASSERT_EQ(inverse(f, out, 0), 0);
    EXPECT_TRUE(out == data);
    for (int threads : {1, 8}) {
        Threads t(threads);
        ASSERT_EQ(inverse(f, out, FEATURE_MULTITHREADING), 0);
        EXPECT_TRUE(out == data);
    }

    /* The position form refuses what the merged form refuses. */
    std::vector<int32_t> swapped = f.indexes;
    std::swap(swapped[0], swapped[1]);
    std::vector<int32_t> outside = f.indexes;
    // Rows run from 0 to n - 1, so n is the smallest value past the end.
    outside.back() = int32_t(n);
    for (int32_t features : {0, FEATURE_MULTITHREADING}) {
        EXPECT_EQ(inverse(f, out, features, {}, &swapped), CODEC_ERR_CORRUPT);
        EXPECT_EQ(inverse(f, out, features, {}, &outside), CODEC_ERR_CORRUPT);
        // The altered primary index has to stay within 1 to n. Taking 1 down to 0 would be
        // answered with CODEC_ERR_PARAMETER and would not reach the walk, so 1 goes up to 2
        // instead.
        EXPECT_EQ(inverse(f, out, features, f.primary == 1 ? 2 : f.primary - 1), CODEC_ERR_CORRUPT);
    }
}

TEST(BwtInverse, CraftedInputsAreRefused)
{
    const Bytes data = sample_text(200000);
    const int32_t n = int32_t(data.size());
    const Forward f = forward(data);
    // The cases below address entries 0 to 11 by number, so a sample text of another length needs
    // them adjusted. Here the step is 16384 and 199999 / 16384 gives 12.
    ASSERT_EQ(f.count, 12);

    auto with = [&](size_t at, int32_t value) {
        std::vector<int32_t> v = f.indexes;
        v[at] = value;
        return v;
    };
    std::vector<int32_t> swapped = f.indexes;
    std::swap(swapped[3], swapped[4]);
    struct Case {
        const char *name;
        int32_t primary;
        std::vector<int32_t> indexes;
        int32_t expected;
    };
    // A primary index outside 1 to n is a parameter error, known without reading the block. One
    // inside the range but wrong, or a bad sampled row, is reported as corrupt data. The row
    // primary - 1 belongs to suffix 0, which is never sampled, so no index may name it.
    const Case cases[] = {
        {"primary 0", 0, f.indexes, CODEC_ERR_PARAMETER},
        {"primary -1", -1, f.indexes, CODEC_ERR_PARAMETER},
        {"primary n + 1", n + 1, f.indexes, CODEC_ERR_PARAMETER},
        {"primary INT_MAX", INT_MAX, f.indexes, CODEC_ERR_PARAMETER},
        {"primary one off", f.primary + 1, f.indexes, CODEC_ERR_CORRUPT},
        {"primary n", n, f.indexes, CODEC_ERR_CORRUPT},
        {"index -1", f.primary, with(0, -1), CODEC_ERR_CORRUPT},
        {"index n", f.primary, with(5, n), CODEC_ERR_CORRUPT},
        {"index INT_MAX", f.primary, with(11, INT_MAX), CODEC_ERR_CORRUPT},
        {"index INT_MIN", f.primary, with(2, INT_MIN), CODEC_ERR_CORRUPT},
        {"index on the primary row", f.primary, with(7, f.primary - 1), CODEC_ERR_CORRUPT},
        {"index one off", f.primary, with(6, f.indexes[6] + 1), CODEC_ERR_CORRUPT},
        {"indexes swapped", f.primary, swapped, CODEC_ERR_CORRUPT},
    };
    Threads t(4);
    for (const Case &c : cases)
        for (int32_t features : {0, FEATURE_MULTITHREADING}) {
            SCOPED_TRACE(testing::Message() << c.name << ", features " << features);
            Bytes out;
            EXPECT_EQ(inverse(f, out, features, c.primary, &c.indexes), c.expected);
        }

    uint8_t byte = 'z';
    EXPECT_EQ(vlx_bwt_inverse(nullptr, 5, 1, 0, nullptr, 0), CODEC_ERR_PARAMETER);
    EXPECT_EQ(vlx_bwt_inverse(&byte, -1, 1, 0, nullptr, 0), CODEC_ERR_PARAMETER);
    // The forward transform accepts length 0, but the inverse does not: no primary index lies
    // between 1 and 0.
    EXPECT_EQ(vlx_bwt_inverse(&byte, 0, 1, 0, nullptr, 0), CODEC_ERR_PARAMETER);
    EXPECT_EQ(vlx_bwt_inverse(&byte, 1, 2, 0, nullptr, 0), CODEC_ERR_PARAMETER);
    EXPECT_EQ(vlx_bwt_inverse(&byte, 1, 1, 0, nullptr, 0), 0);
    EXPECT_EQ(byte, 'z');
}

/* The table handed to the next stage (LZP's copy of the block): only after
 * a rebuild that succeeded, and with room for the whole block. */
TEST(BwtInverse, KeepHandsItsTableOverOnlyOnSuccess)
{
    const Bytes small = sample_text(1000), large = sample_text(200000);
    const Forward fs = forward(small), fl = forward(large, FEATURE_MULTITHREADING);
    struct Case {
        const char *name;
        const Forward *f;
        const Bytes *data;
        int32_t primary;
        int32_t expected;
    };
    const Case cases[] = {
        {"serial", &fs, &small, fs.primary, 0},
        {"sampled", &fl, &large, fl.primary, 0},
        {"walk refused", &fl, &large, fl.primary + 1, CODEC_ERR_CORRUPT},
        {"primary out of range", &fs, &small, 0, CODEC_ERR_PARAMETER},
    };
    Threads t(4);
    for (const Case &c : cases)
        for (int32_t features : {0, FEATURE_MULTITHREADING}) {
            SCOPED_TRACE(testing::Message() << c.name << ", features " << features);
            Bytes out = c.f->out;
            // Starts out non-null, so finding null after a refused call shows that the call itself
            // cleared it.
            void *area = &out;
            ASSERT_EQ(vlx_bwt_inverse_keep(out.data(), int32_t(out.size()), c.primary, uint8_t(c.f->indexes.size()),
                                           c.f->indexes.data(), features, &area),
                      c.expected);
            if (c.expected != 0) {
                EXPECT_EQ(area, nullptr);
                continue;
            }
            EXPECT_EQ(out, *c.data);
            ASSERT_NE(area, nullptr);
            // Writes one byte more than the block's length, the room the area must offer at the
            // least. The area now belongs to the caller, who gives it back with vlx_pool_free.
            memset(area, 0xA5, out.size() + 1);
            vlx_pool_free(area);
        }
    uint8_t byte = 'z';
    void *area = &byte;
    EXPECT_EQ(vlx_bwt_inverse_keep(&byte, 1, 1, 0, nullptr, 0, &area), 0);
    // Success does not promise an area: a block of one byte decodes without handing one over, so
    // callers must cope with null here too.
    EXPECT_EQ(area, nullptr);
}

TEST(BwtInverse, AcceptsExactlyTheTransformsOfSomeBlock)
{
    /* Every short block over a small alphabet with every primary index: the
     * inverse either refuses it or gives a block whose forward transform is
     * exactly the input, and every table form agrees.  Up to 20 bytes, so
     * that the pair form also meets chunks (an even spacing from 16 on). */
    Threads t(2);
    int accepted = 0, tried = 0;
    for (int32_t n = 2; n <= 20; ++n)
        for (uint32_t seed = 0; seed < 60; ++seed) {
            Bytes u = random_bytes(size_t(n), seed * 31 + uint32_t(n));
            // Three letters make repeated substrings common, and with them blocks that are the
            // transform of something; random full bytes would seldom be accepted.
            for (uint8_t &b : u) b = uint8_t('a' + b % 3);
            for (int32_t primary = 1; primary <= n; ++primary) {
                SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed << " primary " << primary);
                Forward f;
                f.out = u;
                f.primary = primary;
                Bytes merged, other;
                const int32_t r = inverse(f, merged, 0);
                // The primary index is always in range here, so a parameter error would be wrong.
                ASSERT_TRUE(r == 0 || r == CODEC_ERR_CORRUPT) << r;
                for (int32_t form : kForms) {
                    ASSERT_EQ(walk(f, other, form, false, false), r) << "form " << form;
                    if (r == 0) {
                        EXPECT_EQ(other, merged) << "form " << form;
                    }
                }
                ++tried;
                if (r != 0) continue;
                ++accepted;
                // Transforming the decoded block again must give back the same bytes and primary
                // index. This is what shows that an accepted input was a real transform and not
                // merely something the walk got through.
                const Forward back = forward(merged);
                EXPECT_EQ(back.out, u);
                EXPECT_EQ(back.primary, primary);
            }
            /* Chunked walks with sampled rows taken from the wrong block,
             * from garbage, or with one row changed: refused unless they are
             * the block's own. */
            Forward f;
            f.out = u;
            f.primary = 1 + int32_t(seed % uint32_t(n));
            Bytes plain;
            const bool real = inverse(f, plain, 0) == 0;
            if (real) {
                f.indexes = forward(plain).indexes;
                // Flipping the lowest bit always changes the row, for example 4 to 5, and may even
                // push it to n. From 2 bytes on there is at least one index, so the remainder is
                // defined.
                if (seed % 2) f.indexes[seed % f.indexes.size()] ^= 1;
            } else {
                const Bytes junk = random_bytes(size_t(n), seed + 1000);
                // The values stay within 0 to n - 1, so a range check alone cannot refuse them.
                // The vector starts with n entries and the resize shortens it to the count that
                // fits the length.
                for (uint8_t b : junk) f.indexes.push_back(int32_t(b % uint32_t(n)));
                f.indexes.resize(size_t(vlx_bwt_index_count(n)));
            }
            // Odd seeds had a row changed above, so just the even ones still carry the block's own
            // samples.
            const bool own = real && seed % 2 == 0;
            for (int32_t form : kForms)
                for (bool parallel : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed << " form " << form
                                                    << " parallel " << parallel);
                    // Blocks of 2 to 15 bytes have spacing 1 and are skipped for the pair form;
                    // from 16 to 20 bytes the spacing is 2 and it takes part.
                    if (form == VLX_UNBWT_PAIRS && !pairs_take(f, true)) continue;
                    Bytes out;
                    EXPECT_EQ(walk(f, out, form, parallel, true), own ? 0 : CODEC_ERR_CORRUPT);
                    if (own) {
                        EXPECT_EQ(out, plain);
                    }
                }
        }
    // Guards against an empty test: some inputs must have been accepted and some refused, or the
    // checks above would have covered one side alone.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, tried);
}
