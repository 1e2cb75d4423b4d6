/*
 * detectors.cpp - the three detectors the archive driver runs before the
 * codec: segmentation (cut where the statistics of the input change), record
 * size (fields of 2 to 4 bytes worth gathering into planes) and context
 * direction (sort by following or by preceding contexts).
 *
 * All three price data with one estimate: the empirical conditional entropy
 * of a table of counts, in 1/65536 bit, from a 4096-entry integer logarithm.
 * None of them sorts or codes anything, which is why they are cheap next to
 * compression.  Segmentation visits every split point once, moving one byte
 * between a left and a right count table and updating both costs with four
 * table-driven deltas.  The other two look at no more than a 1.1 MiB sample
 * of a block; the direction detector replaces a block sort by two counting
 * sorts on two-byte keys.
 */
#include "filters/detectors.h"
#include "filters/log2_table.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

/* ---- The shared estimate ---------------------------------------------- */

/* Unsigned, so that every argument stays inside the table. */
constexpr int32_t log2_fixed(uint32_t x)
{
    if (x < 4096) return kVlxLog2Table[x];
    if (x < (1 << 20)) return kVlxLog2Table[x >> 8] + (8 << 16);
    if (x < (1 << 28)) return kVlxLog2Table[x >> 16] + (16 << 16);
    return kVlxLog2Table[x >> 20] + (20 << 16);
}

constexpr int64_t x_log_x(int32_t x) { return int64_t(x) * log2_fixed(uint32_t(x)); }

/* kStep[c] = (c + 1) L(c + 1) - c L(c): what one more occurrence adds to a
 * count of c.  Counts and row totals of the scans stay below 4096 in most
 * rows, so the common delta is one load. */
constexpr int32_t kStepEntries = 4096;

constexpr std::array<int32_t, kStepEntries> make_steps()
{
    std::array<int32_t, kStepEntries> steps{};
    for (int32_t c = 0; c < kStepEntries; ++c) steps[size_t(c)] = int32_t(x_log_x(c + 1) - x_log_x(c));
    return steps;
}

constexpr std::array<int32_t, kStepEntries> kStep = make_steps();

inline int64_t step(int32_t c)
{
    if (c < kStepEntries) return kStep[size_t(c)];
    /* Above the table L is flat over runs of 256 (or more): while c + 1
     * stays in the run of c, the step is L(c) itself. */
    const int32_t shift = c < (1 << 20) ? 8 : c < (1 << 28) ? 16 : 20;
    if (((c + 1) >> shift) == (c >> shift)) return kVlxLog2Table[c >> shift] + (shift << 16);
    return x_log_x(c + 1) - x_log_x(c);
}

int64_t row_cost(const int32_t *counts, int32_t symbols)
{
    int32_t total = 0;
    int64_t sum = 0;
    for (int32_t s = 0; s < symbols; ++s) {
        total += counts[s];
        sum += x_log_x(counts[s]);
    }
    return x_log_x(total) - sum;
}

/* ---- Sampling of large blocks ----------------------------------------- */

constexpr int32_t kSamplePieces = 48;
constexpr int32_t kSamplePiece = 24576;
constexpr int32_t kSampleSize = kSamplePieces * kSamplePiece; /* 1,179,648 */

/* Runs detect on 48 pieces of 24576 bytes spread evenly over a block of
 * more than kSampleSize bytes.  The gap is a multiple of 48 no larger than
 * (n - kSampleSize) * 48 / 2304, so the last piece ends inside the block. */
template <typename Detect>
int32_t on_sample(const uint8_t *data, int32_t n, Detect detect)
{
    uint8_t *sample = static_cast<uint8_t *>(page_alloc(kSampleSize));
    if (!sample) return CODEC_ERR_MEMORY;
    const int64_t gap = int64_t(kSamplePieces) * ((int64_t(n) - kSampleSize) / (kSamplePieces * kSamplePieces));
    for (int32_t i = 0; i < kSamplePieces; ++i)
        memcpy(sample + size_t(i) * kSamplePiece, data + size_t(i) * size_t(kSamplePiece + gap), kSamplePiece);
    const int32_t result = detect(sample, kSampleSize);
    page_free(sample);
    return result;
}

/* ---- Segmentation ----------------------------------------------------- */

/* One row per context: left total, right total, 256 left counts, 256 right. */
constexpr int32_t kRowStride = 514;
constexpr int32_t kLeftTotal = 0, kRightTotal = 1, kLeftCount = 2, kRightCount = 258;
static_assert(256 * kRowStride * 4 == VLX_SEGMENT_TABLE_BYTES, "segment table layout");

/* Context of position i: the previous byte with the low three bits of the
 * one before it folded into its top bits (0 at the start of the buffer). */
inline uint32_t context_at(const uint8_t *data, int32_t i)
{
    if (i == 0) return 0;
    if (i == 1) return data[0];
    return (data[i - 1] ^ (uint32_t(data[i - 2]) << 5)) & 255;
}

inline uint32_t next_context(uint32_t h, uint8_t byte) { return (byte ^ (h << 5)) & 255; }

void count_positions(int32_t *table, const uint8_t *data, int32_t begin, int32_t end, int32_t count_at,
                     int32_t total_at)
{
    uint32_t h = context_at(data, begin);
    for (int32_t i = begin; i < end; ++i) {
        int32_t *row = table + h * kRowStride;
        ++row[total_at];
        ++row[count_at + data[i]];
        h = next_context(h, data[i]);
    }
}

/* E minus 1/32 of it minus 12288 bits: what a split must get below. */
inline int64_t split_threshold(int64_t e) { return e - e / 32 - 0x30000000; }

struct SplitResult {
    int64_t best;
    int32_t split;
};

/* Scans split points, keeping the lowest of equal totals that beat the
 * threshold.  Forward: k from begin to end - 1, pricing split k before byte
 * k moves from right to left.  Backward: i from end - 1 down to begin,
 * moving byte i from left to right first, so the total priced is that of
 * split point i.  Either way the costs are exact integer sums of the counts,
 * so both directions price every split point identically. */
template <bool Backward>
SplitResult scan_splits(int32_t *table, const uint8_t *data, int32_t n, int32_t begin, int32_t end, int64_t left,
                        int64_t right, int64_t threshold)
{
    SplitResult r{threshold, n};
    if constexpr (!Backward) {
        uint32_t h = context_at(data, begin);
        for (int32_t k = begin; k < end; ++k) {
            if (left + right < r.best) r = {left + right, k};
            int32_t *row = table + h * kRowStride;
            int32_t &c = row[kRightCount + data[k]], &t = row[kRightTotal];
            int32_t &d = row[kLeftCount + data[k]], &u = row[kLeftTotal];
            right += step(c - 1) - step(t - 1);
            left += step(u) - step(d);
            --c, --t, ++d, ++u;
            h = next_context(h, data[k]);
        }
    } else {
        for (int32_t i = end - 1; i >= begin; --i) {
            int32_t *row = table + context_at(data, i) * kRowStride;
            int32_t &c = row[kRightCount + data[i]], &t = row[kRightTotal];
            int32_t &d = row[kLeftCount + data[i]], &u = row[kLeftTotal];
            left += step(d - 1) - step(u - 1);
            right += step(t) - step(c);
            ++c, ++t, --d, --u;
            /* Going down, an equal total is a lower split point: take it once
             * a split has been found at all. */
            const int64_t total = left + right;
            if (total < r.best || (total == r.best && r.split < n)) r = {total, i};
        }
    }
    return r;
}

} // namespace

extern "C" int32_t vlx_log2_fixed(int32_t x) { return x <= 0 ? 0 : log2_fixed(uint32_t(x)); }

extern "C" int64_t vlx_code_length(const int32_t *counts, int32_t rows, int32_t row_stride, int32_t symbols)
{
    int64_t sum = 0;
    for (int32_t r = 0; r < rows; ++r) sum += row_cost(counts + size_t(r) * size_t(row_stride), symbols);
    return sum;
}

extern "C" int32_t vlx_best_split(int32_t *table, const uint8_t *data, int32_t n)
{
    if (n < 2) return n;
    memset(table, 0, VLX_SEGMENT_TABLE_BYTES);
    count_positions(table, data, 0, n, kRightCount, kRightTotal);
    const int64_t e = vlx_code_length(table + kRightCount, 256, kRowStride, 256);
    return scan_splits<false>(table, data, n, 0, n, 0, e, split_threshold(e)).split;
}

extern "C" int32_t vlx_detect_segments_parallel(int32_t *table0, int32_t *table1, const uint8_t *data, int32_t n)
{
    if (n < 2) return n;
    const int32_t half = n / 2;
    bool alone = false;
    int64_t e = 0;
    /* Each thread's best split, joined after the region: no lock between
     * the two, and none that several writers' detectors would share. */
    SplitResult found[2];

#pragma omp parallel num_threads(2)
    {
        if (omp_get_num_threads() < 2) {
            alone = true;
        } else {
            const int thread = omp_get_thread_num();
            /* Thread 0 counts the first half as "right" of table0, thread 1
             * the second half as "left" of table1; thread 0 then joins them
             * so that each table holds the whole buffer on its unscanned side. */
            if (thread == 0) {
                memset(table0, 0, VLX_SEGMENT_TABLE_BYTES);
                count_positions(table0, data, 0, half, kRightCount, kRightTotal);
            } else {
                memset(table1, 0, VLX_SEGMENT_TABLE_BYTES);
                count_positions(table1, data, half, n, kLeftCount, kLeftTotal);
            }
#pragma omp barrier
            if (thread == 0) {
                for (int32_t h = 0; h < 256; ++h) {
                    int32_t *a = table0 + h * kRowStride, *b = table1 + h * kRowStride;
                    a[kRightTotal] = b[kLeftTotal] = a[kRightTotal] + b[kLeftTotal];
                    for (int32_t s = 0; s < 256; ++s)
                        a[kRightCount + s] = b[kLeftCount + s] = a[kRightCount + s] + b[kLeftCount + s];
                }
                e = vlx_code_length(table0 + kRightCount, 256, kRowStride, 256);
            }
#pragma omp barrier
            found[thread] = thread == 0
                ? scan_splits<false>(table0, data, n, 0, half, 0, e, split_threshold(e))
                : scan_splits<true>(table1, data, n, half, n, e, 0, split_threshold(e));
        }
    }
    if (alone) return vlx_best_split(table0, data, n);
    /* Ties go to the lower split point, so the answer is the serial one. */
    int64_t best = e;
    int32_t split = n;
    for (const SplitResult &mine : found)
        if (mine.best < best || (mine.best == best && mine.split < split)) {
            best = mine.best;
            split = mine.split;
        }
    return split;
}

/* Each part is segmented afresh, its contexts starting at its own first
 * byte; the first part may use all but one of the segments left, the second
 * what the first did not use. */
extern "C" int32_t vlx_find_segments(int32_t *table0, int32_t *table1, const uint8_t *data, int32_t n,
                                     int32_t *segments, int32_t max_segments, int32_t features)
{
    if (n < VLX_SEGMENT_MIN_SIZE || max_segments <= 1) {
        segments[0] = n;
        return 1;
    }
    const int32_t split = (features & FEATURE_MULTITHREADING) ? vlx_detect_segments_parallel(table0, table1, data, n)
                                                              : vlx_best_split(table0, data, n);
    if (split >= n) {
        segments[0] = n;
        return 1;
    }
    const int32_t first = vlx_find_segments(table0, table1, data, split, segments, max_segments - 1, features);
    return first + vlx_find_segments(table0, table1, data + split, n - split, segments + first,
                                     max_segments - first, features);
}

/* ---- Record size ------------------------------------------------------ */

namespace {

constexpr int32_t kMaxRecordGuess = 4;
constexpr size_t kFieldCounters = 256 * 256;

/* Counts each byte in the row of the byte one record back, per field. */
template <int A>
void count_fields(int32_t *table, const uint8_t *data, int32_t n)
{
    uint8_t previous[A] = {};
    int32_t i = 0;
    for (; i + A <= n; i += A)
        for (int f = 0; f < A; ++f) {
            ++table[size_t(f) * kFieldCounters + size_t(previous[f]) * 256 + data[i + f]];
            previous[f] = data[i + f];
        }
    for (int f = 0; i < n; ++i, ++f) ++table[size_t(f) * kFieldCounters + size_t(previous[f]) * 256 + data[i]];
}

int64_t record_cost(int32_t *table, const uint8_t *data, int32_t n, int32_t a)
{
    memset(table, 0, size_t(a) * kFieldCounters * sizeof(int32_t));
    switch (a) {
    case 1: count_fields<1>(table, data, n); break;
    case 2: count_fields<2>(table, data, n); break;
    case 3: count_fields<3>(table, data, n); break;
    default: count_fields<4>(table, data, n); break;
    }
    int64_t cost = 0;
    for (int32_t row = 0; row < a * 256; ++row) {
        const int32_t *counts = table + size_t(row) * 256;
        int32_t total = 0;
        for (int32_t s = 0; s < 256; ++s) total += counts[s];
        /* Every row pays 8 bits for each of its first 256 bytes: a model of
         * 4 x 256 rows must learn more than one of 256. */
        cost += row_cost(counts, 256) + int64_t(std::min(total, 256)) * (1 << 19);
    }
    return cost;
}

int32_t guess_record_size_whole(const uint8_t *data, int32_t n)
{
    int32_t *table = static_cast<int32_t *>(page_alloc(kMaxRecordGuess * kFieldCounters * sizeof(int32_t)));
    if (!table) return CODEC_ERR_MEMORY;
    int64_t cost[kMaxRecordGuess + 1] = {};
    for (int32_t a = 1; a <= kMaxRecordGuess; ++a) cost[a] = record_cost(table, data, n, a);
    page_free(table);

    int64_t bar = cost[1] - cost[1] / 16 - 0x20000000;
    int32_t result = 1;
    for (int32_t a = 1; a <= kMaxRecordGuess; ++a)
        if (cost[a] < bar) {
            bar = cost[a];
            result = a;
        }
    return result;
}

} // namespace

extern "C" int32_t vlx_guess_record_size(const uint8_t *data, int32_t n)
{
    if (n <= 0) return 1;
    if (n > kSampleSize) return on_sample(data, n, guess_record_size_whole);
    return guess_record_size_whole(data, n);
}

/* ---- Context direction ------------------------------------------------ */

namespace {

/* Cost of coding the move-to-front ranks of seq as three classes (rank 0,
 * rank 1, higher), conditioned on the last four classes. */
int64_t rank_class_estimate(const uint8_t *seq, int32_t n)
{
    int32_t counts[256 * 3] = {};
    uint8_t recent = 0, other = 1;
    uint32_t state = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t x = seq[i];
        const uint32_t cls = x == recent ? 0 : x == other ? 1 : 2;
        if (cls != 0) {
            other = recent;
            recent = x;
        }
        ++counts[state * 3 + cls];
        state = (state * 4 + cls) & 255;
    }
    return vlx_code_length(counts, 256, 3, 3);
}

/* Stable counting sort of the block on the two bytes that follow each byte
 * (Preceding: that precede it, walking backwards), positions taken
 * cyclically.  Preceding on a block gives exactly Following on its
 * reversal.  table holds the bucket starts and is advanced. */
template <bool Preceding>
void order2_sort(const uint8_t *data, int32_t n, uint32_t *table, uint8_t *out)
{
    constexpr int32_t d = Preceding ? -1 : 1;
    const auto wrapped = [&](int64_t j) { return data[((j % n) + n) % n]; };
    for (int32_t t = 0; t < n; ++t) {
        const int32_t i = Preceding ? n - 1 - t : t;
        uint32_t key;
        uint8_t emitted;
        if (t < 2) {
            key = uint32_t(wrapped(int64_t(i) - d)) << 8 | data[i];
            emitted = wrapped(int64_t(i) - 2 * d);
        } else {
            key = uint32_t(data[i - d]) << 8 | data[i];
            emitted = data[i - 2 * d];
        }
        out[table[key]++] = emitted;
    }
}

void bucket_starts(uint32_t *table)
{
    uint32_t sum = 0;
    for (size_t k = 0; k < 65536; ++k) {
        const uint32_t count = table[k];
        table[k] = sum;
        sum += count;
    }
}

int32_t estimates_whole(const uint8_t *data, int32_t n, int64_t *following, int64_t *preceding)
{
    uint8_t *out = static_cast<uint8_t *>(page_alloc(size_t(n)));
    uint32_t *ahead = out ? static_cast<uint32_t *>(page_alloc(65536 * sizeof(uint32_t))) : nullptr;
    uint32_t *behind = ahead ? static_cast<uint32_t *>(page_alloc(65536 * sizeof(uint32_t))) : nullptr;
    if (!behind) {
        if (ahead) page_free(ahead);
        if (out) page_free(out);
        return CODEC_ERR_MEMORY;
    }
    /* ahead[p c] counts the pair (byte i - 1, byte i), behind[c p] the same
     * pair the other way round: the keys of the two sorts. */
    uint8_t p = data[n - 1];
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t c = data[i];
        ++ahead[uint32_t(p) << 8 | c];
        ++behind[uint32_t(c) << 8 | p];
        p = c;
    }
    bucket_starts(ahead);
    order2_sort<false>(data, n, ahead, out);
    *following = rank_class_estimate(out, n);
    bucket_starts(behind);
    order2_sort<true>(data, n, behind, out);
    *preceding = rank_class_estimate(out, n);
    page_free(behind);
    page_free(ahead);
    page_free(out);
    return CODEC_OK;
}

} // namespace

extern "C" int32_t vlx_context_estimates(const uint8_t *data, int32_t n, int64_t *following, int64_t *preceding)
{
    *following = *preceding = 0;
    if (n <= 0) return CODEC_OK;
    if (n > kSampleSize)
        return on_sample(data, n, [&](const uint8_t *sample, int32_t size) {
            return estimates_whole(sample, size, following, preceding);
        });
    return estimates_whole(data, n, following, preceding);
}

extern "C" int32_t vlx_guess_context_direction(const uint8_t *data, int32_t n)
{
    int64_t following = 0, preceding = 0;
    const int32_t result = vlx_context_estimates(data, n, &following, &preceding);
    if (result < 0) return result;
    return preceding < following ? CONTEXTS_PRECEDING : CONTEXTS_FOLLOWING;
}
