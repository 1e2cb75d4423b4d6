/*
 * decoder.cpp - the sub-block decoders of both modes.
 *
 * The decoder takes the same decisions as the encoder (sequence.h), but
 * its time is the restore's, so it has a kernel and a model layout of its
 * own.  A decision is a chain of dependent loads and multiplications that
 * ends in one unpredictable branch on the bit, and a mispredicted bit costs
 * the whole chain of the next decision; between those, the cost is the
 * instruction count.  So the kernel leaves the registers to what every
 * decision uses: the range decoder's code and range, the model's base and
 * the few pointers of the loop at hand, and the bits of a number below its
 * leading one, which are close to even and only pick the next node, are
 * decided without a branch.
 *
 * - The model (DecoderModel) holds the stretch and squash tables too, and
 *   its rank and run bits are laid out by the number of bits still to come,
 *   so every table, global counter and fixed cell is one displacement from
 *   the model's base, and the bit and step loops are written out with their
 *   positions as constants: no loop counter, no bound, no pointer per set.
 * - The input (touched only when a byte is read) and what the runs carry
 *   from one to the next live in memory (their addresses escape): left to
 *   the compiler, they compete for registers with the decisions and come
 *   out spilled and copied between stack slots.
 * - Each side of the branch does only its own half of every update, one
 *   value at a time, and every counter update is one multiplication, one
 *   addition and one shift, with the rate and the target folded into two
 *   constants.
 *
 * The decoder trusts nothing: the length is bounded by the room it was
 * given, every rank by the alphabet, every run by the bytes left, and the
 * input by its size, so hostile bytes end in CODEC_ERR_CORRUPT after at
 * most one pass over the declared length.
 */
#include <string.h>

#include <type_traits>

#include "libvlx/bytes.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"
#include "qlfc/coder.h"
#include "qlfc/sequence.h"

#if defined(__GNUC__)
#define VLX_KERNEL inline __attribute__((always_inline))
#else
#define VLX_KERNEL inline
#endif

namespace {

/* The decoder's model of one sub-block.  Its counters and cells are the
 * encoder's (QlfcModel); only where they sit differs.
 *
 * - Rank bits: group b's node k (the k - 1 bits read so far behind a
 *   leading one, depth d = floor(log2 k)) has i = b - d bits to come; it
 *   sits at 2^(8 - i) + k.  For i bits to come k < 2^(8 - i), so the
 *   positions of different i never meet, and every group fits in 256.
 * - Run bits of lengths below 64 (c <= 5): the same with 2^(6 - i) + k in
 *   64 positions.  Longer lengths count their bits (node 1 .. c); group c's
 *   node k sits at long_start(c) + k - 1, 450 positions for c = 6 .. 30.
 */
constexpr int kLongPositions = 450;

constexpr int long_start(int c) { return (c - 1) * c / 2 - 15; } /* 6 + 7 + .. + (c - 1) */

/* A counter as the normal mode keeps it: the probability and its stretch,
 * which the prediction reads in one load instead of two in a row; the fast
 * mode keeps the probability alone. */
struct MixCounter {
    uint16_t p;
    int16_t st;
};

template <int Mode>
using DecoderCounter = std::conditional_t<Mode == MODE_NORMAL, MixCounter, Counter>;

template <class C, int N>
struct DecoderSet {
    C global[N];
    C context[256][N];
    C symbol[256][N];
};

template <int Mode>
struct DecoderModel {
    using C = DecoderCounter<Mode>;
    /* The normal-mode counter for each p = 0 .. 4095 (a counter is 1 ..
     * 4095), p with its stretch, so that an update writes both with one
     * load and one store (the fast mode does not use it). */
    DecoderCounter<Mode> counterFor[4096];
    int16_t squash3[4096]; /* 3 squash(u - 2048) for u = 0 .. 4095 */
    MixerCell rankOneCells[256];
    MixerCell rankStepCells[8][8];
    MixerCell rankBitsCells[8];
    MixerCell rankTreeCells[256];
    MixerCell runOneCells[256];
    MixerCell runStepCells[32][32];
    MixerCell runBitsCells[32];
    DecoderSet<C, 1> rankOne;
    DecoderSet<C, 8> rankStep;
    DecoderSet<C, 256> rankBits;
    DecoderSet<C, 1> runOne;
    DecoderSet<C, 32> runStep;
    DecoderSet<C, 64> runBits;
    /* Filled on first use: text rarely needs either. */
    DecoderSet<C, 256> rankTree;
    DecoderSet<C, kLongPositions> runLong;
};

static_assert(long_start(31) == kLongPositions, "long run positions");
static_assert(offsetof(DecoderModel<MODE_NORMAL>, rankOneCells) % 64 == 0, "cells on cache lines");

/* Sets every counter from *begin up to *end to 2048, eight bytes at a time
 * (a counter's pattern repeats within the word, so any counter boundary
 * starts it in phase). */
template <class C>
void fill_counters(const void *begin, const void *end)
{
    C fresh;
    if constexpr (std::is_same<C, MixCounter>::value) fresh = MixCounter{2048, 0}; /* stretch(2048) = 0 */
    else fresh = 2048;
    uint8_t pattern[8];
    for (size_t i = 0; i < sizeof(pattern); i += sizeof(C)) memcpy(pattern + i, &fresh, sizeof(C));
    uint64_t word;
    memcpy(&word, pattern, sizeof(word));
    uint8_t *const to = static_cast<uint8_t *>(const_cast<void *>(begin));
    const size_t bytes = size_t(static_cast<const uint8_t *>(end) - to);
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) memcpy(to + i, &word, 8);
    for (; i < bytes; i += sizeof(C)) memcpy(to + i, &fresh, sizeof(C));
}

/* A fresh model but for the sets filled on first use; the fast mode uses
 * neither the tables nor the cells. */
template <int Mode>
void init_model(DecoderModel<Mode> *m)
{
    using Model = DecoderModel<Mode>;
    if constexpr (Mode == MODE_NORMAL) {
        for (int p = 0; p < 4096; ++p) m->counterFor[p] = MixCounter{uint16_t(p), stretchTable[p]};
        for (int u = 0; u < 4096; ++u) m->squash3[u] = int16_t(3 * squashTable[u]);
        start_mixer_cells(m->rankOneCells,
                          (offsetof(Model, rankOne) - offsetof(Model, rankOneCells)) / sizeof(MixerCell));
    }
    fill_counters<typename Model::C>(&m->rankOne, &m->rankTree);
}

/* The range decoder's state as the kernel holds it: code and range in
 * registers, the input in memory (Input), where it is touched only when a
 * byte is read, about once in ten decisions. */
struct Input {
    const uint8_t *cur;
    const uint8_t *end;
    size_t over;   /* bytes read past the end, as zeros */
    int32_t *stop; /* where the runs stop (Runs::until), set to 0 when the input runs out */
};

struct BitReader {
    uint32_t code;
    uint32_t range;
    Input &in;
};

VLX_KERNEL void normalize(BitReader &br)
{
    /* A decision leaves at least 2^12 of the range: two bytes at most. */
    while (br.range < (1u << 24)) {
        Input &in = br.in;
        uint32_t byte = 0;
        if (in.cur < in.end) {
            byte = *in.cur++;
        } else {
            /* A valid stream ends before this: the runs stop at once (the
             * caller rejects the stream), with no test in the run loop. */
            ++in.over;
            *in.stop = 0;
        }
        br.code = (br.code << 8) | byte;
        br.range <<= 8;
    }
}

/* x * K as one multiplication: GCC turns some small constants into two or
 * three shifts and additions, which are cheaper in latency only where the
 * product is on the critical chain, and it is not here. */
template <int K>
VLX_KERNEL uint32_t times(uint32_t x)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    uint32_t r;
    __asm__("imul %2, %1, %0" : "=r"(r) : "r"(x), "i"(K));
    return r;
#else
    return x * uint32_t(K);
#endif
}

/* A counter or cell as a zero-extended index (every one holds 1 .. 4095, so
 * the sign never matters), which spares the sign extension that a signed
 * 16-bit value needs before it indexes a table. */
VLX_KERNEL uint32_t value(const int16_t *p) { return *reinterpret_cast<const uint16_t *>(p); }

/* A counter after bit Bit.  p + floor(k0 (T0 - p) / 4096) is
 * floor(((4096 - k0) p + k0 T0) / 4096), and p - floor(k1 (p - T1) / 4096)
 * is the ceiling of ((4096 - k1) p + k1 T1) / 4096: both exact for every
 * integer p, and one multiplication by a constant, one addition of one and
 * an arithmetic shift. */
template <int Bit>
VLX_KERNEL int moved(int p, const CounterParams &c)
{
    return Bit ? ((4096 - c.k1) * p + c.k1 * c.T1 + 4095) >> 12 : ((4096 - c.k0) * p + c.k0 * c.T0) >> 12;
}

/* The updates of a normal-mode decision after bit Bit, each from the value
 * the prediction read, read again here (kept across the branch it would wait
 * on the stack; the first barrier makes the compiler load it anew).  The
 * weights move by err = p - 4095 after a 0 and p - 1 after a 1 times their
 * stretched inputs and rates. */
template <int D, int Bit>
VLX_KERNEL void learn_normal(const DecoderModel<MODE_NORMAL> &m, MixCounter *pc, MixCounter *ps, MixCounter *pg,
                             MixerCell *c, int16_t *A, int p)
{
    constexpr DecisionParams P = ModeParams<MODE_NORMAL>::d[D];
    vlx_qlfc_keep_stores();
    const uint32_t err = uint32_t(Bit ? p - 1 : p - 4095);
    /* One value at a time: the barriers keep each load behind the store
     * before it, so that no more than one value is live besides the
     * pointers, and nothing waits on the stack. */
    c->w0 -= int32_t(times<P.r0>(uint32_t(int32_t(ps->st))) * err) >> 16;
    const uint32_t vs = moved<Bit>(int(ps->p), P.symbol);
    *ps = m.counterFor[vs];
    vlx_qlfc_keep_stores();
    c->w1 -= int32_t(times<P.r1>(uint32_t(int32_t(pc->st))) * err) >> 16;
    const uint32_t vc = moved<Bit>(int(pc->p), P.context);
    *pc = m.counterFor[vc];
    vlx_qlfc_keep_stores();
    c->w2 -= int32_t(times<P.r2>(uint32_t(int32_t(pg->st))) * err) >> 16;
    const uint32_t vg = moved<Bit>(int(pg->p), P.global);
    *pg = m.counterFor[vg];
    vlx_qlfc_keep_stores();
    const int a = int(value(A));
    A[0] = int16_t(moved<Bit>(a, P.cell));
    vlx_qlfc_keep_stores();
    const int b = int(value(A + 1));
    A[1] = int16_t(moved<Bit>(b, P.cell));
    vlx_qlfc_keep_stores();
}

template <int D, int Bit>
VLX_KERNEL void learn_fast(Counter *pc, Counter *ps, Counter *pg, int vc, int vs, int vg)
{
    constexpr DecisionParams P = ModeParams<MODE_FAST>::d[D];
    *pc = Counter(moved<Bit>(vc, P.context));
    *ps = Counter(moved<Bit>(vs, P.symbol));
    if constexpr (D != RUN_ONE) *pg = Counter(moved<Bit>(vg, P.global));
    else (void)pg, (void)vg;
    vlx_qlfc_keep_stores();
}

/* A normal-mode decision's prediction: its probability, its cell and the
 * cell pair it interpolates between. */
struct Prediction {
    int p;
    MixerCell *c;
    int16_t *A;
};

VLX_KERNEL Prediction predict(const DecoderModel<MODE_NORMAL> &m, const MixCounter *pc, const MixCounter *ps,
                              const MixCounter *pg, MixerCell *cell)
{
    MixerCell *c = vlx_qlfc_opaque(cell);
    const uint32_t dot = uint32_t(c->w0) * uint32_t(int32_t(ps->st)) + uint32_t(c->w1) * uint32_t(int32_t(pc->st))
                       + uint32_t(c->w2) * uint32_t(int32_t(pg->st));
    /* u = x + 2048 for x = dot >> 17 limited to +-2047 indexes squash, its
     * top bits pick the cell pair and its low byte, the same as x's,
     * interpolates between them.  While x is within the limits, dot + 2^28
     * does not wrap and u and the pair are its bits 17 up and 25 up, each one
     * shift from it. */
    const uint32_t t = dot + (1u << 28);
    uint32_t u;
    size_t j;
    if (t - (1u << 17) < (1u << 29) - (1u << 17)) {
        u = t >> 17;
        j = t >> 25;
    } else {
        /* Rare: the weights must have grown well past 1 for x to pass 2047. */
        u = int32_t(dot) < 0 ? 1 : 4095;
        j = u >> 8;
    }
    int a, b;
#if defined(__GNUC__) && defined(__x86_64__)
    /* The pair's loads address it from the cell and j, one step after the
     * shift: left to itself, GCC forms the pair's pointer first (two more
     * steps on the decision's chain) to reuse it in the update. */
    static_assert(offsetof(MixerCell, cells) == 20, "cell offset in the loads below");
    __asm__("movzwl 20(%2,%3,2), %0\n\tmovzwl 22(%2,%3,2), %1" : "=&r"(a), "=r"(b) : "r"(c), "r"(j), "m"(*c));
#else
    a = int(value(c->cells + j));
    b = int(value(c->cells + j + 1));
#endif
    return Prediction{(a + m.squash3[u] + ((int(u & 255) * (b - a)) >> 8)) >> 2, c, c->cells + j};
}

/* Decodes one bit of decision D from its three counters (and, in normal
 * mode, its cell) and updates them. */
template <int Mode, int D, class C>
VLX_KERNEL int decode_bit(BitReader &br, const DecoderModel<Mode> &m, C *pc, C *ps, C *pg, MixerCell *cell)
{
    if constexpr (Mode == MODE_NORMAL) {
        const Prediction pr = predict(m, pc, ps, pg, cell);
        const int p = pr.p;
        const uint32_t bound = (br.range >> 12) * uint32_t(p);
        if (br.code < bound) {
            br.range = bound;
            learn_normal<D, 0>(m, pc, ps, pg, pr.c, pr.A, p);
            normalize(br);
            return 0;
        }
        br.code -= bound;
        br.range -= bound;
        learn_normal<D, 1>(m, pc, ps, pg, pr.c, pr.A, p);
        normalize(br);
        return 1;
    } else {
        (void)cell;
        constexpr DecisionParams P = ModeParams<MODE_FAST>::d[D];
        const int vc = int(value(pc)), vs = int(value(ps)), vg = D == RUN_ONE ? 0 : int(value(pg));
        const int p = (P.ws * vs + P.wc * vc + P.wg * vg) >> 5;
        const uint32_t bound = (br.range >> 12) * uint32_t(p);
        if (br.code < bound) {
            br.range = bound;
            learn_fast<D, 0>(pc, ps, pg, vc, vs, vg);
            normalize(br);
            return 0;
        }
        br.code -= bound;
        br.range -= bound;
        learn_fast<D, 1>(pc, ps, pg, vc, vs, vg);
        normalize(br);
        return 1;
    }
}

/* A counter after the bit that mask holds (0 or all ones), without a
 * branch: both values are formed and one is kept. */
VLX_KERNEL uint32_t moved_by(int p, const CounterParams &c, uint32_t mask)
{
    const uint32_t after0 = uint32_t(moved<0>(p, c)), after1 = uint32_t(moved<1>(p, c));
    return after0 ^ ((after0 ^ after1) & mask);
}

/* A normal-mode decision with no branch on its bit, for the bits below a
 * rank's or a run length's leading one.  Those bits are close to even (a
 * branch on them is mispredicted about two times in five), they only pick
 * the next node, and the next bit shares their cell, so its chain waits on
 * this one's weights whichever way a branch would go: without the branch a
 * miss costs nothing, for a few more instructions (both sides of every
 * update are formed and one is kept). */
template <int D>
VLX_KERNEL int decode_flat(BitReader &br, const DecoderModel<MODE_NORMAL> &m, MixCounter *pc, MixCounter *ps,
                           MixCounter *pg, MixerCell *cell)
{
    constexpr DecisionParams P = ModeParams<MODE_NORMAL>::d[D];
    const Prediction pr = predict(m, pc, ps, pg, cell);
    const int p = pr.p;
    MixerCell *const c = pr.c;
    int16_t *const A = pr.A;
    const uint32_t bound = (br.range >> 12) * uint32_t(p);
    const uint32_t bit = br.code >= bound;
    const uint32_t mask = 0u - bit;
    br.code -= bound & mask;
    br.range = bound ^ ((bound ^ (br.range - bound)) & mask);
    const uint32_t err = uint32_t(p - 4095) + (4094u & mask);
    vlx_qlfc_keep_stores();
    c->w0 -= int32_t(times<P.r0>(uint32_t(int32_t(ps->st))) * err) >> 16;
    *ps = m.counterFor[moved_by(int(ps->p), P.symbol, mask)];
    vlx_qlfc_keep_stores();
    c->w1 -= int32_t(times<P.r1>(uint32_t(int32_t(pc->st))) * err) >> 16;
    *pc = m.counterFor[moved_by(int(pc->p), P.context, mask)];
    vlx_qlfc_keep_stores();
    c->w2 -= int32_t(times<P.r2>(uint32_t(int32_t(pg->st))) * err) >> 16;
    *pg = m.counterFor[moved_by(int(pg->p), P.global, mask)];
    vlx_qlfc_keep_stores();
    A[0] = int16_t(moved_by(int(value(A)), P.cell, mask));
    vlx_qlfc_keep_stores();
    A[1] = int16_t(moved_by(int(value(A + 1)), P.cell, mask));
    vlx_qlfc_keep_stores();
    normalize(br);
    return int(bit);
}

/* The same for the fast mode, whose decision is so short that a
 * mispredicted bit costs more than the decision: it also takes the rank
 * tree's bits without a branch. */
template <int D>
VLX_KERNEL int decide_flat(BitReader &br, Counter *pc, Counter *ps, Counter *pg, int vc, int vs, int vg)
{
    constexpr DecisionParams P = ModeParams<MODE_FAST>::d[D];
    const int p = (P.ws * vs + P.wc * vc + P.wg * vg) >> 5;
    const uint32_t bound = (br.range >> 12) * uint32_t(p);
    const uint32_t bit = br.code >= bound;
    const uint32_t mask = 0u - bit;
    br.code -= bound & mask;
    br.range = bound ^ ((bound ^ (br.range - bound)) & mask);
    *pc = Counter(moved_by(vc, P.context, mask));
    *ps = Counter(moved_by(vs, P.symbol, mask));
    *pg = Counter(moved_by(vg, P.global, mask));
    vlx_qlfc_keep_stores();
    normalize(br);
    return int(bit);
}

template <int D>
VLX_KERNEL int decode_flat(BitReader &br, const DecoderModel<MODE_FAST> &, Counter *pc, Counter *ps, Counter *pg,
                           MixerCell *)
{
    return decide_flat<D>(br, pc, ps, pg, int(value(pc)), int(value(ps)), int(value(pg)));
}

/* A fast-mode tree's node with the values of its counters read before the
 * bit above it was known: both children's counters are side by side (2k,
 * 2k + 1), so one 32-bit load holds both and the bit picks its half. */
struct Children {
    uint32_t context, symbol, global;

    static uint32_t pair(const Counter *at)
    {
        if constexpr (vlx::kByteOrder == vlx::ByteOrder::Little)
            return vlx::load_word32(reinterpret_cast<const uint8_t *>(at));
        else return value(at) | value(at + 1) << 16;
    }
    Children(const Counter *c, const Counter *s, const Counter *g) : context(pair(c)), symbol(pair(s)), global(pair(g))
    {
    }
    static int pick(uint32_t pair, int bit)
    {
        return int((pair >> (unsigned(bit) << 4)) & 0xFFFF);
    }
};

/* The bits of a fast-mode number below its leading one, from the I-th bit
 * to come on, with node k's counters at 2^(Top - I) + k (Top = 8 for a
 * rank's bits, 6 for a run length's) and their values in vc, vs, vg. */
template <int D, int I, int Top>
VLX_KERNEL uint32_t fast_bits(BitReader &br, Counter *bc, Counter *bs, Counter *bg, uint32_t node, int vc, int vs,
                              int vg)
{
    constexpr int at = 1 << (Top - I);
    Counter *const pc = bc + at + node, *const ps = bs + at + node, *const pg = bg + at + node;
    if constexpr (I > 1) {
        const Children next(bc + 2 * at + 2 * node, bs + 2 * at + 2 * node, bg + 2 * at + 2 * node);
        const int bit = decide_flat<D>(br, pc, ps, pg, vc, vs, vg);
        return fast_bits<D, I - 1, Top>(br, bc, bs, bg, 2 * node + uint32_t(bit), Children::pick(next.context, bit),
                                        Children::pick(next.symbol, bit), Children::pick(next.global, bit));
    } else {
        return 2 * node + uint32_t(decide_flat<D>(br, pc, ps, pg, vc, vs, vg));
    }
}

template <int D, int I, int Top>
VLX_KERNEL uint32_t fast_bits(BitReader &br, Counter *bc, Counter *bs, Counter *bg)
{
    constexpr int at = (1 << (Top - I)) + 1;
    return fast_bits<D, I, Top>(br, bc, bs, bg, 1, int(value(bc + at)), int(value(bs + at)), int(value(bg + at)));
}

/* A rank tree's bit: in normal mode each node has a cell of its own, so a
 * correctly predicted branch lets the next node's chain start at once, and
 * the branch wins. */
template <int Mode, int D, class C>
VLX_KERNEL int decode_tree_bit(BitReader &br, const DecoderModel<Mode> &m, C *pc, C *ps, C *pg, MixerCell *cell)
{
    if constexpr (Mode == MODE_NORMAL) return decode_bit<Mode, D>(br, m, pc, ps, pg, cell);
    else return decode_flat<D>(br, m, pc, ps, pg, cell);
}

/* The bits of a rank below its leading one, group b from the I-th bit to
 * come on: node k's counters sit at 2^(8 - I) + k, a constant offset from
 * the rows of the run's context and symbol (bc, bs). */
template <int Mode, int I>
VLX_KERNEL int rank_bits(BitReader &br, DecoderModel<Mode> &m, DecoderCounter<Mode> *bc, DecoderCounter<Mode> *bs,
                         MixerCell *cell, int node)
{
    if constexpr (Mode == MODE_FAST) {
        (void)cell, (void)node;
        return int(fast_bits<RANK_BITS, I, 8>(br, bc, bs, m.rankBits.global));
    } else {
        constexpr int at = 1 << (8 - I);
        node = 2 * node + decode_flat<RANK_BITS>(br, m, bc + at + node, bs + at + node,
                                                 m.rankBits.global + at + node, cell);
        if constexpr (I > 1) return rank_bits<Mode, I - 1>(br, m, bc, bs, cell, node);
        else return node;
    }
}

/* The same for a run length below 64, with 2^(6 - I) + k. */
template <int Mode, int I>
VLX_KERNEL uint32_t run_bits(BitReader &br, DecoderModel<Mode> &m, DecoderCounter<Mode> *bc, DecoderCounter<Mode> *bs,
                             MixerCell *cell, uint32_t node)
{
    if constexpr (Mode == MODE_FAST) {
        (void)cell, (void)node;
        return fast_bits<RUN_BITS, I, 6>(br, bc, bs, m.runBits.global);
    } else {
        constexpr int at = 1 << (6 - I);
        node = 2 * node + uint32_t(decode_flat<RUN_BITS>(br, m, bc + at + node, bs + at + node,
                                                         m.runBits.global + at + node, cell));
        if constexpr (I > 1) return run_bits<Mode, I - 1>(br, m, bc, bs, cell, node);
        else return node;
    }
}

/* The rank's steps from step T on (T < H): returns b = floor(log2 R), the
 * first step that reads a 0, or H.  Step t's counters are at t - 1; its
 * cell is [oldRank][t] below oldRank, [t][t] from there on. */
template <int Mode, int T>
VLX_KERNEL int rank_steps(BitReader &br, DecoderModel<Mode> &m, DecoderCounter<Mode> *sc, DecoderCounter<Mode> *ss,
                          int oldRank, int H)
{
    if constexpr (T >= 7) {
        (void)br, (void)m, (void)sc, (void)ss, (void)oldRank, (void)H;
        return 7;
    } else {
        MixerCell *cell = &m.rankStepCells[oldRank > T ? oldRank : T][T]; /* max without a branch */
        if (!decode_bit<Mode, RANK_STEP>(br, m, sc + T - 1, ss + T - 1, m.rankStep.global + T - 1, cell)) return T;
        if (T + 1 >= H) return T + 1;
        return rank_steps<Mode, T + 1>(br, m, sc, ss, oldRank, H);
    }
}

/* list[0 .. R - 1] = list[1 .. R], list[R] = s; list has 257 entries.  The
 * move goes a 64-bit word at a time (a byte loop would become a call to
 * memmove, which costs more than the move): up to 7 places in one word,
 * further ones word by word from the front, the last word read first since
 * the ones before it overwrite part of it. */
inline void move_back(uint8_t *list, int R, uint8_t s)
{
    if (R < 8) {
        const uint64_t w = vlx::load_le_u64(list);
        const uint64_t moved = ~uint64_t(0) >> (56 - 8 * R); /* bytes 0 .. R */
        vlx::store_le_u64(list, ((w >> 8) & (moved >> 8)) | (uint64_t(s) << (8 * R)) | (w & ~moved));
        return;
    }
    const uint64_t last = vlx::load_word64(list + R - 7);
    for (int i = 0; i + 8 <= R; i += 8) vlx::store_word64(list + i, vlx::load_word64(list + i + 1));
    vlx::store_word64(list + R - 8, last);
    list[R] = s;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;

/* The three histories in one word, each field shifted by one place per
 * run, newest lowest:
 *
 *   bits  3 ..  6   low bits of min(R - 1, 3) of the last four runs
 *   bits  7 .. 10   their high bits
 *   bits 11 .. 14   runHistory (L below 3), as the rank context map has it
 *   bits 15 .. 17   zeroHistory (R = 1)
 *
 * so a run moves all of them with one shift, one mask and the new bits,
 * and (word >> 5) & 0x1FC0 is the run context map's history part as it
 * stands.  rankHistory comes out as two bit planes rather than four fields,
 * so the decoder reads a copy of the rank context map with its index bits
 * rearranged to match (rank_map).  kRankFacts[R] holds a rank's new bits
 * and the run map's rank part. */
struct RankFacts {
    uint32_t bits;     /* min(R - 1, 3) into bits 3 and 7, R = 1 into bit 15 */
    uint32_t runIndex; /* min(R - 1, 7) * 8 */
};

struct RankFactTable {
    RankFacts f[256];
};

constexpr RankFactTable make_rank_facts()
{
    RankFactTable t{};
    for (int R = 1; R < 256; ++R) {
        const uint32_t m3 = uint32_t(R - 1 < 3 ? R - 1 : 3);
        t.f[R].bits = (m3 & 1) << 3 | (m3 >> 1) << 7 | (R == 1 ? 1u << 15 : 0u);
        t.f[R].runIndex = uint32_t(R - 1 < 7 ? R - 1 : 7) * 8;
    }
    return t;
}

constexpr RankFactTable kRankFacts = make_rank_facts();

struct History {
    static constexpr uint32_t kKeep = 0x37770; /* each field's bits but its lowest, moved up */
    static constexpr uint32_t kShortRun = 1u << 11;

    static uint32_t next(uint32_t word, int R, int32_t L)
    {
        return ((word << 1) & kKeep) | kRankFacts.f[R].bits | (L < 3 ? kShortRun : 0u);
    }
    static uint32_t run_part(uint32_t word) { return (word >> 5) & 0x1FC0; }
};

/* rankContextMap indexed as the history word has it: entry [word bits 3 ..
 * 14 + rankState] is the map's entry [runHistory * 2048 + rankHistory * 8 +
 * rankState].  Built once, on first use. */
const uint8_t *rank_map()
{
    struct Map {
        uint8_t at[32768];
        Map()
        {
            for (uint32_t i = 0; i < 32768; ++i) {
                uint32_t rankHistory = 0;
                for (int k = 0; k < 4; ++k) {
                    const uint32_t lo = (i >> (3 + k)) & 1, hi = (i >> (7 + k)) & 1;
                    rankHistory |= (lo | hi << 1) << (2 * k);
                }
                at[i] = rankContextMap[(i & 0x7800) | rankHistory << 3 | (i & 7)];
            }
        }
    };
    static const Map map;
    return map.at;
}

/* What a sub-block's runs carry from one to the next.  It is read and
 * written once or twice a run, so it lives in memory (its address escapes). */
struct Runs {
    uint8_t list[257];      /* symbol list, front = the current run's symbol */
    uint8_t rankState[256]; /* floor(log2) of the symbol's last rank */
    uint8_t runState[256];  /* smoothed floor(log2) of the symbol's run lengths */
    uint32_t history;       /* the histories (History) */
    int32_t averageRank;
    int32_t written;
    int32_t n;
    int32_t until;          /* n, or 0 once the input has run out */
    int32_t H;              /* highest bit a rank can have */
    int32_t maxRank;        /* largest rank the alphabet allows */
    bool treeReady;         /* the rank-tree counters are filled */
    bool longReady;         /* the long-run counters are filled */
};

template <int Mode>
int32_t decode_sub_block(const uint8_t *input, int32_t input_size, uint8_t *output, int32_t capacity,
                         DecoderModel<Mode> *model)
{
    using C = DecoderCounter<Mode>;
    if (input_size < 0 || capacity < 0) return CODEC_ERR_CORRUPT;
    init_model(model);
    /* The header's equiprobable bits go through the shared sequence. */
    RangeDecoder rd;
    rd.start(input, size_t(input_size));
    const uint32_t n = vlx_qlfc_code_size(rd, 0);
    if (n == 0 || n > uint32_t(capacity)) return CODEC_ERR_CORRUPT;
    Runs st;
    memset(&st, 0, sizeof(st));
    const int N = vlx_qlfc_code_alphabet(rd, st.list);
    st.H = vlx_qlfc_symbol_bound(N);
    st.maxRank = N > 2 ? N - 1 : 1;
    st.n = int32_t(n);
    st.until = st.n;
    if (rd.over) return CODEC_ERR_CORRUPT;

    /* The input's and the runs' addresses escape, so both stay in memory. */
    Input in{rd.cur, rd.end, rd.over, &st.until};
#if defined(__GNUC__)
    __asm__ volatile("" : : "r"(&in), "r"(&st) : "memory");
#endif
    BitReader br{rd.code_, rd.range, in};
    DecoderModel<Mode> &m = *model;
    const uint8_t *const rankMap = rank_map();
    int s = st.list[0];
    while (st.written < st.until) {
        const int oldRank = st.rankState[s];
        const int ctx = rankMap[(st.history & 0x7FF8) + uint32_t(oldRank)];
        /* The list's second entry comes to the front whatever R is, so the
         * next run's symbol does not wait for the move. */
        const int next = st.list[1];
        int R;
        if (st.averageRank >= 32) {
            if (!st.treeReady) {
                fill_counters<C>(&m.rankTree, &m.runLong);
                st.treeReady = true;
            }
            const int H = st.H;
            int node = 1;
            for (int i = H; i >= 0; --i)
                node = 2 * node + decode_tree_bit<Mode, RANK_TREE>(br, m, &m.rankTree.context[ctx][node],
                                                                    &m.rankTree.symbol[s][node],
                                                                    &m.rankTree.global[node], &m.rankTreeCells[node]);
            R = node - (1 << (H + 1));
            if (R < 1 || R > st.maxRank) return CODEC_ERR_CORRUPT;
            st.rankState[s] = uint8_t(log2Table[R]);
            move_back(st.list, R, uint8_t(s));
        } else if (!decode_bit<Mode, RANK_ONE>(br, m, &m.rankOne.context[ctx][0], &m.rankOne.symbol[s][0],
                                                &m.rankOne.global[0], &m.rankOneCells[s])) {
            R = 1;
            st.rankState[s] = 0;
            st.list[0] = uint8_t(next);
            st.list[1] = uint8_t(s);
        } else {
            const int H = st.H;
            const int b = H > 1 ? rank_steps<Mode, 1>(br, m, vlx_qlfc_opaque(m.rankStep.context[ctx]),
                                                      vlx_qlfc_opaque(m.rankStep.symbol[s]), oldRank, H)
                                : 1;
            C *const bc = vlx_qlfc_opaque(m.rankBits.context[ctx]);
            C *const bs = vlx_qlfc_opaque(m.rankBits.symbol[s]);
            MixerCell *const cell = &m.rankBitsCells[b];
            switch (b) {
            case 1: R = rank_bits<Mode, 1>(br, m, bc, bs, cell, 1); break;
            case 2: R = rank_bits<Mode, 2>(br, m, bc, bs, cell, 1); break;
            case 3: R = rank_bits<Mode, 3>(br, m, bc, bs, cell, 1); break;
            case 4: R = rank_bits<Mode, 4>(br, m, bc, bs, cell, 1); break;
            case 5: R = rank_bits<Mode, 5>(br, m, bc, bs, cell, 1); break;
            case 6: R = rank_bits<Mode, 6>(br, m, bc, bs, cell, 1); break;
            default: R = rank_bits<Mode, 7>(br, m, bc, bs, cell, 1); break;
            }
            if (R > st.maxRank) return CODEC_ERR_CORRUPT;
            st.rankState[s] = uint8_t(b);
            move_back(st.list, R, uint8_t(s));
        }
        st.averageRank = (st.averageRank * 31 + R) >> 5; /* (a 124 + 4 R) >> 7, both >= 0 */

        const int32_t remaining = st.n - st.written;
        const int oldRun = st.runState[s];
        const int rctx = runContextMap[History::run_part(st.history) + kRankFacts.f[R].runIndex
                                       + uint32_t(oldRun < 7 ? oldRun : 7)];
        int32_t L;
        if (!decode_bit<Mode, RUN_ONE>(br, m, &m.runOne.context[rctx][0], &m.runOne.symbol[s][0], &m.runOne.global[0],
                                       &m.runOneCells[s])) {
            L = 1;
            st.runState[s] = uint8_t((oldRun + 2) >> 2);
            output[st.written] = uint8_t(s);
        } else {
            const int limit = 31 - __builtin_clz(uint32_t(remaining)); /* floor(log2), remaining >= 1 */
            if (limit < 1) return CODEC_ERR_CORRUPT;
            C *const sc = vlx_qlfc_opaque(m.runStep.context[rctx]);
            C *const ss = vlx_qlfc_opaque(m.runStep.symbol[s]);
            int t = 1;
            while (decode_bit<Mode, RUN_STEP>(br, m, sc + t - 1, ss + t - 1, m.runStep.global + t - 1,
                                              &m.runStepCells[oldRun > t ? oldRun : t][t]))
                if (++t > limit) return CODEC_ERR_CORRUPT;
            const int c = t;
            MixerCell *const cell = &m.runBitsCells[c];
            uint32_t value;
            if (c <= 5) {
                C *const bc = vlx_qlfc_opaque(m.runBits.context[rctx]);
                C *const bs = vlx_qlfc_opaque(m.runBits.symbol[s]);
                switch (c) {
                case 1: value = run_bits<Mode, 1>(br, m, bc, bs, cell, 1); break;
                case 2: value = run_bits<Mode, 2>(br, m, bc, bs, cell, 1); break;
                case 3: value = run_bits<Mode, 3>(br, m, bc, bs, cell, 1); break;
                case 4: value = run_bits<Mode, 4>(br, m, bc, bs, cell, 1); break;
                default: value = run_bits<Mode, 5>(br, m, bc, bs, cell, 1); break;
                }
            } else {
                /* Long runs: the node only counts the bits. */
                if (!st.longReady) {
                    fill_counters<C>(&m.runLong, &m + 1);
                    st.longReady = true;
                }
                const int at = long_start(c);
                C *const bc = m.runLong.context[rctx] + at, *const bs = m.runLong.symbol[s] + at;
                C *const bg = m.runLong.global + at;
                value = 1;
                for (int k = 0; k < c; ++k)
                    value = 2 * value + uint32_t(decode_flat<RUN_BITS>(br, m, bc + k, bs + k, bg + k, cell));
            }
            if (value > uint32_t(remaining)) return CODEC_ERR_CORRUPT;
            L = int32_t(value);
            st.runState[s] = uint8_t((oldRun + 3 * c + 3) >> 2);
            /* A short run is one 8-byte store; the bytes past it lie below n
             * and are written again by the runs that follow. */
            uint8_t *const to = output + st.written;
            if (L <= 8 && remaining >= 8) vlx::store_word64(to, kOnes * uint8_t(s));
            else memset(to, s, size_t(L));
        }
        st.history = History::next(st.history, R, L);
        st.written += L;
        s = next;
    }
    /* A valid stream is consumed to its last byte, not beyond. */
    if (in.over || size_t(in.cur - input) != size_t(input_size)) return CODEC_ERR_CORRUPT;
    return st.written;
}

} // namespace

int32_t vlx_qlfc_decode_block(const uint8_t *input, int32_t input_size, uint8_t *output, int32_t capacity)
{
    if (input_size < 1) return CODEC_ERR_CORRUPT;
    const bool normal = input[0] == MODE_NORMAL;
    void *model = vlx_pool_alloc_unzeroed(normal ? sizeof(DecoderModel<MODE_NORMAL>) : sizeof(DecoderModel<MODE_FAST>));
    if (!model) return CODEC_ERR_MEMORY;
    const int32_t r =
        normal ? decode_sub_block<MODE_NORMAL>(input + 1, input_size - 1, output, capacity,
                                               static_cast<DecoderModel<MODE_NORMAL> *>(model))
               : decode_sub_block<MODE_FAST>(input + 1, input_size - 1, output, capacity,
                                             static_cast<DecoderModel<MODE_FAST> *>(model));
    vlx_pool_free(model);
    return r;
}
