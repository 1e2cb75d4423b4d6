/*
 * coder.cpp - the sub-block encoders of both modes, and the model's start.
 *
 * The encoder first turns the block into runs and move-to-front ranks (one
 * backward pass, a rank byte per run), then codes the length, the alphabet
 * list and every run through the shared decision sequence (sequence.h).  The
 * decoders (decoder.cpp) take the same decisions with a kernel of their own.
 *
 * The encoder can also run as a pair of threads (coder.h, QlfcPair): it
 * knows every bit in advance, so a helper can model part of the decisions
 * ahead of the range coder and hand over only probabilities, 2 bytes each
 * through a ring that stays in the cache.  One 12 MiB block of text on 15
 * threads (7 pairs and one sub-block alone) codes in about 0.9 of the time
 * without pairs.  A pair alone gains between a third and nothing: it
 * depends on how the sub-block's decisions fall to the two halves and on
 * whether the two threads share a core (bench/qlfc_bench).
 */
#include <string.h>

#include <thread>
#include <type_traits>

#include "libvlx/bytes.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"
#include "qlfc/coder.h"
#include "qlfc/sequence.h"

void vlx_qlfc_init_model(QlfcModel *model)
{
    start_mixer_cells(reinterpret_cast<MixerCell *>(model), offsetof(QlfcModel, rankOne) / sizeof(MixerCell));
    Counter *counters = &model->rankOne.global[0];
    const size_t counter_count = (sizeof(QlfcModel) - offsetof(QlfcModel, rankOne)) / sizeof(Counter);
    for (size_t i = 0; i < counter_count; ++i) counters[i] = 2048;
}

namespace {

/* The symbol list's small moves are done in one 64-bit word: written as
 * byte loops they become calls to memmove, which cost more than the move
 * itself and come once per run.  The words are
 * little-endian (byte i in bits 8i to 8i + 7) on every machine, so the bit
 * tricks below hold everywhere; where that order is native they are plain
 * loads and stores, and elsewhere only slower. */
using vlx::load_le_u64;
using vlx::store_le_u64;

/* The encoder's scans (run ends, a symbol's place in the list) also go a
 * word at a time: bytes equal to the one sought become zero bytes of x. */
constexpr uint64_t kOnes = 0x0101010101010101ull;

/* Position of u in the list, where it occurs exactly once (at most 255, so
 * the last word read is list[248 .. 255]). */
inline int find_symbol(const uint8_t *list, uint8_t u)
{
    for (int k = 0;; k += 8) {
        const uint64_t x = load_le_u64(list + k) ^ (kOnes * u);
        /* The lowest flag marks the first zero byte exactly; a borrow can
         * only raise false flags above it. */
        const uint64_t zero = (x - kOnes) & ~x & (kOnes << 7);
        if (zero) return k + (__builtin_ctzll(zero) >> 3);
    }
}

/* Start of the run that ends at input[i]. */
inline int32_t run_start(const uint8_t *input, int32_t i)
{
    const uint8_t u = input[i];
    int32_t j = i;
    for (; j >= 8; j -= 8) {
        const uint64_t x = load_le_u64(input + j - 8) ^ (kOnes * u); /* top byte: input[j - 1] */
        if (x) return j - (__builtin_clzll(x) >> 3);
    }
    while (j > 0 && input[j - 1] == u) --j;
    return j;
}

/* list[1 .. pos] = list[0 .. pos - 1], list[0] = u; list has 257 entries. */
inline void move_to_front(uint8_t *list, int pos, uint8_t u)
{
    if (pos < 8) {
        const uint64_t w = load_le_u64(list);
        const uint64_t moved = ~uint64_t(0) >> (56 - 8 * pos); /* bytes 0 .. pos */
        store_le_u64(list, (((w << 8) | u) & moved) | (w & ~moved));
        return;
    }
    memmove(list + 1, list, size_t(pos));
    list[0] = u;
}

/* Most bytes one run can add to the output: 75 decisions of at most two
 * renormalisation bytes each, the five bytes of the flush, and some slack. */
constexpr size_t kRunBytes = 160;

/* Backward move-to-front pass.  Stores one rank per run at the end of ranks
 * (the first run's rank lowest) and returns the run count; list receives the
 * alphabet list (distinct symbols in order of first occurrence) and, when it
 * has fewer than 256 entries, its terminator. */
int32_t rank_transform(const uint8_t *input, int32_t n, uint8_t *ranks, uint8_t *list, int *alphabet_size)
{
    bool seen[256] = {};
    for (int v = 0; v < 256; ++v) list[v] = uint8_t(v);
    int count = 0;
    uint8_t *r = ranks + n;
    for (int32_t i = n - 1; i >= 0;) {
        const uint8_t u = input[i];
        const int32_t j = run_start(input, i);
        const int pos = find_symbol(list, u);
        if (seen[u]) {
            *--r = uint8_t(pos);
        } else {
            seen[u] = true;
            *--r = uint8_t(count);
            ++count;
        }
        move_to_front(list, pos, u);
        i = j - 1;
    }
    ranks[n - 1] = 1; /* the last run's rank 0 is coded as 1 */
    *alphabet_size = count;
    if (count < 256) list[count] = list[count - 1];
    return int32_t(ranks + n - r);
}

inline int32_t run_length(const uint8_t *p, int32_t left)
{
    const uint8_t s = p[0];
    int32_t L = 1;
    for (; left - L >= 8; L += 8) {
        const uint64_t x = load_le_u64(p + L) ^ (kOnes * s);
        if (x) return L + (__builtin_ctzll(x) >> 3);
    }
    while (L < left && p[L] == s) ++L;
    return L;
}

/* A pair's ring: a power of two of records, each a decision's probability
 * (bits 0-11), its bit (bit 12) and, on a run's last decision, kRunEnd. */
constexpr uint32_t kRingRecords = 1u << 14;
constexpr uint16_t kRunEnd = 0x8000;
/* Most decisions of one run's length: the first, 30 steps, 30 bits. */
constexpr uint32_t kRunRecords = 64;
/* The helper hands its records over every this many runs, the coder tells
 * what it has taken every this many records: both far below the ring, so
 * neither waits while the other has work, and the shared counters move
 * between the two cores rarely. */
constexpr int32_t kHandOverRuns = 32;
constexpr uint32_t kTellRecords = 2048;

/* Waits until ready() holds; a spin that yields the core after a while, for
 * a machine with more busy threads than cores. */
template <class Ready>
inline void wait_until(Ready ready)
{
    for (int spins = 0; !ready(); ++spins) {
        if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

/* The two halves of a pair.  The coding thread models a rank's first
 * decision and its steps, which decide how many bits follow; the helper
 * models the rank's bits (or its tree) and the whole run length, the larger
 * share of the modelling, while the coding thread also runs the range coder
 * for every decision. */
constexpr bool coded_by_pair(int d) { return d == RANK_ONE || d == RANK_STEP; }

/* The helper's coder: records what it is given instead of coding it. */
struct DecisionRecorder {
    static constexpr bool kDecode = false;
    static constexpr bool models(int d) { return !coded_by_pair(d); }
    uint16_t *ring;
    uint32_t next;

    bool decide(int bit, int p)
    {
        ring[next++ & (kRingRecords - 1)] = uint16_t(p | (bit << 12));
        return bit != 0;
    }
    void normalize() {}
    int elsewhere(int bit) { return bit; }
};

/* A pair's sub-block as the helper sees it: every run coded in the same
 * order and on the same model as one thread would, its share into the ring. */
template <int Mode>
void help_sub_block(QlfcPair &pair)
{
    const uint8_t *const input = pair.input;
    const int32_t n = pair.n;
    const uint8_t *rank = pair.ranks;
    QlfcModel &model = *pair.model;
    SequenceState st;
    memset(&st, 0, sizeof(st));
    st.symbolBound = pair.symbol_bound;
    DecisionRecorder rec{pair.ring, 0};
    uint32_t taken = 0;
    int32_t runs = 0;
    for (int32_t i = 0; i < n;) {
        if (rec.next - taken > kRingRecords - kRunRecords) {
            pair.written.store(rec.next, std::memory_order_release);
            wait_until([&] {
                taken = pair.taken.load(std::memory_order_acquire);
                return rec.next - taken <= kRingRecords - kRunRecords ||
                       pair.state.load(std::memory_order_relaxed) == kPairStop;
            });
            if (pair.state.load(std::memory_order_relaxed) == kPairStop) return;
        }
        const int s = input[i];
        const int32_t L = run_length(input + i, n - i);
        const int R = vlx_qlfc_code_rank<Mode>(rec, model, st, s, *rank++);
        vlx_qlfc_code_length<Mode>(rec, model, st, s, R, L, n - i);
        pair.ring[(rec.next - 1) & (kRingRecords - 1)] |= kRunEnd;
        i += L;
        if (++runs == kHandOverRuns) {
            runs = 0;
            pair.written.store(rec.next, std::memory_order_release);
            if (pair.state.load(std::memory_order_relaxed) == kPairStop) return;
        }
    }
    pair.written.store(rec.next, std::memory_order_release);
}

/* The coding thread's coder: codes its own decisions, and the helper's from
 * the ring as they are handed over. */
struct PairedEncoder : RangeEncoder {
    static constexpr bool models(int d) { return coded_by_pair(d); }
    QlfcPair *pair = nullptr;
    uint32_t next = 0, available = 0, told = 0;

    uint16_t take()
    {
        if (next == available) {
            if (next != told) pair->taken.store(told = next, std::memory_order_release);
            wait_until([&] { return (available = pair->written.load(std::memory_order_acquire)) != next; });
        }
        const uint16_t r = pair->ring[next++ & (kRingRecords - 1)];
        code((r >> 12) & 1, r & 4095);
        return r;
    }
    int elsewhere(int) { return (take() >> 12) & 1; }

    /* The decisions of the run's length, the last of its records. */
    void code_length()
    {
        while (!(take() & kRunEnd)) {
        }
        if (next - told >= kTellRecords) pair->taken.store(told = next, std::memory_order_release);
    }
};

template <int Mode, bool kPaired>
int32_t encode_sub_block(const uint8_t *input, uint8_t *output, uint8_t *ranks, int32_t n, QlfcModel *model,
                         QlfcPair *pair)
{
    vlx_qlfc_init_model(model);
    uint8_t list[257];
    int N;
    const int32_t runs = rank_transform(input, n, ranks, list, &N);
    const uint8_t *rank = ranks + n - runs;
    if constexpr (kPaired) {
        pair->input = input;
        pair->ranks = rank;
        pair->model = model;
        pair->n = n;
        pair->mode = Mode;
        pair->symbol_bound = vlx_qlfc_symbol_bound(N);
        pair->state.store(kPairReady, std::memory_order_release);
    }

    std::conditional_t<kPaired, PairedEncoder, RangeEncoder> rc;
    if constexpr (kPaired) rc.pair = pair;
    rc.start(output);
    vlx_qlfc_code_size(rc, uint32_t(n));
    vlx_qlfc_code_alphabet(rc, list);

    SequenceState st;
    memset(&st, 0, sizeof(st));
    st.symbolBound = vlx_qlfc_symbol_bound(N);
    const int64_t give_up = int64_t(n) - 16;
    /* The block's room less the mode byte that vlx_qlfc_encode_block puts in
     * front of this stream. */
    const size_t room = size_t(n) + QLFC_OUTPUT_MARGIN - 1;
    for (int32_t i = 0; i < n;) {
        /* The second test only matters if thousands of 0xFF bytes are held back. */
        if (int64_t(rc.written()) >= give_up || rc.committed() + kRunBytes > room) return CODEC_ERR_NO_GAIN;
        const int s = input[i];
        const int32_t L = run_length(input + i, n - i);
        const int R = vlx_qlfc_code_rank<Mode>(rc, *model, st, s, *rank++);
        if constexpr (kPaired) {
            vlx_qlfc_note_run(st, R, L);
            rc.code_length();
        } else {
            vlx_qlfc_code_length<Mode>(rc, *model, st, s, R, L, n - i);
        }
        i += L;
    }
    return int32_t(rc.flush());
}

} // namespace

int32_t vlx_qlfc_encode_normal(const uint8_t *input, uint8_t *output, uint8_t *ranks, int32_t n, QlfcModel *model)
{
    return encode_sub_block<MODE_NORMAL, false>(input, output, ranks, n, model, nullptr);
}

int32_t vlx_qlfc_encode_fast(const uint8_t *input, uint8_t *output, uint8_t *ranks, int32_t n, QlfcModel *model)
{
    return encode_sub_block<MODE_FAST, false>(input, output, ranks, n, model, nullptr);
}

int32_t vlx_qlfc_encode_block(const uint8_t *input, uint8_t *output, int32_t n, int32_t features, QlfcPair *pair)
{
    QlfcModel *model = n >= 1 ? static_cast<QlfcModel *>(vlx_pool_alloc_unzeroed(sizeof(QlfcModel))) : nullptr;
    /* Ranks are read only where the rank transform wrote them. */
    uint8_t *ranks = model ? static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(size_t(n))) : nullptr;
    uint16_t *ring = nullptr;
    if (pair && ranks) {
        ring = static_cast<uint16_t *>(vlx_pool_alloc_unzeroed(kRingRecords * sizeof(uint16_t)));
        pair->ring = ring;
    }
    int32_t r = n < 1 ? CODEC_ERR_PARAMETER : CODEC_ERR_MEMORY;
    if (ranks && (!pair || ring)) {
        const bool fast = (features & FEATURE_FASTMODE) != 0;
        output[0] = fast ? MODE_FAST : MODE_NORMAL;
        if (pair) {
            r = fast ? encode_sub_block<MODE_FAST, true>(input, output + 1, ranks, n, model, pair)
                     : encode_sub_block<MODE_NORMAL, true>(input, output + 1, ranks, n, model, pair);
        } else {
            r = fast ? vlx_qlfc_encode_fast(input, output + 1, ranks, n, model)
                     : vlx_qlfc_encode_normal(input, output + 1, ranks, n, model);
        }
    }
    if (pair) {
        /* The helper may still be at work on the model (a sub-block given
         * up) or not have started (a failed allocation): it ends at once. */
        pair->state.store(kPairStop, std::memory_order_release);
        wait_until([&] { return pair->done.load(std::memory_order_acquire); });
    }
    vlx_pool_free(ring);
    vlx_pool_free(ranks);
    vlx_pool_free(model);
    return r < 0 ? r : r + 1;
}

void vlx_qlfc_help(QlfcPair *pair)
{
    int32_t state = kPairWaiting;
    wait_until([&] { return (state = pair->state.load(std::memory_order_acquire)) != kPairWaiting; });
    if (state == kPairReady) {
        if (pair->mode == MODE_FAST) help_sub_block<MODE_FAST>(*pair);
        else help_sub_block<MODE_NORMAL>(*pair);
    }
    pair->done.store(true, std::memory_order_release);
}
