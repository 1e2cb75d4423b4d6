/*
 * coder.h - the sub-block coders and the container's building blocks.
 *
 * A sub-block stream is a mode byte (MODE_NORMAL or MODE_FAST) and the range
 * coder's output, which carries the sub-block's length; vlx_qlfc_compress and
 * vlx_qlfc_decompress (qlfc.h) put one or more of them in a coder stream.
 */
#ifndef VLX_QLFC_CODER_H
#define VLX_QLFC_CODER_H

#include <stdint.h>

#include <atomic>

#include "qlfc/models.h"

/* Room an encoder needs beyond its input length: the last run it starts may
 * pass the give-up bound, and bytes held back for a carry come out late.
 * The container's slack (QLFC_OUTPUT_SLACK, qlfc.h) covers it with the count
 * byte, the first record and the mode byte in front of sub-block 0. */
#define QLFC_OUTPUT_MARGIN 1024

/* Codes n >= 1 bytes into output (room for n + QLFC_OUTPUT_MARGIN - 1 bytes,
 * what a sub-block's room leaves behind its mode byte) with a
 * fresh model; ranks is a work area of n bytes.  Returns the bytes written or
 * CODEC_ERR_NO_GAIN (libvlx/internal.h) once the output reaches n - 16
 * bytes before some run. */
int32_t vlx_qlfc_encode_normal(const uint8_t *input, uint8_t *output, uint8_t *ranks, int32_t n,
                               QlfcModel *model);
int32_t vlx_qlfc_encode_fast(const uint8_t *input, uint8_t *output, uint8_t *ranks, int32_t n,
                             QlfcModel *model);

/* A sub-block encoded by two threads at once.  The thread in
 * vlx_qlfc_encode_block models the first decisions of each rank and runs the
 * range coder; the one in vlx_qlfc_help models the rest of the rank and the
 * run length a little ahead of it and hands over each of those decisions as
 * its probability and bit, through a ring of records in the cache.  The
 * decision kinds of the two halves use disjoint parts of the model, and
 * every decision reaches the range coder in the order one thread would code
 * it, so the stream is the same byte for byte.  Each of the two waits for
 * the other: they must run at the same time, as threads of one region.
 * Zero-initialised by the caller; the coding thread fills the rest. */
struct QlfcPair {
    const uint8_t *input;
    const uint8_t *ranks;  /* the rank of every run, the first run's first */
    QlfcModel *model;
    uint16_t *ring;
    int32_t n;
    int32_t mode;
    int32_t symbol_bound;
    alignas(64) std::atomic<uint32_t> written;  /* records handed over */
    alignas(64) std::atomic<uint32_t> taken;    /* records coded, so their room is free */
    alignas(64) std::atomic<int32_t> state;     /* kPairWaiting, kPairReady or kPairStop */
    alignas(64) std::atomic<bool> done;         /* the helper has let go of everything */
};

enum { kPairWaiting = 0, kPairReady = 1, kPairStop = 2 };

/* One sub-block stream, mode byte first: the mode follows FEATURE_FASTMODE.
 * Output room: n + QLFC_OUTPUT_MARGIN bytes.  Returns the stream length or a
 * negative code (no mode byte counts as written then).  With a pair, another
 * thread must be in vlx_qlfc_help on it meanwhile. */
int32_t vlx_qlfc_encode_block(const uint8_t *input, uint8_t *output, int32_t n, int32_t features,
                              QlfcPair *pair = nullptr);

/* The helper's side of a pair; returns once the coding thread no longer
 * needs it, whether the sub-block was coded or given up. */
void vlx_qlfc_help(QlfcPair *pair);

/* Decodes one sub-block stream of input_size bytes (mode byte first; 0 is the
 * normal mode, any other value the fast mode) into at most capacity bytes;
 * returns the decoded length or CODEC_ERR_CORRUPT (CODEC_ERR_MEMORY without
 * room for the model).  The decoder keeps a model of its own layout
 * (decoder.cpp). */
int32_t vlx_qlfc_decode_block(const uint8_t *input, int32_t input_size, uint8_t *output, int32_t capacity);

/* Coder input per sub-block when FEATURE_MULTITHREADING allows a split: a
 * 12 MiB block of text becomes about 8 sub-blocks, which costs about 0.2 % of
 * the archive against one and lets a block decode on 8 threads. */
#define QLFC_SUB_BLOCK_BYTES 1572864

/* Number of sub-blocks vlx_qlfc_compress cuts n bytes into: 1 below 65536
 * bytes or without FEATURE_MULTITHREADING, else one per QLFC_SUB_BLOCK_BYTES
 * (rounded up), at most 255.  It depends on nothing else. */
int vlx_qlfc_sub_block_count(int32_t n, int32_t features);

/* Splits n bytes into T sub-blocks by sampled symbol changes (equal lengths
 * for a run-poor input); fills starts[0 .. T-1] and lengths[0 .. T-1]. */
void vlx_qlfc_split(const uint8_t *input, int32_t n, int T, int32_t *starts, int32_t *lengths);

#endif
