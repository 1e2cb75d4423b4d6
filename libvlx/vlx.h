/*
 * vlx.h - public interface of the vlx block codec.
 *
 * A block is a 24-byte header (two CRC-32 checksums, sizes, mode word) and a
 * payload.  Compression runs LZP, one block sorter and the entropy coder;
 * decompression checks both checksums first and then undoes the stages.
 * Every operation returns a non-negative value (a size, an index, a count or
 * CODEC_OK) or one of the negative result codes below; nothing here prints
 * or throws.  Between calls the codec keeps nothing but a few released work
 * areas per thread (at most 8 MiB), which it reuses for the next blocks on
 * that thread and releases when the thread ends, and, once a block has run
 * on a team of 8 threads or more, one span of at most 128 MiB that the next
 * such block cuts its work areas from (kept for the process).
 *
 * The header is plain C so that any C or C++ program can link the library,
 * static (libvlx.a) or shared (libvlx.so).  VLX_API marks every function of
 * the interface: the shared library is compiled with hidden visibility and
 * VLX_BUILD_SHARED, so these are the only names it exports.
 */
#ifndef VLX_H
#define VLX_H

#include <stddef.h>
#include <stdint.h>

#if defined(VLX_BUILD_SHARED) && defined(__GNUC__)
#define VLX_API __attribute__((visibility("default")))
#else
#define VLX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define CODEC_OK                   0
#define CODEC_ERR_PARAMETER       -1
#define CODEC_ERR_MEMORY          -2
#define CODEC_ERR_INCOMPRESSIBLE  -3
#define CODEC_ERR_TRUNCATED       -4
#define CODEC_ERR_CORRUPT         -5

/* Feature flags; other bits are ignored. */
#define FEATURE_FASTMODE        1
#define FEATURE_MULTITHREADING  2

/* Sorter codes: the lowest byte of the mode word. */
#define SORTER_NONE  0
#define SORTER_ST3   1
#define SORTER_ST4   2
#define SORTER_ST5   3
#define SORTER_BWT   4

/* Context directions recorded in an archive's block descriptor. */
#define CONTEXTS_FOLLOWING   1
#define CONTEXTS_PRECEDING   2
#define CONTEXTS_AUTODETECT  3

#define BLOCK_HEADER_SIZE 24

/* LZP parameters, when LZP is on: the minimum match length fills one byte
 * of the mode word and is at least the four bytes a match test compares
 * first; the hash table has 2^bits 32-bit slots, 4 KiB to 1 GiB.  Both are 0
 * when LZP is off. */
#define VLX_LZP_MIN_LENGTH_LOW   4
#define VLX_LZP_MIN_LENGTH_HIGH  255
#define VLX_LZP_HASH_BITS_LOW    10
#define VLX_LZP_HASH_BITS_HIGH   28

/* Every checksum starts from VLX_CRC32_INIT and is complemented once at the end. */
#define VLX_CRC32_INIT 0xFFFFFFFFu

/* Fields of the 24-byte block header, in the order and at the offsets they
 * have in a block.  The bytes are little-endian at any alignment: read and
 * write them field by field, never by copying this record. */
typedef struct BlockHeader {
    int32_t  block_size;     /* whole block, header included, >= 24 */
    int32_t  data_size;      /* bytes the block decodes to */
    uint32_t mode;           /* sorter | lzp_min_length << 8 | lzp_hash_bits << 16 */
    int32_t  primary_index;  /* forward sorter's result, 0 in a stored block */
    uint32_t payload_crc;    /* CRC-32 of bytes 24 .. block_size - 1 */
    uint32_t header_crc;     /* CRC-32 of bytes 0 .. 19, so it covers payload_crc */
} BlockHeader;

/* Running CRC-32 (reflected 0xEDB88320) step over len bytes. */
VLX_API uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, size_t len);

/* Zero-filled, page-granular work areas; NULL when the request cannot be met. */
VLX_API void *page_alloc(size_t size);
VLX_API void  page_free(void *region);

/* Validates the 24 header bytes only (not payload_crc, not available >= block_size). */
VLX_API int32_t vlx_block_info(const uint8_t *block, int32_t available,
                               int32_t *block_size, int32_t *data_size);

/* Compresses n bytes into output (room for n + 24 bytes).  When output equals
 * input the in-place variant runs; it cannot store and returns
 * CODEC_ERR_INCOMPRESSIBLE instead, leaving the buffer overwritten. */
VLX_API int32_t vlx_compress(const uint8_t *input, uint8_t *output, int32_t n,
                             int32_t lzp_hash_bits, int32_t lzp_min_length,
                             int32_t sorter, int32_t features);
VLX_API int32_t vlx_compress_inplace(uint8_t *buffer, int32_t n,
                                     int32_t lzp_hash_bits, int32_t lzp_min_length,
                                     int32_t sorter, int32_t features);

/* Writes a stored block of n bytes (mode word 0) into output, which needs
 * n + 24 bytes; input may equal output, and the bytes then move up behind
 * the header.  Returns n + 24, or CODEC_ERR_PARAMETER for a negative n. */
VLX_API int32_t vlx_store_block(const uint8_t *input, uint8_t *output, int32_t n);

/* Restores a block into output (capacity >= data_size).  When output equals
 * block the in-place variant runs; its buffer needs max(block_size, data_size). */
VLX_API int32_t vlx_decompress(const uint8_t *block, int32_t available,
                               uint8_t *output, int32_t capacity, int32_t features);
VLX_API int32_t vlx_decompress_inplace(uint8_t *buffer, int32_t available,
                                       int32_t capacity, int32_t features);

/* Threads of one caller.  The threads lent (vlx_lend_threads), the tasks
 * handed out (vlx_use_tasks, vlx_serve_tasks) and the large work areas kept
 * for the next blocks (vlx_release_work_areas) belong to a share of
 * threads.  Every archive handle (vlx_archive.h) has a share of its own,
 * which each thread that works for it binds while it works, so handles in
 * one process never lend each other threads, serve each other's tasks or
 * take each other's kept areas, and none runs on more threads than its
 * settings allow.  Called on any other thread, the functions below work on
 * one default share that all such threads have in common: a caller that
 * lends threads on one thread and runs blocks on others, or whose threads
 * serve each other's tasks, uses them as before. */

/* Threads that the codec's parallel regions may use on top of the team size
 * the calling thread has set (omp_set_num_threads), while no other region
 * uses them: a caller that runs several blocks at once lends the threads it
 * has no block for (count > 0), and takes back (count < 0) at most -count of
 * those that no region holds at the moment.  Returns how many it lent or
 * took back.  Nothing is lent at first; results never depend on it. */
VLX_API int32_t vlx_lend_threads(int32_t count);

/* on != 0: in the calling thread's later calls, the decoder's parallel work
 * (the coder's sub-blocks, the inverse BWT's table and walks) is handed out
 * as tasks to the threads that serve them (vlx_serve_tasks), rather than run
 * in regions of its own sized as above.  A caller that runs blocks on a few
 * workers lets all its other threads serve, and so take any block's work;
 * what nobody takes, the calling thread runs itself before the call
 * returns.  Other stages still open
 * regions of the size the caller set: a worker that sets it to 1 keeps its
 * team from growing.  Results never depend on it.  Off at first. */
VLX_API void vlx_use_tasks(int32_t on);

/* For workers that use tasks: *running is the number of them still at work,
 * set before they start.  Each thread without a block (and each worker once
 * it is done) calls vlx_serve_tasks, which runs the tasks of any worker of
 * its share as they come, sleeps while none waits, and returns once
 * *running is 0; each worker, when it has no more blocks, calls
 * vlx_task_worker_done, which counts it off.  The counter is only read and
 * changed inside these two calls, on threads of one share. */
VLX_API void vlx_serve_tasks(int32_t *running);
VLX_API void vlx_task_worker_done(int32_t *running);

/* Gives back to the system the work areas that the calling thread and the
 * threads of the regions it has opened keep for its next calls (each thread
 * up to 8 areas and 8 MiB).  For a caller that runs blocks at once on several
 * threads of its own, outside any parallel region, whose memory must count
 * only while a block is in flight; inside a region it releases the calling
 * thread's areas alone.  Threads that have asked for tasks (vlx_use_tasks)
 * also share a stash of the areas too large for those limits, at most one
 * for each of them and four in all, for their next blocks; it is emptied by
 * this call on any other thread of the same share, and once the last of them
 * turns tasks off. */
VLX_API void vlx_release_work_areas(void);

/* Filters the archive driver applies around the codec. */
#define VLX_SEGMENT_TABLE_BYTES 526336 /* 256 rows of 514 32-bit counters */
/* A chunk shorter than this is one segment: the detector returns it whole,
 * and the driver does not even call it.  Too few bytes for the split search's
 * order-1 statistics to tell two parts apart. */
#define VLX_SEGMENT_MIN_SIZE 24576
VLX_API int32_t vlx_find_segments(int32_t *table0, int32_t *table1, const uint8_t *data,
                                  int32_t n, int32_t *segments, int32_t max_segments,
                                  int32_t features);
VLX_API int32_t vlx_guess_record_size(const uint8_t *data, int32_t n);
VLX_API int32_t vlx_reorder_forward(uint8_t *data, int32_t n, int32_t record_size, int32_t features);
VLX_API int32_t vlx_reorder_reverse(uint8_t *data, int32_t n, int32_t record_size, int32_t features);
VLX_API int32_t vlx_guess_context_direction(const uint8_t *data, int32_t n);
VLX_API int32_t vlx_reverse_block(uint8_t *data, int32_t n, int32_t features);

#ifdef __cplusplus
}
#endif

#endif /* VLX_H */
