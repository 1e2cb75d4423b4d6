/*
 * lzp.cpp - LZP: long repeats are removed before the block sorter.
 *
 * The last four bytes (read big-endian, newest byte lowest) pick one slot of
 * a hash table that remembers where that context was last seen.  Only there
 * can a match start, so a match costs a flag byte (242) and a length, never an
 * offset.  A literal 242 met while the slot is filled is escaped as 242, 255;
 * with an empty slot no match is possible and every byte stands for itself.
 * Both sides read the slot and then store the current position at every token
 * start, never inside a match, which keeps their tables in step.
 *
 * Why it is fast:
 *  - the encoder recomputes the context from the input at every step, so no
 *    step waits on the previous one and the out-of-order core overlaps the
 *    candidate loads of several steps;
 *  - a candidate is rejected with one 32-bit compare at offset L - 4 (and one
 *    at the mark, the first known mismatch of an earlier near miss) before the
 *    match is measured eight bytes at a time; tables that fit in cache keep
 *    that word beside the position, so the compare needs no random load;
 *  - the literal path is straight-line: the escape byte is always stored and
 *    kept or overwritten, only the output position moves conditionally;
 *  - on a team, the chunks of a block are parsed at once on guessed tables,
 *    and one thread only checks their decisions against the true table and
 *    repairs the few that differ (lzp_team.cpp);
 *  - the decoder copies the literals up to the next 242 at once and then sets
 *    their slots in a loop whose steps do not depend on each other; it
 *    copies non-overlapping matches with memcpy and close ones eight bytes
 *    (or one byte) at a time, front to back.
 *
 * The table comes zero-filled from the work-area pool, so it starts with
 * every slot empty; positions below 4 are never stored, which leaves 0 free
 * to mean "empty".
 */
#include "lzp/lzp.h"
#include "lzp/lzp_parse.h"
#include "libvlx/bytes.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"

#include <string.h>

namespace {

using namespace lzp;

/* Matches longer than this whose ranges do not overlap are block-copied. */
constexpr int32_t LZP_BLOCK_COPY = 96;

/* Copies len bytes from out + from to out + to (from < to), front to back, so
 * that a source overlapping the destination repeats its pattern.  The caller
 * guarantees to + len is within the output. */
inline void copy_match(uint8_t *out, int32_t from, int32_t to, int32_t len)
{
    const int32_t distance = to - from;
    uint8_t *d = out + to;
    const uint8_t *s = out + from;
    if (distance >= len) {
        if (len > LZP_BLOCK_COPY) {
            memcpy(d, s, size_t(len));
            return;
        }
    }
    if (distance >= 8) {
        /* Each eight-byte chunk reads bytes written before it. */
        int32_t i = 0;
        for (; i + 8 <= len; i += 8) memcpy(d + i, s + i, 8);
        for (; i < len; ++i) d[i] = s[i];
        return;
    }
    for (int32_t i = 0; i < len; ++i) d[i] = s[i];
}

template <class Slot>
int32_t encode(const uint8_t *input, uint8_t *output, int32_t n, int32_t hash_bits, int32_t L)
{
    Slot *const table = static_cast<Slot *>(vlx_pool_alloc(sizeof(Slot) << hash_bits));
    if (!table) return CODEC_ERR_MEMORY;
    const uint32_t mask = (uint32_t(1) << hash_bits) - 1;
    const int32_t limit = n - LZP_MIN_GAIN;
    memcpy(output, input, 4);
    int32_t o = 4;
    const int32_t p = parse<Slot, false>(input, n, L, table, mask, 4, n, output, o, limit);
    vlx_pool_free(table);
    /* Stopped short: the whole stream would reach the limit. */
    return p < n || o >= limit ? CODEC_ERR_NO_GAIN : o;
}

} // namespace

extern "C" int32_t vlx_lzp_forward(const uint8_t *input, uint8_t *output, int32_t n,
                                   int32_t hash_bits, int32_t min_length)
{
    if (n < LZP_MIN_GAIN || !vlx_lzp_parameters_valid(hash_bits, min_length)) return CODEC_ERR_PARAMETER;
    return hash_bits <= LZP_TAGGED_MAX_BITS ? encode<TaggedSlot>(input, output, n, hash_bits, min_length)
                                            : encode<PlainSlot>(input, output, n, hash_bits, min_length);
}

extern "C" int32_t vlx_lzp_reverse(const uint8_t *input, int32_t m, uint8_t *output,
                                   int32_t capacity, int32_t min_length, int32_t hash_bits)
{
    if (!vlx_lzp_parameters_valid(hash_bits, min_length)) return CODEC_ERR_PARAMETER;
    if (m < 4) return CODEC_ERR_TRUNCATED;
    /* Four head bytes are always written. */
    if (capacity < 4) return CODEC_ERR_CORRUPT;
    int32_t *const table = static_cast<int32_t *>(vlx_pool_alloc(sizeof(int32_t) << hash_bits));
    if (!table) return CODEC_ERR_MEMORY;

    const uint32_t mask = (uint32_t(1) << hash_bits) - 1;
    const int32_t L = min_length;

    memcpy(output, input, 4);
    uint32_t context = load_context(input);
    int32_t s = 4, o = 4;
    int32_t result = CODEC_ERR_CORRUPT;

    /* Every table entry is an output position of this call (4 <= c < o), so
     * a candidate needs no check; lengths and positions from the stream are
     * bounded against m and capacity before use. */
    for (;;) {
        /* Bytes up to the next 242 are literals whatever their slots hold:
         * they are copied at once, and their slots are then set in order
         * from the output (the context of position j is the four bytes
         * before it), with no step waiting on the one before. */
        const uint8_t *const flag = static_cast<const uint8_t *>(memchr(input + s, LZP_MATCH_FLAG, size_t(m - s)));
        const int32_t run = flag ? int32_t(flag - input) - s : m - s;
        if (run > 0) {
            if (LZP_UNLIKELY(run > capacity - o)) break;
            memcpy(output + o, input + s, size_t(run));
            for (int32_t j = o; j < o + run; ++j) table[slot_of(load_context(output + j - 4), mask)] = j;
            s += run;
            o += run;
            context = load_context(output + o - 4);
        }
        if (LZP_UNLIKELY(s >= m)) {
            result = o;
            break;
        }
        int32_t &slot = table[slot_of(context, mask)];
        const int32_t c = slot;
        slot = o;
        const uint8_t t = input[s++]; /* a 242 */

        if (c == 0) {
            if (LZP_UNLIKELY(o >= capacity)) break;
            output[o++] = t;
            context = context << 8 | t;
            continue;
        }

        /* A 242 with a candidate: an escape or a match follows. */
        if (LZP_UNLIKELY(s >= m)) break;
        uint8_t u = input[s++];
        if (u == LZP_ESCAPE) {
            if (LZP_UNLIKELY(o >= capacity)) break;
            output[o++] = LZP_MATCH_FLAG;
            context = context << 8 | LZP_MATCH_FLAG;
            continue;
        }
        /* 64 bits: a run of 254s must not wrap the length before the check. */
        const int64_t room = capacity - o;
        int64_t len = L;
        while (u == LZP_LENGTH_CONTINUE) {
            len += LZP_LENGTH_CONTINUE;
            if (LZP_UNLIKELY(len > room || s >= m)) goto done;
            u = input[s++];
        }
        len += u;
        if (LZP_UNLIKELY(len > room)) break;
        copy_match(output, c, o, int32_t(len));
        o += int32_t(len);
        context = load_context(output + o - 4);
    }
done:
    vlx_pool_free(table);
    return result;
}
