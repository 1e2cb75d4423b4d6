/*
 * memory.h - how many blocks fit in the machine's memory at once.
 *
 * The drivers bound the blocks in flight by the memory figure divided by
 * what one block needs, so a large block size on a large input runs fewer
 * workers instead of being killed by the system for want of memory.
 */
#ifndef QUILLFEN_MEMORY_H
#define QUILLFEN_MEMORY_H

#include <cstdint>

/* Bytes the tool may use: the environment variable QUILLFEN_MEMORY_LIMIT
 * when set (a number of bytes, optionally followed by K, M or G), else the
 * smaller of physical memory and the cgroup (v2 or v1) limit of this
 * process.  Taken once; later calls return the same figure. */
int64_t memoryFigure();

/* Peak bytes of one worker on a block of blockBytes (the larger of its
 * compressed and data sizes): the block buffer, the sorter's 32-bit table,
 * the coder's areas.  keepsCopy adds the copy kept of a block read from a
 * stream. */
int64_t blockMemory(int64_t blockBytes, bool keepsCopy);

/* How many blocks needing `need` bytes each fit in memoryFigure(); 0 when
 * not even one does. */
int64_t blocksThatFit(int64_t need);

#endif
