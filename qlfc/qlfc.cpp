/*
 * qlfc.cpp - the coder stream: a count byte and one or more sub-block
 * streams, coded and decoded in parallel.
 *
 * A large block is cut into a number of sub-blocks that depends only on its
 * length (one per QLFC_SUB_BLOCK_BYTES, at most 255), never on the team, so
 * the stream is the same on any machine and every large block can be decoded
 * in parallel anywhere.  The cuts fall at sampled run boundaries so that each
 * sub-block holds about the same number of runs (the coder's cost grows with
 * runs, not bytes).  Every sub-block has its own fresh model, so encoder and
 * decoder alike share them out over whatever team they have, in rounds that
 * each take the threads free at the time; sub-block 0 is coded straight into
 * the output to save one copy.
 *
 * A team with more threads than sub-blocks (one block on a large machine)
 * gives the spare ones to sub-blocks as helpers, which model part of each
 * run beside the thread that codes it (coder.h, QlfcPair): the longest
 * sub-block sets the stage's end, and a pair brings it near the larger of
 * its two halves.
 *
 * Stream: count N; N = 1: the sub-block stream follows; N > 1: N records of
 * codedSize (32-bit LE), outputOffset (32-bit LE) and codedSize stream bytes.
 */
#include <omp.h>
#include <string.h>

#include <algorithm>

#include "libvlx/bytes.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"
#include "libvlx/team.h"
#include "qlfc/coder.h"
#include "qlfc/qlfc.h"

namespace {

constexpr int kMaxSubBlocks = 255;

/* Sub-block 0 is coded straight into the output behind the count byte and
 * its record (9 bytes) and its mode byte; an unsplit stream needs less. */
static_assert(QLFC_OUTPUT_SLACK >= 1 + 8 + 1 + QLFC_OUTPUT_MARGIN, "coder output slack");

/* Most helpers one round of the encoder takes. */
constexpr int kMaxHelpers = 32;

/* body(k, pair) for k = 0 .. count - 1, in rounds of one sub-block per
 * thread of a team sized afresh for each round: a block that started on few
 * threads grows onto those that other blocks have finished with
 * (libvlx/team.h).  With pairing, a round's threads beyond its sub-blocks
 * pair up with the first of them as helpers (the encoder's QlfcPair); pair
 * is null for a sub-block coded alone.  The rounds follow the threads a
 * region really has, since a paired coder waits for its helper. */
template <class Body>
void in_rounds(int count, bool pairing, Body body)
{
    if (vlx_tasks_on()) {
        vlx_task_for(count, [&](int k) { body(k, nullptr); });
        return;
    }
    for (int next = 0; next < count;) {
        const int left = count - next;
        const VlxTeam team = vlx_team_take(pairing ? std::min(2 * left, left + kMaxHelpers) : left);
        int done = 1;
        if (team.size == 1) {
            body(next, nullptr);
        } else {
            QlfcPair pairs[kMaxHelpers]{};
#pragma omp parallel num_threads(team.size)
            {
                const int threads = omp_get_num_threads(), id = omp_get_thread_num();
                const int own = std::min(threads, left);
                const int helpers = pairing ? std::min({threads - own, own, kMaxHelpers}) : 0;
                if (id == 0) done = own;
                if (id < own) body(next + id, id < helpers ? &pairs[id] : nullptr);
                else if (id < own + helpers) vlx_qlfc_help(&pairs[id - own]);
            }
        }
        vlx_team_give(team);
        next += done;
    }
}

} // namespace

void vlx_qlfc_split(const uint8_t *input, int32_t n, int T, int32_t *starts, int32_t *lengths)
{
    int64_t changes = 0;
    for (int32_t j = 1; j < n; j += 32) changes += input[j] != input[j - 1];
    if (changes > T) {
        const int64_t per = changes / T;
        int k = 0;
        int64_t seen = 0;
        starts[0] = 0;
        for (int32_t j = 1; j < n && k < T - 1; j += 32) {
            if (input[j] != input[j - 1] && ++seen == per) {
                seen = 0;
                starts[++k] = j;
            }
        }
    } else {
        const int32_t c = n / T;
        for (int k = 0; k < T; ++k) starts[k] = k * c;
    }
    for (int k = 0; k + 1 < T; ++k) lengths[k] = starts[k + 1] - starts[k];
    lengths[T - 1] = n - starts[T - 1];
}

int vlx_qlfc_sub_block_count(int32_t n, int32_t features)
{
    if (n < VLX_MIN_PARALLEL_BLOCK || !(features & FEATURE_MULTITHREADING)) return 1;
    const int64_t count = (int64_t(n) + QLFC_SUB_BLOCK_BYTES - 1) / QLFC_SUB_BLOCK_BYTES;
    return int(count < kMaxSubBlocks ? count : kMaxSubBlocks);
}

extern "C" int32_t vlx_qlfc_compress(const uint8_t *input, uint8_t *output, int32_t n, int32_t features)
{
    if (n < 1) return CODEC_ERR_PARAMETER;
    const int T = vlx_qlfc_sub_block_count(n, features);
    if (T == 1) {
        const int32_t r = vlx_qlfc_encode_block(input, output + 1, n, features);
        if (r < 0) return r;
        output[0] = 1;
        return r + 1;
    }

    int32_t starts[256] = {};
    int32_t lengths[256] = {};
    int32_t results[256] = {};
    uint8_t *buffers[256] = {};
    vlx_qlfc_split(input, n, T, starts, lengths);

    /* Every sub-block but the first codes into a buffer of its own; each
     * writes only its buffer and its result entry. */
    bool buffered = true;
    for (int t = 1; t < T && buffered; ++t) {
        buffers[t] = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size_t(lengths[t]) + QLFC_OUTPUT_MARGIN));
        buffered = buffers[t] != nullptr;
    }
    if (!buffered) results[0] = CODEC_ERR_MEMORY;
    else in_rounds(T, true, [&](int t, QlfcPair *pair) {
            results[t] = vlx_qlfc_encode_block(input + starts[t], t == 0 ? output + 9 : buffers[t], lengths[t],
                                               features, pair);
        });

    int K = 0;
    int64_t S = 0;
    int32_t E = 0;
    for (int k = 0; k < 256; ++k) {
        if (results[k] != 0) ++K;
        if (results[k] < 0) E = results[k];
        else S += results[k];
    }
    int32_t total = 0;
    if (E < 0) {
        total = E;
    } else if (K == 1) {
        output[0] = 1;
        total = results[0] + 1;
    } else if (1 + 8 * int64_t(K) + S >= n) {
        total = CODEC_ERR_INCOMPRESSIBLE;
    } else {
        output[0] = uint8_t(K);
        uint8_t *p = output + 1;
        for (int k = 0; k < K; ++k) {
            vlx::store_le_u32(p, uint32_t(results[k]));
            vlx::store_le_u32(p + 4, uint32_t(starts[k]));
            if (k > 0) memcpy(p + 8, buffers[k], size_t(results[k]));
            p += 8 + results[k];
        }
        total = int32_t(p - output);
    }
    for (int k = 1; k < 256; ++k)
        vlx_pool_release(buffers[k]);
    return total;
}

extern "C" int32_t vlx_qlfc_decompress(const uint8_t *input, int32_t input_size, uint8_t *output, int32_t capacity,
                                       int32_t features)
{
    if (input_size < 1 || capacity < 0) return CODEC_ERR_CORRUPT;
    const int N = input[0];
    if (N == 0) return CODEC_ERR_CORRUPT;
    if (N == 1) return vlx_qlfc_decode_block(input + 1, input_size - 1, output, capacity);

    /* Walk the records first.  Sub-block k may fill only [offset k, offset
     * k + 1): offsets start at 0 and rise strictly, so no two sub-blocks can
     * write the same byte however they are scheduled, and each but the last
     * must fill its stretch exactly for the data to be contiguous. */
    const uint8_t *streams[256];
    int32_t sizes[256], offsets[256], rooms[256], results[256];
    int64_t pos = 1;
    for (int k = 0; k < N; ++k) {
        if (pos + 8 > input_size) return CODEC_ERR_CORRUPT;
        sizes[k] = vlx::load_le_i32(input + pos);
        offsets[k] = vlx::load_le_i32(input + pos + 4);
        pos += 8;
        if (sizes[k] < 1 || sizes[k] > input_size - pos) return CODEC_ERR_CORRUPT;
        if (k == 0 ? offsets[0] != 0 : offsets[k] <= offsets[k - 1]) return CODEC_ERR_CORRUPT;
        if (offsets[k] >= capacity) return CODEC_ERR_CORRUPT;
        streams[k] = input + pos;
        pos += sizes[k];
    }
    for (int k = 0; k + 1 < N; ++k) rooms[k] = offsets[k + 1] - offsets[k];
    rooms[N - 1] = capacity - offsets[N - 1];

    if (features & FEATURE_MULTITHREADING) {
        in_rounds(N, false, [&](int k, QlfcPair *) {
            results[k] = vlx_qlfc_decode_block(streams[k], sizes[k], output + offsets[k], rooms[k]);
        });
    } else {
        for (int k = 0; k < N; ++k)
            results[k] = vlx_qlfc_decode_block(streams[k], sizes[k], output + offsets[k], rooms[k]);
    }

    int32_t failure = 0;
    for (int k = 0; k < N; ++k)
        if (results[k] < 0) failure = results[k];
    if (failure < 0) return failure;
    for (int k = 0; k + 1 < N; ++k)
        if (results[k] != rooms[k]) return CODEC_ERR_CORRUPT;
    return offsets[N - 1] + results[N - 1];
}
