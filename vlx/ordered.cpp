/*
 * ordered.cpp - in-order writing of blocks (see ordered.h).
 *
 * One mutex covers the state and the writes themselves, so the file sees one
 * block after the other; a worker whose block is not due sleeps on the
 * condition variable and is woken whenever the offset due next moves.
 */
#include "vlx/ordered.h"

#include <cstdlib>

namespace {

bool writeBlock(FILE *file, const OrderedBlock &block)
{
    if (block.prefixSize > 0 && fwrite(block.prefix, 1, size_t(block.prefixSize), file) != size_t(block.prefixSize))
        return false;
    return block.size == 0 || fwrite(block.data, 1, size_t(block.size), file) == size_t(block.size);
}

void forget(OrderedOutput *out, int64_t offset)
{
    const auto at = out->inFlight.find(offset);
    if (at != out->inFlight.end()) out->inFlight.erase(at);
}

} // namespace

void orderedStart(OrderedOutput *out, FILE *file, int64_t heldLimit)
{
    out->file = file;
    out->next = 0;
    out->held = 0;
    out->heldLimit = heldLimit;
    out->inFlight.clear();
    out->waiting.clear();
}

void orderedAnnounce(OrderedOutput *out, int64_t offset)
{
    const std::lock_guard<std::mutex> guard(out->lock);
    out->inFlight.insert(offset);
}

OrderedStatus orderedDeliver(OrderedOutput *out, const OrderedBlock &block)
{
    std::unique_lock<std::mutex> guard(out->lock);
    for (;;) {
        if (block.offset < out->next) {
            forget(out, block.offset);
            return ORDERED_OVERLAP;
        }
        if (block.offset == out->next) break;
        if (out->inFlight.count(out->next) == 0) {
            /* The block due next is not even read: wait for it elsewhere. */
            forget(out, block.offset);
            if (out->held + block.size > out->heldLimit) return ORDERED_TOO_FAR;
            if (!out->waiting.emplace(block.offset, block).second) return ORDERED_OVERLAP;
            out->held += block.size;
            return ORDERED_HELD;
        }
        out->turn.wait(guard);
    }

    forget(out, block.offset);
    bool ok = writeBlock(out->file, block);
    out->next += block.length;
    for (auto first = out->waiting.begin(); ok && first != out->waiting.end() && first->first == out->next;
         first = out->waiting.begin()) {
        ok = writeBlock(out->file, first->second);
        out->next += first->second.length;
        out->held -= first->second.size;
        free(first->second.data);
        out->waiting.erase(first);
    }
    guard.unlock();
    out->turn.notify_all();
    return ok ? ORDERED_WRITTEN : ORDERED_WRITE_ERROR;
}

int orderedFinish(OrderedOutput *out)
{
    const std::lock_guard<std::mutex> guard(out->lock);
    const int left = int(out->waiting.size());
    for (auto &entry : out->waiting) free(entry.second.data);
    out->waiting.clear();
    out->held = 0;
    return left;
}
