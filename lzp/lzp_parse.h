/*
 * lzp_parse.h - what LZP's one-thread encoder (lzp.cpp) and its team encoder
 * (lzp_team.cpp) share: the stream's bytes, the context's slot, the encoder's
 * table and the parse itself, written once and specialised by slot form and
 * by whether it notes its reads.  Internal to lzp/.
 */
#ifndef VLX_LZP_PARSE_H
#define VLX_LZP_PARSE_H

#include "libvlx/bytes.h"

#include <cstdint>
#include <type_traits>

namespace lzp {

constexpr uint8_t LZP_MATCH_FLAG = 242;
constexpr uint8_t LZP_ESCAPE = 255;
constexpr uint8_t LZP_LENGTH_CONTINUE = 254;
/* The encoder gives up unless the stream is at least this much shorter. */
constexpr int32_t LZP_MIN_GAIN = 16;

#if defined(__GNUC__)
#define LZP_LIKELY(x) __builtin_expect(!!(x), 1)
#define LZP_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define LZP_NOINLINE __attribute__((noinline))
#else
#define LZP_LIKELY(x) (x)
#define LZP_UNLIKELY(x) (x)
#define LZP_NOINLINE
#endif

using vlx::load_word32;

/* The four bytes at p as a context: p[3] in the low byte. */
inline uint32_t load_context(const uint8_t *p) { return vlx::load_be_u32(p); }

/* The slot of a context; this function is part of the stream format. */
inline uint32_t slot_of(uint32_t x, uint32_t mask)
{
    return (x ^ (x >> 15) ^ (x >> 3)) & mask;
}

/* Length of the common prefix of a and b, at most max bytes; a and b may
 * overlap (b below a) because both are only read. */
inline int32_t common_length(const uint8_t *a, const uint8_t *b, int32_t max)
{
    int32_t i = 0;
    while (i + 8 <= max) {
        /* Little-endian words: the first differing byte holds the lowest set bit. */
        const uint64_t x = vlx::load_le_u64(a + i) ^ vlx::load_le_u64(b + i);
        if (x != 0) return i + int32_t(__builtin_ctzll(x) >> 3);
        i += 8;
    }
    while (i < max && a[i] == b[i]) ++i;
    return i;
}

/* The encoder's slot.  Up to LZP_TAGGED_MAX_BITS the slot also keeps the
 * four bytes at pos + L - 4, the word a candidate is first tested on, so the
 * common rejection costs no load from a random place in the input; the table
 * then takes 8 bytes a slot instead of 4 (8 MiB at most).  Larger tables are
 * out of cache anyway and stay plain.  Both give the same stream. */
struct PlainSlot {
    int32_t pos;
};
struct TaggedSlot {
    int32_t pos;
    uint32_t word;
};
constexpr int32_t LZP_TAGGED_MAX_BITS = 20;

/* A team's chunk notes the first read of every slot (below), in the order
 * of the reads: the slot and two flags (whether its content passed the quick
 * test, whether the byte at p is a 242), the token start, what the slot held
 * and the word at p + L - 4.  The slot's top bit says that it has been read,
 * so the table keeps its size and the notes are written one after another.
 * The chunk also logs its matches (len > 0) and escaped literals (len 0)
 * with the output offset of their token, which locate any token start in
 * its output; a log that runs out of room is only marked lost. */
struct Note {
    uint32_t slot_flags;
    int32_t pos;
    int32_t held;
    uint32_t word;
};
constexpr uint32_t kNoteCandidate = 1u << 31, kNoteFlagByte = 1u << 30, kNoteSlot = kNoteFlagByte - 1;
constexpr uint32_t kRead = 0x80000000u;

struct Event {
    int32_t pos, len, out;
};

struct Log {
    Note *note;              /* the next note */
    Event *event, *room_end; /* the next event and the end of their room */
    bool lost;
};

template <class Slot>
constexpr bool kTaggedSlot = std::is_same<Slot, TaggedSlot>::value;

/* The word a candidate at c is tested on: from the slot, or from the input. */
template <class Slot>
uint32_t candidate_word(const uint8_t *input, int32_t L, const Slot &slot, int32_t c)
{
    if constexpr (kTaggedSlot<Slot>) return slot.word;
    else return load_word32(input + c + L - 4);
}

inline void log_event(Log &log, int32_t pos, int32_t len, int32_t out)
{
    if (log.event != log.room_end) *log.event++ = Event{pos, len, out};
    else log.lost = true;
}

/* Parses tokens from the token start p on while p < stop and o < o_limit,
 * and returns the token start where it stopped: at or past stop, or short
 * of it when the output reached o_limit or the next token (a match) would
 * pass it.  Every token written is whole and the table is exactly as the
 * parse leaves it at the returned token start, so a parse with more room
 * can carry on from there.  Writes stay below o_limit + 2.  With notes, the
 * first read of every slot is noted and the slots read are marked.  Kept
 * out of line: inlined into the one-thread encoder, its loop takes more
 * instructions a byte. */
template <class Slot, bool kNote>
LZP_NOINLINE int32_t parse(const uint8_t *input, int32_t n, int32_t L, Slot *table, uint32_t mask, int32_t p, int32_t stop,
              uint8_t *output, int32_t &o_inout, int32_t o_limit, Log *log = nullptr)
{
    /* A match can start at p only while p + L <= n. */
    const int32_t last_match_start = n - L;
    int32_t o = o_inout;
    /* The mark is the first mismatch (rounded down to four bytes) of the
     * latest near miss; while p is below it, a candidate that differs there
     * cannot agree on L bytes.  Like the word at L - 4, it only rejects
     * candidates that would fail anyway: a match is taken exactly when the
     * data at p and at the candidate agree on at least L bytes. */
    int32_t mark = p;

    while (p < stop && o < o_limit) {
        const uint32_t x = slot_of(load_context(input + p - 4), mask);
        Slot &slot = table[x];
        const int32_t c = kNote ? int32_t(uint32_t(slot.pos) & ~kRead) : slot.pos;
        const uint32_t word = p <= last_match_start ? load_word32(input + p + L - 4) : 0;
        const bool candidate = c != 0 && p <= last_match_start && candidate_word(input, L, slot, c) == word;
        if constexpr (kNote) {
            if (!(uint32_t(slot.pos) & kRead))
                *log->note++ = Note{x | (candidate ? kNoteCandidate : 0) | (input[p] == LZP_MATCH_FLAG ? kNoteFlagByte : 0),
                                    p, c, word};
        }
        const int32_t stored = kNote ? int32_t(uint32_t(p) | kRead) : p;

        if (candidate && (p >= mark || load_word32(input + mark) == load_word32(input + c + (mark - p)))) {
            const int32_t len = common_length(input + p, input + c, n - p);
            const int32_t words = len & ~3;
            if (words + 3 < L) {
                if (p + words > mark) mark = p + words;
            } else if (len >= L) {
                int32_t rest = len - L;
                /* The slot is still untouched here. */
                if (LZP_UNLIKELY(o + 2 + rest / LZP_LENGTH_CONTINUE > o_limit)) break;
                slot.pos = stored;
                if constexpr (kTaggedSlot<Slot>) slot.word = word;
                if constexpr (kNote) log_event(*log, p, len, o);
                output[o++] = LZP_MATCH_FLAG;
                for (; rest >= LZP_LENGTH_CONTINUE; rest -= LZP_LENGTH_CONTINUE) output[o++] = LZP_LENGTH_CONTINUE;
                output[o++] = uint8_t(rest);
                p += len;
                continue;
            }
        }
        slot.pos = stored;
        if constexpr (kTaggedSlot<Slot>) slot.word = word;

        /* Literal: the escape byte is stored always and kept only for a 242
         * that a filled slot would have read as a match flag. */
        const uint8_t b = input[p];
        output[o] = b;
        output[o + 1] = LZP_ESCAPE;
        if constexpr (kNote) {
            if (LZP_UNLIKELY(c != 0 && b == LZP_MATCH_FLAG)) log_event(*log, p, 0, o);
        }
        o += 1 + int32_t(c != 0 && b == LZP_MATCH_FLAG);
        ++p;
    }
    o_inout = o;
    return p;
}

} // namespace lzp

#endif
