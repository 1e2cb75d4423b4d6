/*
 * lzp_team.cpp - LZP's encoder on a thread team: the same stream as the
 * one-thread parse, from chunks of the block parsed at once.
 *
 * Why it is fast: each chunk is parsed on a table of its own, guessed from
 * the chunks before it, and one thread then only checks the chunks'
 * decisions against the true table (mostly by the words the chunks noted)
 * and repairs the few that differ, so the serial part is a small fraction
 * of a parse.  The parse itself is the one of lzp_parse.h, in its noting
 * form.
 */
#include "lzp/lzp.h"
#include "lzp/lzp_parse.h"
#include "libvlx/internal.h"
#include "libvlx/pool.h"
#include "libvlx/team.h"

#include <omp.h>
#include <string.h>

#include <algorithm>
#include <atomic>

namespace {

using namespace lzp;

/* The team's encoder: at most this many chunks, of at least kLzpMinChunk
 * bytes, each warmed on the kLzpWarmup bytes before it. */
constexpr int32_t kLzpMaxChunks = 64;
constexpr int32_t kLzpMinChunk = 512 << 10;
constexpr int32_t kLzpWarmup = 128 << 10;

/* What a slot holding c decides at the token start p: a match of len >= L
 * bytes, or a literal (-1 plain, -2 escaped), as the parse below decides it
 * with its quicker rejections. */
int32_t decision(const uint8_t *input, int32_t n, int32_t L, int32_t p, int32_t c)
{
    if (c != 0 && p <= n - L) {
        const int32_t len = common_length(input + p, input + c, n - p);
        if (len >= L) return len;
    }
    return c != 0 && input[p] == LZP_MATCH_FLAG ? -2 : -1;
}

/*
 * The team's encoder gives the same stream.  The block is cut into chunks,
 * each parsed on a table of its own from a guess of where the one-thread
 * parse enters it and of the table it has there.  A guess that is wrong in
 * places rarely matters: from a token start on, the parse depends on a
 * slot's earlier content only at the slot's first read, and only through the
 * decision made there.  So the chunks are then taken in order against the
 * true table (chunk 0's, which starts the true parse, carried forward): a
 * chunk is right up to its first read that decides otherwise on the true
 * content (mostly told by the noted words, a match measured again where
 * needed), provided it began where the true parse enters it.  There the
 * true table takes the token starts before that read (from the chunk's
 * log) and a repair (below) runs the true parse on one thread until the
 * chunk's parse holds again.  A chunk that holds to its end gives the true
 * table the slots that it wrote after its last repair.
 *
 * The guess: a first pass notes in each chunk's table every position of the
 * chunk before it as a token start, each table then takes the latest content
 * of every slot over the chunks before it (so repeats from far back are
 * found), and the chunk parses the stretch just before its start on top of
 * that (the warm-up, whose output is thrown away), which puts the recent
 * slots and the entry point right.  It errs mostly where contexts were last
 * seen inside a repeat, which only costs where it changes a decision.
 *
 * Each chunk writes its tokens at its own start and the stream is closed up
 * behind it, which works while no chunk's output outgrows its input; when
 * one would, the rest is parsed on one thread.
 */
template <class Slot>
struct TeamChunk {
    Slot *table;
    Note *notes;          /* room for one a slot */
    Event *events;        /* room for events_room */
    int32_t events_room;
    Log log;
    int32_t start, end;   /* input range; its tokens are written from output + start */
    int32_t begin;        /* the token start where its parse began */
    int32_t next;         /* where its parse ended: the first token start at or past end */
    int32_t o;            /* its output end */
    bool whole;           /* the parse reached end within its room */
    int owner;            /* the thread whose work-area pool its memory came from */
};

/* Every position of [a, b) as a token start. */
template <class Slot>
void note_positions(const uint8_t *input, int32_t n, int32_t L, Slot *table, uint32_t mask, int32_t a, int32_t b)
{
    for (int32_t p = std::max(a, 4); p < b; ++p) {
        Slot &slot = table[slot_of(load_context(input + p - 4), mask)];
        slot.pos = p;
        if constexpr (kTaggedSlot<Slot>) slot.word = p <= n - L ? load_word32(input + p + L - 4) : 0;
    }
}

/* Each table of chunks [0, chunks) takes the latest content of every slot
 * in [a, b) over the tables before it. */
template <class Slot>
void latest_before(TeamChunk<Slot> *ch, int32_t chunks, int32_t a, int32_t b)
{
    for (int32_t x = a; x < b; ++x) {
        Slot carry{};
        for (int32_t k = 0; k < chunks; ++k) {
            const Slot latest = ch[k].table[x];
            ch[k].table[x] = carry;
            if (latest.pos > carry.pos) carry = latest;
        }
    }
}

template <class Slot>
void parse_chunk(const uint8_t *input, uint8_t *output, int32_t n, int32_t L, uint32_t mask, int32_t warmup,
                 TeamChunk<Slot> &ch)
{
    const int32_t o_limit = ch.end - LZP_MIN_GAIN;
    ch.whole = false;
    if (ch.start == 0) {
        memcpy(output, input, 4);
        ch.o = 4;
        ch.begin = 4;
        ch.next = parse<Slot, false>(input, n, L, ch.table, mask, 4, ch.end, output, ch.o, o_limit);
        ch.whole = ch.next >= ch.end;
        return;
    }
    /* The warm-up writes into the chunk's own room, which its real output
     * overwrites, and starts over at the room's start when full; a match
     * too long for the room leaves the chunk to the true parse. */
    int32_t p = std::max(4, ch.start - warmup);
    while (p < ch.start) {
        int32_t o = ch.start;
        const int32_t q = parse<Slot, false>(input, n, L, ch.table, mask, p, ch.start, output, o, o_limit);
        if (q == p) return;
        p = q;
    }
    ch.begin = p;
    ch.o = ch.start;
    ch.log = Log{ch.notes, ch.events, ch.events + ch.events_room, false};
    ch.next = p < ch.end ? parse<Slot, true>(input, n, L, ch.table, mask, p, ch.end, output, ch.o, o_limit, &ch.log)
                         : p;
    ch.whole = ch.next >= ch.end;
}

/* Whether a first read decides the same on the true content of its slot. */
template <class Slot>
bool same_decision(const uint8_t *input, int32_t n, int32_t L, const Note &note, const Slot &truth)
{
    const int32_t t = truth.pos;
    if (note.held == t) return true;
    const bool candidate = t != 0 && note.pos <= n - L && candidate_word(input, L, truth, t) == note.word;
    if (!candidate && !(note.slot_flags & kNoteCandidate))
        return !(note.slot_flags & kNoteFlagByte) || (t != 0) == (note.held != 0);
    return decision(input, n, L, note.pos, note.held) == decision(input, n, L, note.pos, t);
}

/* A walk over a chunk's tokens as its log tells them: a token start, its
 * output offset and the next logged event. */
struct Cursor {
    int32_t pos, out;
    const Event *event;
};

/* Moves c over one token of the chunk. */
inline void step(Cursor &c, int32_t L, const Event *events_end)
{
    if (c.event < events_end && c.event->pos == c.pos) {
        const int32_t len = c.event++->len;
        c.out += len > 0 ? 2 + (len - L) / LZP_LENGTH_CONTINUE : 2;
        c.pos += len > 0 ? len : 1;
    } else {
        ++c.out;
        ++c.pos;
    }
}

/* Moves c to the chunk's token start q and notes the token starts passed
 * in table. */
template <class Slot>
void walk_to(const uint8_t *input, int32_t n, int32_t L, uint32_t mask, Slot *table, const Event *events_end,
             Cursor &c, int32_t q)
{
    while (c.pos < q) {
        const int32_t event = c.event < events_end ? c.event->pos : q;
        if (event > c.pos) {
            const int32_t b = std::min(event, q);
            note_positions(input, n, L, table, mask, c.pos, b);
            c.out += b - c.pos;
            c.pos = b;
        } else {
            note_positions(input, n, L, table, mask, c.pos, c.pos + 1);
            step(c, L, events_end);
        }
    }
}

/*
 * A repair: where a chunk's read decides otherwise on the true table, at q,
 * the true parse goes on by itself, one token at a time beside the chunk's
 * own tokens, until the two meet at a token start r.  From r on the chunk's
 * parse holds as long as every read decides as it did: a slot first read
 * past r is noted and checked like any other, and a slot read before r that
 * holds otherwise than the true one (one that either parse wrote in [q, r),
 * or one left so by an earlier repair) is dirty: the chunk's next read of
 * it, found by walking its tokens, is checked on the true content, and from
 * then on both parses hold the same there.  A slot that the chunk never
 * reads again does not matter to it.  A repair that runs long before the
 * two meet, or whose tokens do not fit where the chunk's lay, leaves the
 * rest of the chunk to the true parse.
 */
constexpr int32_t kRepairTokens = 4096;
constexpr int32_t kRepairRoom = 64 << 10;
constexpr uint32_t kRepairMapSize = 1u << 14; /* twice the slots that a repair may hold */
constexpr uint32_t kFilterBits = 1u << 19;

struct Repair {
    int32_t *first_read;  /* per slot: the chunk's first read of it, INT32_MAX if none */
    uint64_t *filter;     /* a bit per slot (modulo the filter's size) that may be dirty */
    uint32_t filter_mask;
    uint32_t *key;        /* the slots held, open addressing on slot + 1 */
    int32_t *chunk_wrote; /* per place: the chunk's latest write in the repair, 0 if none */
    uint8_t *dirty;       /* per place: whether its slot is dirty */
    uint32_t *touched;    /* the places taken */
    uint32_t *kept;       /* room for the slots that stay dirty */
    uint32_t count, dirty_count;
    uint8_t *room;        /* the true parse's tokens since q */
};

inline uint32_t map_start(uint32_t x) { return (x * 0x9E3779B1u) >> 18; }

/* The filter's word and bit for slot x. */
inline uint64_t &filter_word(const Repair &r, uint32_t x) { return r.filter[(x & r.filter_mask) >> 6]; }
inline uint64_t filter_bit(uint32_t x) { return uint64_t(1) << (x & 63); }

inline uint32_t repair_place(Repair &r, uint32_t x)
{
    uint32_t i = map_start(x);
    while (r.key[i] != 0 && r.key[i] != x + 1) i = (i + 1) & (kRepairMapSize - 1);
    if (r.key[i] == 0) {
        r.key[i] = x + 1;
        r.chunk_wrote[i] = 0;
        r.dirty[i] = 0;
        r.touched[r.count++] = i;
    }
    return i;
}

/* The place of slot x while it is dirty, else -1. */
inline int32_t dirty_place(const Repair &r, uint32_t x)
{
    if (!(filter_word(r, x) & filter_bit(x))) return -1;
    for (uint32_t i = map_start(x); r.key[i] != 0; i = (i + 1) & (kRepairMapSize - 1))
        if (r.key[i] == x + 1) return r.dirty[i] ? int32_t(i) : -1;
    return -1;
}

inline void repair_clear(Repair &r)
{
    for (uint32_t j = 0; j < r.count; ++j) {
        const uint32_t i = r.touched[j];
        filter_word(r, r.key[i] - 1) &= ~filter_bit(r.key[i] - 1);
        r.key[i] = 0;
    }
    r.count = r.dirty_count = 0;
}

/* Holds exactly the kept[0 .. count) slots, all dirty. */
inline void hold_dirty(Repair &r, uint32_t count)
{
    repair_clear(r);
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t x = r.kept[j];
        r.dirty[repair_place(r, x)] = 1;
        filter_word(r, x) |= filter_bit(x);
    }
    r.dirty_count = count;
}

/* A repair starts with the slots that are still dirty. */
inline void keep_still_dirty(Repair &r)
{
    uint32_t count = 0;
    for (uint32_t j = 0; j < r.count; ++j)
        if (r.dirty[r.touched[j]]) r.kept[count++] = r.key[r.touched[j]] - 1;
    hold_dirty(r, count);
}

/* Where the parses meet, at `at`: the slots held that the chunk read before
 * `at` and reads again, and that hold otherwise than the truth, are dirty. */
template <class Slot>
void keep_dirty(Repair &r, const Slot *truth, const Slot *chunk_table, int32_t at)
{
    uint32_t count = 0;
    for (uint32_t j = 0; j < r.count; ++j) {
        const uint32_t i = r.touched[j], x = r.key[i] - 1;
        if (int32_t(uint32_t(chunk_table[x].pos) & ~kRead) < at || r.first_read[x] >= at) continue;
        if (r.chunk_wrote[i] != 0 && r.chunk_wrote[i] == truth[x].pos) continue;
        r.kept[count++] = x;
    }
    hold_dirty(r, count);
}

/* What the chunk decided at the token start c.pos (as decision() tells it). */
inline int32_t chunk_decision(const Cursor &c, const Event *events_end)
{
    if (c.event < events_end && c.event->pos == c.pos) return c.event->len > 0 ? c.event->len : -2;
    return -1;
}

/* Runs the true parse from the chunk's token start c.pos, where the chunk
 * decided wrongly, until it meets the chunk's parse; its tokens go to
 * output + o.  Returns true with c at the meeting point and the dirty slots
 * held, or false with p_out the true parse's next token start. */
template <class Slot>
bool repair(const uint8_t *input, uint8_t *output, int32_t n, int32_t L, uint32_t mask, Slot *truth,
            const TeamChunk<Slot> &ch, Repair &r, Cursor &c, int32_t &o, int32_t &p_out)
{
    const Event *const events_end = ch.log.event;
    const int32_t q = c.pos;
    const int32_t room = std::min<int32_t>(kRepairRoom, ch.end - LZP_MIN_GAIN - o);
    keep_still_dirty(r);
    int32_t tp = q, t_o = 0, steps = 0;
    bool met = false;
    while (room > 0 && steps < 2 * kRepairTokens && r.count < kRepairMapSize / 2) {
        if (tp == c.pos && tp > q) {
            met = true;
            break;
        }
        if (tp >= ch.end || c.pos >= ch.next) break;
        ++steps;
        if (tp <= c.pos) {
            repair_place(r, slot_of(load_context(input + tp - 4), mask));
            const int32_t next = parse<Slot, false>(input, n, L, truth, mask, tp, tp + 1, r.room, t_o, room);
            if (next == tp) break;
            tp = next;
        } else {
            r.chunk_wrote[repair_place(r, slot_of(load_context(input + c.pos - 4), mask))] = c.pos;
            step(c, L, events_end);
        }
    }
    /* Taken only where the true tokens fit below the chunk's own. */
    met = met && o + t_o <= c.out;
    if (met) keep_dirty(r, truth, ch.table, tp);
    else repair_clear(r);
    memcpy(output + o, r.room, size_t(t_o));
    o += t_o;
    p_out = tp;
    return met;
}

/* Walks the chunk's tokens from c while slots are dirty, checking the reads
 * on the way (first reads by their notes, dirty slots on their true
 * content).  Returns the token start of the first read that decides
 * otherwise, or -1 once no slot is dirty or the chunk has ended. */
template <class Slot>
int32_t walk_dirty(const uint8_t *input, int32_t n, int32_t L, uint32_t mask, const Slot *truth,
                   const TeamChunk<Slot> &ch, Repair &r, Cursor &c, const Note *&note)
{
    const Event *const events_end = ch.log.event;
    while (r.dirty_count > 0 && c.pos < ch.next) {
        const int32_t p = c.pos;
        if (note < ch.log.note && note->pos == p) {
            /* A first read; a dirty slot has been read before. */
            if (!same_decision(input, n, L, *note, truth[note->slot_flags & kNoteSlot])) return p;
            ++note;
        } else {
            const uint32_t x = slot_of(load_context(input + p - 4), mask);
            const int32_t i = dirty_place(r, x);
            if (i >= 0) {
                if (decision(input, n, L, p, truth[x].pos) != chunk_decision(c, events_end)) return p;
                r.dirty[i] = 0;
                --r.dirty_count;
            }
        }
        step(c, L, events_end);
    }
    return -1;
}

/* Takes chunk ch into the true parse, which enters it at ch.begin, and
 * moves the tokens taken to output + o (advancing o): the chunk's own where
 * they hold, repairs where they do not.  Returns the true parse's next
 * token start: ch.next when the chunk's parse holds to its end, else where
 * the true parse must go on by itself. */
template <class Slot>
int32_t take_chunk(const uint8_t *input, uint8_t *output, int32_t n, int32_t L, uint32_t mask, Slot *truth,
                   const TeamChunk<Slot> &ch, Repair *rep, int32_t &o)
{
    const Event *const events_end = ch.log.event;
    /* held: the true table and the stream are right up to here, and the
     * chunk's parse holds from here on as far as it has been checked. */
    Cursor held{ch.begin, ch.start, ch.events};
    Cursor c = held;
    bool indexed = false;
    const Note *note = ch.notes;
    int32_t alone_from = -1; /* where a repair left the rest to the true parse */
    for (;;) {
        int32_t q = -1;
        if (rep && rep->dirty_count > 0) {
            q = walk_dirty(input, n, L, mask, truth, ch, *rep, c, note);
            if (q < 0 && c.pos < ch.next) continue;
        } else {
            while (note < ch.log.note && same_decision(input, n, L, *note, truth[note->slot_flags & kNoteSlot]))
                ++note;
            if (note < ch.log.note) q = note->pos;
        }
        if (q < 0) break;
        /* Without the whole log the chunk's tokens cannot be told; the
         * first wrong read comes before any repair. */
        if (ch.log.lost) return ch.begin;
        /* The tokens before the wrong read are true: the true table takes
         * their starts and the stream their bytes. */
        const int32_t from = held.out;
        walk_to(input, n, L, mask, truth, events_end, held, q);
        memmove(output + o, output + from, size_t(held.out - from));
        o += held.out - from;
        if (!rep) return q;
        if (!indexed) {
            for (const Note *e = ch.notes; e < ch.log.note; ++e) rep->first_read[e->slot_flags & kNoteSlot] = e->pos;
            indexed = true;
        }
        int32_t p = 0;
        if (!repair(input, output, n, L, mask, truth, ch, *rep, held, o, p)) {
            alone_from = p;
            break;
        }
        c = held;
        while (note < ch.log.note && note->pos < held.pos) ++note;
    }
    if (indexed)
        for (const Note *e = ch.notes; e < ch.log.note; ++e) rep->first_read[e->slot_flags & kNoteSlot] = INT32_MAX;
    if (rep) repair_clear(*rep);
    if (alone_from >= 0) return alone_from;
    /* The chunk's parse holds from held to its end: the true table takes
     * every slot that it wrote there, the stream its bytes. */
    for (const Note *e = ch.notes; e < ch.log.note; ++e) {
        const uint32_t x = e->slot_flags & kNoteSlot;
        const int32_t pos = int32_t(uint32_t(ch.table[x].pos) & ~kRead);
        if (pos < held.pos) continue;
        truth[x] = ch.table[x];
        truth[x].pos = pos;
    }
    memmove(output + o, output + held.out, size_t(ch.o - held.out));
    o += ch.o - held.out;
    return ch.next;
}

/* The true parse over the chunks once they are parsed (see above). */
template <class Slot>
int32_t stitch(const uint8_t *input, uint8_t *output, int32_t n, int32_t L, uint32_t mask, TeamChunk<Slot> *ch,
               int32_t chunks)
{
    /* p is the true parse's next token start, o its output end (o <= the
     * start of the chunk that p is in, so no chunk's tokens ahead are
     * overwritten), truth its table. */
    Slot *const truth = ch[0].table;
    const int32_t limit = n - LZP_MIN_GAIN;
    const size_t slots = size_t(mask) + 1;
    const uint32_t filter_bits = std::min<uint32_t>(uint32_t(slots), kFilterBits);
    const size_t map_bytes = size_t(kRepairMapSize) * (4 + 4 + 4 + 4 + 1);
    uint8_t *const area = static_cast<uint8_t *>(
        vlx_pool_alloc_unzeroed(4 * slots + filter_bits / 8 + map_bytes + size_t(kRepairRoom) + 2));
    Repair r{};
    Repair *const rep = area ? &r : nullptr;
    if (area) {
        r.first_read = reinterpret_cast<int32_t *>(area);
        r.filter = reinterpret_cast<uint64_t *>(area + 4 * slots);
        r.filter_mask = filter_bits - 1;
        r.key = reinterpret_cast<uint32_t *>(area + 4 * slots + filter_bits / 8);
        r.chunk_wrote = reinterpret_cast<int32_t *>(r.key + kRepairMapSize);
        r.touched = reinterpret_cast<uint32_t *>(r.chunk_wrote + kRepairMapSize);
        r.kept = r.touched + kRepairMapSize;
        r.dirty = reinterpret_cast<uint8_t *>(r.kept + kRepairMapSize);
        r.room = r.dirty + kRepairMapSize;
        std::fill(r.first_read, r.first_read + slots, INT32_MAX);
        std::fill(r.filter, r.filter + filter_bits / 64, uint64_t(0));
        std::fill(r.key, r.key + kRepairMapSize, 0u);
    }
    int32_t p = ch[0].next, o = ch[0].o;
    bool alone = !ch[0].whole;
    for (int32_t k = 1; k < chunks && !alone; ++k) {
        if (p >= ch[k].end) continue; /* a match of the true parse passed the whole chunk */
        if (ch[k].whole && ch[k].begin == p) p = take_chunk(input, output, n, L, mask, truth, ch[k], rep, o);
        if (p < ch[k].end) {
            p = parse<Slot, false>(input, n, L, truth, mask, p, ch[k].end, output, o, ch[k].end - LZP_MIN_GAIN);
            alone = p < ch[k].end;
        }
    }
    /* An output that outgrew its chunk: the rest on one thread. */
    if (alone) p = parse<Slot, false>(input, n, L, truth, mask, p, n, output, o, limit);
    vlx_pool_free(area);
    return p < n || o >= limit ? CODEC_ERR_NO_GAIN : o;
}

template <class Slot>
int32_t encode_team(const uint8_t *input, uint8_t *output, int32_t n, int32_t hash_bits, int32_t L,
                    int32_t chunks, int32_t warmup, int32_t threads)
{
    const int32_t slots = int32_t(1) << hash_bits;
    const uint32_t mask = uint32_t(slots) - 1;
    const int32_t events_room = n / chunks / 64 + 64;
    const size_t table_bytes = sizeof(Slot) * size_t(slots);
    const size_t log_bytes = sizeof(Note) * size_t(slots) + sizeof(Event) * size_t(events_room);
    const size_t area_bytes = table_bytes + log_bytes;

    TeamChunk<Slot> ch[kLzpMaxChunks];
    for (int32_t k = 0; k < chunks; ++k) {
        ch[k].start = int32_t(int64_t(n) * k / chunks);
        ch[k].end = int32_t(int64_t(n) * (k + 1) / chunks);
        ch[k].events_room = events_room;
    }
    std::atomic<bool> short_of_memory{false};
    /* Each chunk's memory comes from the work-area pool of the thread that
     * takes it first (an empty table, the log unzeroed) and goes back there,
     * so the next block finds it in that thread's cache.  Its table then
     * notes the positions that guess the next chunks' tables; every guess
     * holds positions before the chunk's warm-up only. */
    const auto take = [&](int32_t k) {
        ch[k].owner = omp_get_thread_num();
        uint8_t *const area = static_cast<uint8_t *>(vlx_pool_alloc_unzeroed(area_bytes));
        ch[k].table = reinterpret_cast<Slot *>(area);
        if (!area) {
            short_of_memory = true;
            return;
        }
        memset(area, 0, table_bytes);
        ch[k].notes = reinterpret_cast<Note *>(area + table_bytes);
        ch[k].events = reinterpret_cast<Event *>(area + table_bytes + sizeof(Note) * size_t(slots));
        if (k + 1 < chunks) note_positions(input, n, L, ch[k].table, mask, ch[k].start - warmup, ch[k].end - warmup);
    };
    const int32_t parts = std::min<int32_t>(threads, (slots + 4095) / 4096);
    const auto combine = [&](int32_t part) {
        latest_before(ch, chunks, int32_t(int64_t(slots) * part / parts), int32_t(int64_t(slots) * (part + 1) / parts));
    };
    const auto parse_one = [&](int32_t k) { parse_chunk(input, output, n, L, mask, warmup, ch[k]); };
    const auto release = [&](int32_t k) { vlx_pool_free(ch[k].table); };

    int32_t result = CODEC_ERR_MEMORY;
    if (vlx_tasks_on()) {
        vlx_task_for(chunks, take);
        if (!short_of_memory) {
            vlx_task_for(parts, combine);
            vlx_task_for(chunks, parse_one);
            result = stitch(input, output, n, L, mask, ch, chunks);
        }
        for (int32_t k = 0; k < chunks; ++k) release(k);
        return result;
    }
    /* One region for every step: inside a block's worker each region would
     * start its threads afresh. */
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(dynamic, 1)
        for (int32_t k = 0; k < chunks; ++k) take(k);
        if (!short_of_memory) {
#pragma omp for schedule(dynamic, 1)
            for (int32_t part = 0; part < parts; ++part) combine(part);
#pragma omp for schedule(dynamic, 1)
            for (int32_t k = 0; k < chunks; ++k) parse_one(k);
#pragma omp single
            result = stitch(input, output, n, L, mask, ch, chunks);
        }
        const int id = omp_get_thread_num();
        for (int32_t k = 0; k < chunks; ++k)
            if (ch[k].owner == id) release(k);
    }
    return result;
}

} // namespace

extern "C" int32_t vlx_lzp_forward_chunked(const uint8_t *input, uint8_t *output, int32_t n, int32_t hash_bits,
                                int32_t min_length, int32_t chunks, int32_t warmup, int32_t threads)
{
    if (n < LZP_MIN_GAIN || !vlx_lzp_parameters_valid(hash_bits, min_length) || chunks < 1 ||
        chunks > kLzpMaxChunks || warmup < 0 || threads < 1)
        return CODEC_ERR_PARAMETER;
    /* Every chunk but the first must hold its own room for the warm-up and
     * start past the four head bytes. */
    if (chunks == 1 || n / chunks < 2 * LZP_MIN_GAIN)
        return vlx_lzp_forward(input, output, n, hash_bits, min_length);
    return hash_bits <= LZP_TAGGED_MAX_BITS
               ? encode_team<TaggedSlot>(input, output, n, hash_bits, min_length, chunks, warmup, threads)
               : encode_team<PlainSlot>(input, output, n, hash_bits, min_length, chunks, warmup, threads);
}

extern "C" int32_t vlx_lzp_forward_team(const uint8_t *input, uint8_t *output, int32_t n,
                                        int32_t hash_bits, int32_t min_length)
{
    if (n < LZP_MIN_GAIN || !vlx_lzp_parameters_valid(hash_bits, min_length)) return CODEC_ERR_PARAMETER;
    /* Chunks of at least kLzpMinChunk bytes, and tables and notes of at
     * most twice the block (they are gone before the sorter takes its
     * memory). */
    const size_t slot_bytes = (hash_bits <= LZP_TAGGED_MAX_BITS ? sizeof(TaggedSlot) : sizeof(PlainSlot)) + sizeof(Note);
    const int64_t by_size = n / kLzpMinChunk;
    const int64_t by_memory = 2 * int64_t(n) / int64_t(slot_bytes << hash_bits);
    int64_t chunks = std::min<int64_t>({by_size, by_memory, kLzpMaxChunks});
    VlxTeam team{1, 0};
    if (!vlx_tasks_on() && chunks > 1) {
        team = vlx_team_take(int32_t(chunks));
        chunks = std::min<int64_t>(chunks, team.size);
    }
    const int32_t r = chunks > 1 ? vlx_lzp_forward_chunked(input, output, n, hash_bits, min_length, int32_t(chunks),
                                                           kLzpWarmup, team.size)
                                 : vlx_lzp_forward(input, output, n, hash_bits, min_length);
    vlx_team_give(team);
    return r;
}

