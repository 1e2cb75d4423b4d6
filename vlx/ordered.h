/*
 * ordered.h - writing blocks strictly in the order of their offsets, from
 * workers that finish them in any order.
 *
 * The compression driver uses it to put the entries of an archive in input
 * order whatever the timing, and the restore uses it when the output cannot
 * seek (a pipe).  Each block is announced when it is read (its offset joins
 * the blocks in flight) and delivered when it is done.  A block whose turn
 * has come is written at once, followed by any held blocks that then follow
 * on.  A block that must wait either waits, when the block due next is in
 * flight (some worker will deliver it, so waiting cannot deadlock and costs
 * no memory), or is handed over and held, when the block due next has not
 * been read yet (an archive whose entries stand out of order).  Held bytes
 * are bounded by a cap; beyond it the delivery fails, so memory never grows
 * past the blocks in flight plus the cap.
 */
#ifndef QUILLFEN_ORDERED_H
#define QUILLFEN_ORDERED_H

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

/* A block ready to write: prefix bytes (at most 16, copied), then size bytes
 * at data; it covers [offset, offset + length) of the uncompressed file. */
struct OrderedBlock {
    int64_t offset = 0, length = 0;
    uint8_t prefix[16] = {};
    int prefixSize = 0;
    uint8_t *data = nullptr;
    int64_t size = 0;
};

struct OrderedOutput {
    FILE *file = nullptr;
    int64_t next = 0;         /* offset due next: the bytes covered so far */
    int64_t held = 0;         /* bytes of the blocks held */
    int64_t heldLimit = 0;    /* at most this many held bytes */
    std::multiset<int64_t> inFlight;
    std::map<int64_t, OrderedBlock> waiting; /* held blocks by offset; own their data */
    std::mutex lock;
    std::condition_variable turn;
};

enum OrderedStatus {
    ORDERED_WRITTEN,     /* the block and any that followed it are written */
    ORDERED_HELD,        /* the output now owns the block's data (C heap) */
    ORDERED_TOO_FAR,     /* holding it would pass the cap */
    ORDERED_OVERLAP,     /* the block starts before the offset due next */
    ORDERED_WRITE_ERROR, /* a write failed */
};

/* Writes to file from offset 0, holding at most heldLimit bytes. */
void orderedStart(OrderedOutput *out, FILE *file, int64_t heldLimit);

/* A block at offset has been read and will be delivered. */
void orderedAnnounce(OrderedOutput *out, int64_t offset);

/* Delivers an announced block (see above); block.data must come from malloc
 * so that it can be held.  On ORDERED_HELD the caller no longer owns it. */
OrderedStatus orderedDeliver(OrderedOutput *out, const OrderedBlock &block);

/* After the last delivery: frees what is still held (blocks that never came
 * due, which only a damaged archive leaves) and returns how many there were. */
int orderedFinish(OrderedOutput *out);

#endif
