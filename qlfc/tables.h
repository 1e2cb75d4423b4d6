/*
 * tables.h - the coder's constant tables, shared read-only by all threads.
 * The entries are part of the stream format; both files that define them are
 * generated (tables.cpp by scripts/gen_qlfc_tables.py, context_maps.cpp by
 * scripts/gen_qlfc_maps.py).
 */
#ifndef VLX_QLFC_TABLES_H
#define VLX_QLFC_TABLES_H

#include <stdint.h>

/* 256 ln(p / (4096 - p)) for p = 0 .. 4096, within +-2047. */
extern const int16_t stretchTable[4097];
/* 4096 / (1 + e^(-x / 256)) at index x + 2048, x = -2048 .. 2048, within 1 .. 4095. */
extern const int16_t squashTable[4097];
/* floor(log2 i) for i = 1 .. 255; -1 at 0. */
extern const int8_t log2Table[256];

/* [runHistory * 2048 + rankHistory * 8 + rankState] -> rank context. */
extern const uint8_t rankContextMap[32768];
/* [zeroHistory * 1024 + runHistory * 64 + min(R - 1, 7) * 8 + min(runState, 7)] -> run context. */
extern const uint8_t runContextMap[8192];

/* floor(log2 x) for x >= 1 through log2Table. */
static inline int vlx_qlfc_log2(uint32_t x)
{
    if (x >= 16777216u) return 24 + log2Table[x >> 24];
    if (x >= 65536u) return 16 + log2Table[x >> 16];
    if (x >= 256u) return 8 + log2Table[x >> 8];
    return log2Table[x];
}

#endif
