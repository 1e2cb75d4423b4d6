/*
 * models.h - the machinery under both coding modes: adaptive probability
 * counters, the mixer cell, the model area of one sub-block and the binary
 * range coder.
 *
 * Everything is 32-bit integer arithmetic defined to the bit (products wrap,
 * signed shifts are arithmetic), because encoder and decoder must form the
 * same probability for every bit.  There is no division anywhere: a counter
 * update is one multiplication and a shift, and the range coder renormalises
 * whole bytes with a held-back carry so output is written strictly forwards.
 */
#ifndef VLX_QLFC_MODELS_H
#define VLX_QLFC_MODELS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qlfc/tables.h"

#define MODE_NORMAL 0
#define MODE_FAST   1

/* A probability p in 1 .. 4095 stands for p / 4096, the chance of a 0 bit. */
typedef int16_t Counter;

/* Update rule of one counter family: after a 0 bit move by k0 / 4096 of the way
 * to T0, after a 1 bit by k1 / 4096 of the way to T1.  For every family of this
 * coder p stays between T1 and T0, so both products are non-negative and the
 * shift is the floor of the quotient. */
struct CounterParams {
    int k0, T0, k1, T1;
};

static inline void vlx_qlfc_update(Counter &p, int bit, const CounterParams &c)
{
    /* Both sides are formed and one is selected: the bit is rarely predictable. */
    const int down = p - ((c.k1 * (p - c.T1)) >> 12);
    const int up = p + ((c.k0 * (c.T0 - p)) >> 12);
    p = Counter(bit ? down : up);
}

/* The counter p after a bit known at compile time: the coders branch on the
 * bit once and each side applies only its own half of every update. */
template <int Bit>
static inline int vlx_qlfc_moved(int p, const CounterParams &c)
{
    return Bit ? p - ((c.k1 * (p - c.T1)) >> 12) : p + ((c.k0 * (c.T0 - p)) >> 12);
}

/* One mixer of the normal mode: the weights of the symbol, context and
 * global inputs (16.16 fixed point) and the interpolation cells A[0 .. 16].
 * Prediction and update pass their intermediate values in registers, so the
 * cell keeps none.  The weights sit a word apart: side by side, GCC packs
 * their updates into vector registers, which costs more moves than it
 * saves. */
struct MixerCell {
    int32_t w0;
    int32_t unused0;
    int32_t w1;
    int32_t unused1;
    int32_t w2;
    int16_t cells[17];
    int16_t unused2[5];
};
static_assert(sizeof(MixerCell) == 64, "MixerCell is one cache line");

/* count mixer cells as a sub-block's model starts them; the encoder's and
 * the decoder's models both begin with theirs. */
inline void start_mixer_cells(MixerCell *cells, size_t count)
{
    static constexpr int16_t kCellStart[17] = {1,    3,    10,   27,   73,   194,  488,  1102, 2048,
                                               2994, 3607, 3902, 4022, 4068, 4085, 4092, 4095};
    for (size_t i = 0; i < count; ++i) {
        memset(&cells[i], 0, sizeof(MixerCell));
        memcpy(cells[i].cells, kCellStart, sizeof(kCellStart));
        cells[i].w0 = 65536;
        cells[i].w1 = 65536;
        cells[i].w2 = 0;
    }
}

template <int N>
struct CounterSet {
    Counter global[N];
    Counter context[256][N];
    Counter symbol[256][N];
};

/* The model area of one sub-block; 1740372 bytes.  The rank-bits counters
 * of all eight bit counts share one set: group b's tree nodes 1 .. 2^b - 1
 * sit at 2^b + node, so the groups interleave without overlap in 256
 * positions instead of taking 256 each (1.8 MB less to fill per sub-block,
 * and a group's counters of one context share cache lines). */
struct QlfcModel {
    MixerCell rankOneCells[256];
    MixerCell rankStepCells[8][8];
    MixerCell rankBitsCells[8];
    MixerCell rankTreeCells[256];
    MixerCell runOneCells[256];
    MixerCell runStepCells[32][32];
    MixerCell runBitsCells[32];
    CounterSet<1> rankOne;
    CounterSet<8> rankStep;
    CounterSet<256> rankBits;
    CounterSet<256> rankTree;
    CounterSet<1> runOne;
    CounterSet<32> runStep;
    CounterSet<32> runBits[32];
};
static_assert(sizeof(QlfcModel) == 1740372, "model area layout");

/* Fresh model: counters 2048, cells at squash((j - 8) * 256), weights 1, 1, 0,
 * the unused words 0.  Every byte is written, so the area may hold anything
 * before (a model of an earlier sub-block, taken again from the pool). */
void vlx_qlfc_init_model(QlfcModel *model);

/* Result of a MixerCell prediction, kept until the update. */
struct MixerPrediction {
    int s0, s1, s2;  /* stretched symbol, context, global inputs */
    int p;           /* coding probability */
    int j;           /* interpolation cell */
};

static inline MixerPrediction vlx_qlfc_mixer_predict(const MixerCell &m, int ps, int pc, int pg)
{
    MixerPrediction r;
    r.s0 = stretchTable[ps];
    r.s1 = stretchTable[pc];
    r.s2 = stretchTable[pg];
    const uint32_t dot = uint32_t(m.w0) * uint32_t(r.s0) + uint32_t(m.w1) * uint32_t(r.s1)
                       + uint32_t(m.w2) * uint32_t(r.s2);
    int x = int32_t(dot) >> 17;
    if (x < -2047) x = -2047;
    if (x > 2047) x = 2047;
    r.j = (x + 2048) >> 8;
    const int f = x & 255;
    const int a = m.cells[r.j];
    r.p = (a + 3 * squashTable[x + 2048] + ((f * (m.cells[r.j + 1] - a)) >> 8)) >> 2;
    return r;
}

static inline void vlx_qlfc_mixer_update(MixerCell &m, const MixerPrediction &r, int bit,
                                         const CounterParams &cell, int r0, int r1, int r2)
{
    vlx_qlfc_update(m.cells[r.j], bit, cell);
    vlx_qlfc_update(m.cells[r.j + 1], bit, cell);
    const uint32_t err = uint32_t(bit ? r.p - 1 : r.p - 4095);
    m.w0 -= int32_t(uint32_t(r.s0 * r0) * err) >> 16;
    m.w1 -= int32_t(uint32_t(r.s1 * r1) * err) >> 16;
    m.w2 -= int32_t(uint32_t(r.s2 * r2) * err) >> 16;
}

/* Range encoder.  low carries one bit above its 32 (the carry); bytes of value
 * 0xFF are held back as a count until a byte that cannot take a carry appears.
 * It writes without a bound check: the caller keeps room for every run. */
struct RangeEncoder {
    /* The direction the decision sequence (sequence.h) is instantiated for. */
    static constexpr bool kDecode = false;

    uint64_t low;
    uint32_t range;
    uint8_t cache;
    uint32_t pending;
    uint8_t *out;
    uint8_t *begin;

    void start(uint8_t *output)
    {
        low = 0;
        range = 0xFFFFFFFFu;
        cache = 0;
        pending = 0;
        out = begin = output;
    }

    void shift()
    {
        if (uint32_t(low) < 0xFF000000u || (low >> 32) != 0) {
            const uint8_t carry = uint8_t(low >> 32);
            *out++ = uint8_t(cache + carry);
            for (; pending; --pending) *out++ = uint8_t(0xFF + carry);
            cache = uint8_t(low >> 24);
        } else {
            ++pending;
        }
        low = (low & 0x00FFFFFFu) << 8;
    }

    /* Narrows the range to the side of bit (probability p of a 0) and
     * returns bit; normalize() must follow before the next bit.  A branch,
     * not a mask: the caller's updates branch on the same bit, so the
     * compiler folds this into the paths it has. */
    bool decide(int bit, int p)
    {
        const uint32_t bound = (range >> 12) * uint32_t(p);
        if (bit) {
            low += bound;
            range -= bound;
            return true;
        }
        range = bound;
        return false;
    }

    void normalize()
    {
        while (range < (1u << 24)) {
            shift();
            range <<= 8;
        }
    }

    /* Codes bit with probability p (of a 0) and returns it. */
    int code(int bit, int p)
    {
        decide(bit, p);
        normalize();
        return bit;
    }

    /* Bytes already written plus those held back. */
    size_t committed() const { return size_t(out - begin) + pending + 1; }
    size_t written() const { return size_t(out - begin); }

    size_t flush()
    {
        low += range >> 1;
        for (int i = 0; i < 5; ++i) shift();
        return size_t(out - begin);
    }
};

/* Range decoder over a bounded input.  Past the end it reads zeros and counts
 * them: a valid stream is consumed exactly (the decoder reads the four bytes
 * after the first and then one per renormalisation, as many as the encoder
 * wrote), so a read past the end proves a corrupt stream.  The hot state is
 * code, range and one pointer; the end is compared only when a byte is
 * read, so it can wait in memory. */
struct RangeDecoder {
    static constexpr bool kDecode = true;

    uint32_t code_;
    uint32_t range;
    const uint8_t *cur;
    const uint8_t *end;
    const uint8_t *begin;
    size_t over;  /* bytes read past the end */

    uint8_t next()
    {
        if (cur < end) return *cur++;
        ++over;
        return 0;
    }

    void start(const uint8_t *input, size_t input_size)
    {
        begin = input;
        end = input + input_size;
        cur = input_size ? input + 1 : end;
        over = input_size ? 0 : 1;
        code_ = 0;
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
        range = 0xFFFFFFFFu;
    }

    /* Decodes one bit with probability p (of a 0) and narrows the range to
     * its side; normalize() must follow before the next bit.  The first
     * argument is unused. */
    bool decide(int, int p)
    {
        const uint32_t bound = (range >> 12) * uint32_t(p);
        if (code_ < bound) {
            range = bound;
            return false;
        }
        code_ -= bound;
        range -= bound;
        return true;
    }

    void normalize()
    {
        while (range < (1u << 24)) {
            code_ = (code_ << 8) | next();
            range <<= 8;
        }
    }

    /* Decodes one bit with probability p (of a 0); the first argument is unused. */
    int code(int, int p)
    {
        const int bit = decide(0, p);
        normalize();
        return bit;
    }

    /* Bytes read, those past the end included. */
    size_t consumed() const { return size_t(cur - begin) + over; }
    bool overrun() const { return over != 0; }
};

#endif
