/*
 * memory.h - how many blocks fit in the memory the tool may use.
 *
 * The drivers bound the blocks in flight by the memory figure, less what
 * the process needs whatever the blocks (its base and the block teams'
 * per-thread areas), divided by what one block needs, so a large block size
 * on a large input, or a tight cgroup limit, runs fewer workers or ends
 * with "Not enough memory!" instead of being killed by the system.
 */
#ifndef QUILLFEN_MEMORY_H
#define QUILLFEN_MEMORY_H

#include <cstdint>

/* Bytes the tool may use: the environment variable QUILLFEN_MEMORY_LIMIT
 * when set (a number of bytes above 0, optionally followed by K, M or G;
 * anything else ends the process with a message and exit code 1), else the
 * smaller of the system's available memory and, for this process's cgroup
 * (v2 or v1) and each of its ancestors with a limit, that limit less what
 * the cgroup uses (file pages the system can drop not counted).  Taken
 * once, on the first call; later calls return the same figure. */
int64_t memoryFigure();

/* Peak bytes of one compression worker on a block of blockBytes: the block
 * buffer, the sorter's table, LZP's and the coder's areas.  keepsCopy adds
 * the copy kept of a block read from a stream. */
int64_t blockMemory(int64_t blockBytes, bool keepsCopy);

/* Peak bytes of one restoring worker on a block whose larger size (block
 * or data) is blockBytes: the buffer, the inverse transform's table, LZP's
 * output. */
int64_t restoreMemory(int64_t blockBytes);

/* Bytes the process needs whatever its blocks: the program, its heap and
 * stacks, and the per-thread areas of the teams that work on blocks. */
int64_t processMemory();

/* Bytes left for blocks: memoryFigure() less processMemory(), at least 0. */
int64_t memoryRoom();

/* Bytes a compression holds beside its blocks in flight: the block being
 * read in, and its copy when the input cannot be read again. */
int64_t fillMemory(int64_t blockBytes, bool keepsCopy);

/* How many blocks needing `need` bytes each fit in memoryRoom() less
 * `reserved`; 0 when not even one does (INT64_MAX for need <= 0). */
int64_t blocksThatFit(int64_t need, int64_t reserved = 0);

#endif
