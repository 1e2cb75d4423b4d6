/*
 * coder.cpp - one sub-block in either mode and either direction.
 *
 * The encoder first turns the block into runs and move-to-front ranks (one
 * backward pass, a rank byte per run), then codes the length, the alphabet
 * list and every run through the shared decision sequence (sequence.h).  The
 * decoder runs the same sequence, rebuilds the symbol list as it goes and
 * fills the output with runs.  It trusts nothing: the length is bounded by
 * the room it was given, every rank by the alphabet, every run by the bytes
 * left, and the input by its size, so hostile bytes end in CODEC_ERR_CORRUPT
 * after at most one pass over the declared length.
 */
#include <string.h>

#include "libvlx/bytes.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"
#include "qlfc/coder.h"
#include "qlfc/sequence.h"

void vlx_qlfc_init_model(QlfcModel *model)
{
    static const int16_t kCellStart[17] = {1,    3,    10,   27,   73,   194,  488,  1102, 2048,
                                           2994, 3607, 3902, 4022, 4068, 4085, 4092, 4095};
    MixerCell *cells = reinterpret_cast<MixerCell *>(model);
    const size_t cell_count = offsetof(QlfcModel, rankOne) / sizeof(MixerCell);
    for (size_t i = 0; i < cell_count; ++i) {
        memset(&cells[i], 0, sizeof(MixerCell));
        memcpy(cells[i].cells, kCellStart, sizeof(kCellStart));
        cells[i].weights[0] = 65536;
        cells[i].weights[1] = 65536;
        cells[i].weights[2] = 0;
    }
    Counter *counters = &model->rankOne.global[0];
    const size_t counter_count = (sizeof(QlfcModel) - offsetof(QlfcModel, rankOne)) / sizeof(Counter);
    for (size_t i = 0; i < counter_count; ++i) counters[i] = 2048;
}

namespace {

/* The symbol list's small moves and the output's short runs are done in one
 * 64-bit word: written as byte loops they become calls to memmove and memset,
 * which cost more than the move itself and come once per run.  The words are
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

/* list[0 .. R - 1] = list[1 .. R], list[R] = s; list has 257 entries. */
inline void move_back(uint8_t *list, int R, uint8_t s)
{
    if (R < 8) {
        const uint64_t w = load_le_u64(list);
        const uint64_t moved = ~uint64_t(0) >> (56 - 8 * R); /* bytes 0 .. R */
        store_le_u64(list, ((w >> 8) & (moved >> 8)) | (uint64_t(s) << (8 * R)) | (w & ~moved));
        return;
    }
    memmove(list, list + 1, size_t(R));
    list[R] = s;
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

template <int Mode>
int32_t encode_sub_block(const uint8_t *input, uint8_t *output, uint8_t *ranks, int32_t n, QlfcModel *model)
{
    vlx_qlfc_init_model(model);
    uint8_t list[257];
    int N;
    const int32_t runs = rank_transform(input, n, ranks, list, &N);
    const uint8_t *rank = ranks + n - runs;

    RangeEncoder rc;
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
        vlx_qlfc_code_length<Mode>(rc, *model, st, s, R, L, n - i);
        i += L;
    }
    return int32_t(rc.flush());
}

template <int Mode>
int32_t decode_sub_block(const uint8_t *input, int32_t input_size, uint8_t *output, int32_t capacity,
                         QlfcModel *model)
{
    if (input_size < 0 || capacity < 0) return CODEC_ERR_CORRUPT;
    vlx_qlfc_init_model(model);
    RangeDecoder rc;
    rc.start(input, size_t(input_size));
    const uint32_t n = vlx_qlfc_code_size(rc, 0);
    if (n == 0 || n > uint32_t(capacity)) return CODEC_ERR_CORRUPT;

    uint8_t list[257] = {};
    const int N = vlx_qlfc_code_alphabet(rc, list);

    SequenceState st;
    memset(&st, 0, sizeof(st));
    st.symbolBound = vlx_qlfc_symbol_bound(N);
    st.maxRank = N > 2 ? N - 1 : 1;
    int32_t written = 0;
    while (written < int32_t(n)) {
        if (rc.overrun()) return CODEC_ERR_CORRUPT;
        const int s = list[0];
        const int R = vlx_qlfc_code_rank<Mode>(rc, *model, st, s, 0);
        if (R < 0) return CODEC_ERR_CORRUPT;
        move_back(list, R, uint8_t(s));
        const int32_t L = vlx_qlfc_code_length<Mode>(rc, *model, st, s, R, 0, int32_t(n) - written);
        if (L < 0) return CODEC_ERR_CORRUPT;
        /* A short run is one 8-byte store; the bytes past it lie below n and
         * are written again by the runs that follow. */
        if (L <= 8 && int32_t(n) - written >= 8) vlx::store_word64(output + written, kOnes * uint8_t(s));
        else memset(output + written, s, size_t(L));
        written += L;
    }
    /* A valid stream is consumed to its last byte, not beyond. */
    if (rc.pos != rc.size) return CODEC_ERR_CORRUPT;
    return written;
}

} // namespace

int32_t vlx_qlfc_encode_normal(const uint8_t *input, uint8_t *output, uint8_t *ranks, int32_t n, QlfcModel *model)
{
    return encode_sub_block<MODE_NORMAL>(input, output, ranks, n, model);
}

int32_t vlx_qlfc_encode_fast(const uint8_t *input, uint8_t *output, uint8_t *ranks, int32_t n, QlfcModel *model)
{
    return encode_sub_block<MODE_FAST>(input, output, ranks, n, model);
}

int32_t vlx_qlfc_decode_normal(const uint8_t *input, int32_t input_size, uint8_t *output, int32_t capacity,
                               QlfcModel *model)
{
    return decode_sub_block<MODE_NORMAL>(input, input_size, output, capacity, model);
}

int32_t vlx_qlfc_decode_fast(const uint8_t *input, int32_t input_size, uint8_t *output, int32_t capacity,
                             QlfcModel *model)
{
    return decode_sub_block<MODE_FAST>(input, input_size, output, capacity, model);
}

int32_t vlx_qlfc_encode_block(const uint8_t *input, uint8_t *output, int32_t n, int32_t features)
{
    if (n < 1) return CODEC_ERR_PARAMETER;
    QlfcModel *model = static_cast<QlfcModel *>(vlx_pool_alloc_unzeroed(sizeof(QlfcModel)));
    if (!model) return CODEC_ERR_MEMORY;
    uint8_t *ranks = static_cast<uint8_t *>(vlx_pool_alloc(size_t(n)));
    if (!ranks) {
        vlx_pool_free(model);
        return CODEC_ERR_MEMORY;
    }
    const bool fast = (features & FEATURE_FASTMODE) != 0;
    output[0] = fast ? MODE_FAST : MODE_NORMAL;
    const int32_t r = fast ? vlx_qlfc_encode_fast(input, output + 1, ranks, n, model)
                           : vlx_qlfc_encode_normal(input, output + 1, ranks, n, model);
    vlx_pool_free(ranks);
    vlx_pool_free(model);
    return r < 0 ? r : r + 1;
}

int32_t vlx_qlfc_decode_block(const uint8_t *input, int32_t input_size, uint8_t *output, int32_t capacity)
{
    if (input_size < 1) return CODEC_ERR_CORRUPT;
    QlfcModel *model = static_cast<QlfcModel *>(vlx_pool_alloc_unzeroed(sizeof(QlfcModel)));
    if (!model) return CODEC_ERR_MEMORY;
    const int32_t r = input[0] == MODE_NORMAL
                          ? vlx_qlfc_decode_normal(input + 1, input_size - 1, output, capacity, model)
                          : vlx_qlfc_decode_fast(input + 1, input_size - 1, output, capacity, model);
    vlx_pool_free(model);
    return r;
}
