/*
 * sequence.h - the decision sequence of one sub-block, written once for both
 * coding modes and both directions.
 *
 * A run is coded as its move-to-front rank and its length, each as a few
 * binary decisions; every decision reads three counters (global, by context,
 * by symbol).  What differs between the modes is only how those counters
 * become a probability: the normal mode mixes them in the logistic domain
 * with a MixerCell, the fast mode takes a fixed weighted mean.  That choice is
 * the template parameter Mode and is resolved at compile time (if constexpr),
 * so each instantiation is a straight loop with no mode tests.  The direction
 * is the Coder type: the encoder knows every bit and codes it, the decoder
 * ignores the bit it is given and returns the one it decodes; the few places
 * where the decoder must check what it read are guarded by Coder::kDecode.
 * The sub-block decoders (decoder.cpp) take the stream's length and alphabet
 * through it and decode the runs with a kernel and a model layout of their
 * own, which must take the same decisions as the run coding here.
 */
#ifndef VLX_QLFC_SEQUENCE_H
#define VLX_QLFC_SEQUENCE_H

#include <stdint.h>

#include "qlfc/models.h"

enum Decision { RANK_ONE, RANK_STEP, RANK_BITS, RANK_TREE, RUN_ONE, RUN_STEP, RUN_BITS };

struct DecisionParams {
    CounterParams context, symbol, global;
    CounterParams cell;     /* normal mode: interpolation cells */
    int r0, r1, r2;         /* normal mode: learning rates of the symbol, context, global weights */
    int ws, wc, wg;         /* fast mode: weights of the symbol, context, global counters, sum 32 */
};

template <int Mode> struct ModeParams;

template <> struct ModeParams<MODE_NORMAL> {
    static constexpr DecisionParams d[7] = {
        /* RANK_ONE  */ {{57, 4095, 31, -111}, {250, 3805, 528, 154}, {163, 3721, 639, 313}, {96, 4137, 49, 53}, 20, 47, 27, 0, 0, 0},
        /* RANK_STEP */ {{17, 4233, 40, 482}, {192, 4035, 133, 200}, {1342, 4042, 1067, 578}, {318, 4107, 848, 144}, 49, 41, 40, 0, 0, 0},
        /* RANK_BITS */ {{18, 4241, 24, 114}, {69, 4139, 78, -36}, {1119, 4098, 1181, 11}, {20, 4299, 15, -271}, 263, 175, 17, 0, 0, 0},
        /* RANK_TREE */ {{32, 4195, 42, 318}, {101, 4079, 246, 1116}, {964, 4074, 1110, -2}, {21, 4290, 20, -129}, 480, 202, 17, 0, 0, 0},
        /* RUN_ONE   */ {{34, 4189, 51, -4}, {423, 3957, 162, 244}, {450, 3821, 579, -6}, {25, 4164, 64, 1}, 15, 50, 78, 0, 0, 0},
        /* RUN_STEP  */ {{31, 4212, 45, 43}, {222, 3931, 324, 30}, {857, 3781, 867, 109}, {215, 4110, 73, 61}, 35, 37, 42, 0, 0, 0},
        /* RUN_BITS  */ {{14, 4272, 21, -141}, {172, 4012, 263, 37}, {15, 4094, 20, -197}, {142, 4123, 27, -146}, 51, 44, 80, 0, 0, 0},
    };
};

template <> struct ModeParams<MODE_FAST> {
    static constexpr DecisionParams d[7] = {
        /* RANK_ONE  */ {{33, 4212, 34, -78}, {282, 4098, 274, 12}, {697, 4092, 1185, 55}, {}, 0, 0, 0, 17, 14, 1},
        /* RANK_STEP */ {{23, 4273, 11, -370}, {271, 4110, 308, 3}, {788, 4099, 1364, 135}, {}, 0, 0, 0, 22, 6, 4},
        /* RANK_BITS */ {{16, 4350, 20, -177}, {73, 4151, 74, -54}, {575, 4102, 1173, 1670}, {}, 0, 0, 0, 15, 10, 7},
        /* RANK_TREE */ {{32, 4222, 32, -126}, {120, 4129, 157, -25}, {585, 4102, 275, 150}, {}, 0, 0, 0, 16, 11, 5},
        /* RUN_ONE: the global counter is neither read nor updated */
        /* RUN_ONE   */ {{38, 4164, 36, -112}, {221, 4100, 231, -13}, {}, {}, 0, 0, 0, 14, 18, 0},
        /* RUN_STEP  */ {{45, 4186, 44, -92}, {325, 4099, 341, -11}, {887, 4072, 765, -4}, {}, 0, 0, 0, 14, 15, 3},
        /* RUN_BITS  */ {{14, 4371, 22, -185}, {191, 4114, 241, -15}, {54, 4169, 19, -214}, {}, 0, 0, 0, 7, 15, 10},
    };
};

/* Returns p unchanged, but the compiler can no longer tell how it was formed.
 * A MixerCell is reached through several indexes (symbol, step pair, bit
 * count); knowing them, GCC recomputes the cell's address from the indexes at
 * every access of the prediction and the update (four instructions each time)
 * instead of keeping one pointer.  The empty asm emits no code. */
template <class T>
static inline T *vlx_qlfc_opaque(T *p)
{
#if defined(__GNUC__)
    __asm__("" : "+r"(p));
#endif
    return p;
}

/* Whether a coder models decisions of kind d itself: all of them, unless it
 * says otherwise with a static models(d) (the halves of a pair, coder.cpp). */
template <class Coder>
constexpr auto vlx_qlfc_models(int d, int) -> decltype(Coder::models(d))
{
    return Coder::models(d);
}
template <class Coder>
constexpr bool vlx_qlfc_models(int, long)
{
    return true;
}

/* Keeps the stores of one side of a branch on that side.  GCC otherwise
 * sinks the updates of both sides into one block behind the branch, and the
 * values they store then have to wait for it on the stack. */
static inline void vlx_qlfc_keep_stores()
{
#if defined(__GNUC__)
    __asm__ volatile("" ::: "memory");
#endif
}

/* *p read again where it is used.  A value kept from the prediction until
 * a side of the branch updates it waits on the stack (the decision has more
 * live values than there are registers): a second load from the model is
 * one instruction, a spill two.  An atomic load, plain on every target that
 * matters, is one the compiler may not merge with the first. */
template <class T>
static inline int vlx_qlfc_reload(const T *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

/* The updates of a normal-mode decision after bit Bit: the three counters
 * and the two interpolation cells either side of x move from the values the
 * prediction read, the weights by err = p - 4095 after a 0 and p - 1 after a
 * 1 times their stretched inputs and rates. */
template <int Mode, int D, int Bit>
static inline void vlx_qlfc_learn(Counter *pc, Counter *ps, Counter *pg, MixerCell *c, int16_t *A, int p)
{
    constexpr DecisionParams P = ModeParams<Mode>::d[D];
    const int vc = vlx_qlfc_reload(pc), vs = vlx_qlfc_reload(ps), vg = vlx_qlfc_reload(pg);
    const int a = vlx_qlfc_reload(A), b = vlx_qlfc_reload(A + 1);
    *pc = Counter(vlx_qlfc_moved<Bit>(vc, P.context));
    *ps = Counter(vlx_qlfc_moved<Bit>(vs, P.symbol));
    *pg = Counter(vlx_qlfc_moved<Bit>(vg, P.global));
    A[0] = int16_t(vlx_qlfc_moved<Bit>(a, P.cell));
    A[1] = int16_t(vlx_qlfc_moved<Bit>(b, P.cell));
    const uint32_t err = uint32_t(Bit ? p - 1 : p - 4095);
    c->w0 -= int32_t(uint32_t(stretchTable[vs] * P.r0) * err) >> 16;
    c->w1 -= int32_t(uint32_t(stretchTable[vc] * P.r1) * err) >> 16;
    c->w2 -= int32_t(uint32_t(stretchTable[vg] * P.r2) * err) >> 16;
    vlx_qlfc_keep_stores();
}

/* The same for a fast-mode decision (RUN_ONE has no global counter). */
template <int D, int Bit>
static inline void vlx_qlfc_learn_fast(Counter &pc, Counter &ps, Counter &pg, int vc, int vs, int vg)
{
    constexpr DecisionParams P = ModeParams<MODE_FAST>::d[D];
    pc = Counter(vlx_qlfc_moved<Bit>(vc, P.context));
    ps = Counter(vlx_qlfc_moved<Bit>(vs, P.symbol));
    if constexpr (D != RUN_ONE) pg = Counter(vlx_qlfc_moved<Bit>(vg, P.global));
    else (void)pg, (void)vg;
    vlx_qlfc_keep_stores();
}

/* Codes one decision bit: forms the probability from the decision's counters
 * (and, in normal mode, its cell), codes the bit, updates what p came from.
 * The range coder decides the bit (the decoder) or takes it (the encoder)
 * with one branch, and each side of it does its own half of every update
 * and then renormalises.  A decision kind that the coder leaves to another
 * thread (vlx_qlfc_models) is handed to rc.elsewhere untouched. */
template <int Mode, int D, class Coder>
static inline int vlx_qlfc_code_bit(Coder &rc, int bit, Counter &pc, Counter &ps, Counter &pg, MixerCell &cell)
{
    constexpr DecisionParams P = ModeParams<Mode>::d[D];
    if constexpr (!vlx_qlfc_models<Coder>(D, 0)) {
        (void)pc, (void)ps, (void)pg, (void)cell;
        return rc.elsewhere(bit);
    } else if constexpr (Mode == MODE_NORMAL) {
        MixerCell *c = vlx_qlfc_opaque(&cell);
        const int vc = pc, vs = ps, vg = pg;
        const uint32_t dot = uint32_t(c->w0) * uint32_t(stretchTable[vs])
                           + uint32_t(c->w1) * uint32_t(stretchTable[vc])
                           + uint32_t(c->w2) * uint32_t(stretchTable[vg]);
        int x = int32_t(dot) >> 17;
        /* Rare: the weights must have grown well past 1 for x to pass 2047. */
        if (uint32_t(x + 2047) > 4094u) x = x < 0 ? -2047 : 2047;
        /* u = x + 2048 indexes squash, its top bits pick the cell pair and
         * its low byte, the same as x's, interpolates between them. */
        const uint32_t u = uint32_t(x + 2048);
        int16_t *A = c->cells + (u >> 8);
        const int a = A[0], b = A[1];
        const int p = (a + 3 * squashTable[u] + ((int(u & 255) * (b - a)) >> 8)) >> 2;
        if (rc.decide(bit, p)) {
            vlx_qlfc_learn<Mode, D, 1>(&pc, &ps, &pg, c, A, p);
            bit = 1;
        } else {
            vlx_qlfc_learn<Mode, D, 0>(&pc, &ps, &pg, c, A, p);
            bit = 0;
        }
    } else {
        (void)cell;
        const int vc = pc, vs = ps, vg = D == RUN_ONE ? 0 : int(pg);
        const int p = (P.ws * vs + P.wc * vc + P.wg * vg) >> 5;
        if (rc.decide(bit, p)) {
            vlx_qlfc_learn_fast<D, 1>(pc, ps, pg, vc, vs, vg);
            bit = 1;
        } else {
            vlx_qlfc_learn_fast<D, 0>(pc, ps, pg, vc, vs, vg);
            bit = 0;
        }
    }
    rc.normalize();
    return bit;
}

/* State of a sub-block coder; all zero at the start. */
struct SequenceState {
    uint8_t rankState[256];   /* floor(log2) of the symbol's last rank */
    uint8_t runState[256];    /* smoothed floor(log2) of the symbol's run lengths */
    uint32_t zeroHistory;     /* 3 bits: recent runs of rank 1 */
    uint32_t rankHistory;     /* four 2-bit fields min(R - 1, 3), newest low */
    uint32_t runHistory;      /* 4 bits: recent runs shorter than 3 */
    int32_t averageRank;
    int symbolBound;          /* H: highest bit a rank can have */
    int maxRank;              /* decoder: largest rank the alphabet allows */
};

/* H = floor(log2(N - 1)); -1 for one symbol, 7 for 256. */
static inline int vlx_qlfc_symbol_bound(int N)
{
    if (N <= 1) return -1;
    if (N >= 256) return 7;
    return log2Table[N - 1];
}

/* Codes the rank R of a run of symbol s (the encoder passes it, the decoder
 * gets it back); the decoder returns -1 for a rank the alphabet cannot have. */
template <int Mode, class Coder>
static inline int vlx_qlfc_code_rank(Coder &rc, QlfcModel &m, SequenceState &st, int s, int R)
{
    const int ctx = rankContextMap[st.runHistory * 2048 + st.rankHistory * 8 + st.rankState[s]];
    if (st.averageRank >= 32) {
        int node = 1;
        for (int i = st.symbolBound; i >= 0; --i) {
            const int bit = vlx_qlfc_code_bit<Mode, RANK_TREE>(rc, (R >> i) & 1, m.rankTree.context[ctx][node],
                                                                m.rankTree.symbol[s][node], m.rankTree.global[node],
                                                                m.rankTreeCells[node]);
            node = 2 * node + bit;
        }
        R = node - (1 << (st.symbolBound + 1));
        if constexpr (Coder::kDecode)
            if (R < 1 || R > st.maxRank) return -1;
        st.rankState[s] = uint8_t(log2Table[R]);
    } else {
        const int old = st.rankState[s];
        const int more = vlx_qlfc_code_bit<Mode, RANK_ONE>(rc, R > 1, m.rankOne.context[ctx][0],
                                                            m.rankOne.symbol[s][0], m.rankOne.global[0],
                                                            m.rankOneCells[s]);
        if (!more) {
            R = 1;
            st.rankState[s] = 0;
        } else {
            const int target = Coder::kDecode ? 0 : log2Table[R];
            /* Step t's counters are at t - 1; its cell is [old][t] up to
             * old and [t][t] from there on. */
            Counter *sc = m.rankStep.context[ctx], *ss = m.rankStep.symbol[s], *sg = m.rankStep.global;
            MixerCell *cell = &m.rankStepCells[old > 1 ? old : 1][1];
            int t = 1;
            while (t < st.symbolBound) {
                const int bit = vlx_qlfc_code_bit<Mode, RANK_STEP>(rc, target > t, *sc++, *ss++, *sg++, *cell);
                if (!bit) break;
                cell += t < old ? 1 : 9;
                ++t;
            }
            const int b = t;
            /* Group b's node k lives at 2^b + k (QlfcModel). */
            Counter *const bc = m.rankBits.context[ctx] + (1 << b), *const bs = m.rankBits.symbol[s] + (1 << b);
            Counter *const bg = m.rankBits.global + (1 << b);
            /* The tree ends at depth b; only the encoder needs the bit's position. */
            const int top = 1 << b;
            int node = 1, i = b - 1;
            while (node < top) {
                const int bit = vlx_qlfc_code_bit<Mode, RANK_BITS>(rc, (R >> i--) & 1, bc[node], bs[node], bg[node],
                                                                    m.rankBitsCells[b]);
                node = 2 * node + bit;
            }
            R = node;
            if constexpr (Coder::kDecode)
                if (R > st.maxRank) return -1;
            st.rankState[s] = uint8_t(b);
        }
    }
    st.averageRank = (st.averageRank * 124 + R * 4) >> 7;
    return R;
}

/* The histories that both parts of a run's coding read, moved on by one run
 * of rank R and length L. */
static inline void vlx_qlfc_note_run(SequenceState &st, int R, int32_t L)
{
    st.zeroHistory = ((st.zeroHistory * 2) & 7) | (R == 1 ? 1u : 0u);
    st.rankHistory = ((st.rankHistory * 4) | uint32_t(R - 1 < 3 ? R - 1 : 3)) & 255;
    st.runHistory = ((st.runHistory * 2) & 15) | (L < 3 ? 1u : 0u);
}

/* Codes the length L of a run of symbol s with rank R, at most remaining
 * bytes; the decoder returns -1 for a length that passes the remaining room. */
template <int Mode, class Coder>
static inline int32_t vlx_qlfc_code_length(Coder &rc, QlfcModel &m, SequenceState &st, int s, int R, int32_t L,
                                           int32_t remaining)
{
    const int old = st.runState[s];
    const int ctx = runContextMap[st.zeroHistory * 1024 + st.runHistory * 64 + (R - 1 < 7 ? R - 1 : 7) * 8
                                  + (old < 7 ? old : 7)];
    const int more = vlx_qlfc_code_bit<Mode, RUN_ONE>(rc, L > 1, m.runOne.context[ctx][0], m.runOne.symbol[s][0],
                                                       m.runOne.global[0], m.runOneCells[s]);
    if (!more) {
        L = 1;
        st.runState[s] = uint8_t((old + 2) >> 2);
    } else {
        const int target = Coder::kDecode ? 0 : vlx_qlfc_log2(uint32_t(L));
        const int limit = Coder::kDecode ? vlx_qlfc_log2(uint32_t(remaining)) : 30;
        if constexpr (Coder::kDecode)
            if (limit < 1) return -1;
        int t = 1;
        for (;;) {
            const int bit = vlx_qlfc_code_bit<Mode, RUN_STEP>(rc, target > t, m.runStep.context[ctx][t - 1],
                                                               m.runStep.symbol[s][t - 1], m.runStep.global[t - 1],
                                                               m.runStepCells[old > t ? old : t][t]);
            if (!bit) break;
            ++t;
            if constexpr (Coder::kDecode)
                if (t > limit) return -1;
        }
        const int c = t;
        CounterSet<32> &bits = m.runBits[c];
        Counter *const bc = bits.context[ctx], *const bs = bits.symbol[s], *const bg = bits.global;
        MixerCell &cell = m.runBitsCells[c];
        uint32_t value = 1;
        if (c <= 5) {
            /* A tree: the node is the value read so far. */
            for (int i = c - 1; i >= 0; --i) {
                const int bit = vlx_qlfc_code_bit<Mode, RUN_BITS>(rc, (L >> i) & 1, bc[value], bs[value], bg[value],
                                                                   cell);
                value = 2 * value + uint32_t(bit);
            }
        } else {
            /* Long runs: the node only counts the bits. */
            for (int i = c - 1, node = 1; i >= 0; --i, ++node) {
                const int bit = vlx_qlfc_code_bit<Mode, RUN_BITS>(rc, (L >> i) & 1, bc[node], bs[node], bg[node],
                                                                   cell);
                value = 2 * value + uint32_t(bit);
            }
        }
        if constexpr (Coder::kDecode) {
            if (value > uint32_t(remaining)) return -1;
            L = int32_t(value);
        }
        st.runState[s] = uint8_t((old + 3 * c + 3) >> 2);
    }
    vlx_qlfc_note_run(st, R, L);
    return L;
}

/* The length field: 32 equiprobable bits, most significant first. */
template <class Coder>
static inline uint32_t vlx_qlfc_code_size(Coder &rc, uint32_t n)
{
    uint32_t v = 0;
    for (int i = 31; i >= 0; --i) v = 2 * v + uint32_t(rc.code(int(n >> i) & 1, 2048));
    return v;
}

/* The alphabet list: list[0 .. N-1] in order of first occurrence, then, when N
 * is below 256, the terminator list[N] = list[N - 1].  Each entry is told
 * apart from the candidates (values not yet sent, and the previous entry) by
 * equiprobable bits only where two candidates differ.  The encoder passes the
 * list and gets N back; the decoder fills it (N + 1 entries at most).
 * Returns N; the decoder can always form a valid list, so there is no error. */
template <class Coder>
static inline int vlx_qlfc_code_alphabet(Coder &rc, uint8_t *list)
{
    uint16_t count[512];
    for (int v = 0; v < 256; ++v) count[256 + v] = 1;
    for (int node = 255; node >= 1; --node) count[node] = uint16_t(count[2 * node] + count[2 * node + 1]);
    const auto add = [&count](int v, int d) {
        for (int node = 256 + v; node; node >>= 1) count[node] = uint16_t(count[node] + d);
    };
    for (int i = 0; i < 256; ++i) {
        const int prev = i ? list[i - 1] : -1;
        if (prev >= 0) add(prev, 1);
        const int want = Coder::kDecode ? 0 : list[i];
        int node = 1;
        for (int level = 7; level >= 0; --level) {
            int bit;
            if (count[2 * node] && count[2 * node + 1]) bit = rc.code((want >> level) & 1, 2048);
            else bit = count[2 * node + 1] != 0;
            node = 2 * node + bit;
        }
        const int v = node - 256;
        if (prev >= 0) add(prev, -1);
        list[i] = uint8_t(v);
        if (v == prev) return i;
        add(v, -1);
    }
    return 256;
}

#endif
