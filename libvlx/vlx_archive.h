/*
 * vlx_archive.h - public interface of vlx archives: the container that the
 * quillfen tool writes (an 8-byte header, then entries of a 10-byte
 * descriptor and one block each), as a library.
 *
 *  - A writer takes any number of bytes in pieces of any size and writes the
 *    archive that `quillfen e` writes for the same bytes and switches, byte
 *    for byte, to a file descriptor or a callback.
 *  - A reader restores an archive from a file, a descriptor or a callback in
 *    input order, with the blocks decoded in parallel ahead of the caller;
 *    it holds only the blocks in flight, and entries that stand out of order
 *    up to a bound.
 *  - An archive handle on a seekable archive lists its entries without
 *    decoding anything and reads any range of the restored data, decoding
 *    only the blocks that cover it, with a small cache for nearby reads.
 *
 * Every function returns a non-negative value or one of the negative result
 * codes below (those of vlx.h included); vlx_result_message gives the text
 * that the tool prints for it.  Nothing here prints, throws or ends the
 * process, and there is no global state: each handle has its own threads,
 * set when it is opened.  A handle is used by one thread at a time.
 */
#ifndef VLX_ARCHIVE_H
#define VLX_ARCHIVE_H

#include "libvlx/vlx.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the archive layer.  The codec's CODEC_ERR_PARAMETER (a
 * call's arguments), CODEC_ERR_MEMORY, CODEC_ERR_TRUNCATED (the archive
 * ends early) and CODEC_ERR_CORRUPT (damaged data, or entries that do not
 * cover the data exactly once) keep their meaning here. */
#define VLX_ERR_NOT_VLX       -10 /* fewer than 8 header bytes */
#define VLX_ERR_SIGNATURE     -11 /* the first 4 bytes are not "vlx#" */
#define VLX_ERR_INVALID_ENTRY -12 /* a descriptor or a block header fails its checks */
#define VLX_ERR_READ          -13 /* reading the archive or the input failed */
#define VLX_ERR_WRITE         -14 /* writing the output failed */
#define VLX_ERR_OUT_OF_ORDER  -15 /* entries too far out of order for the held-bytes bound */
#define VLX_ERR_INTERNAL      -16 /* a codec call failed in a way no input causes */
#define VLX_ERR_NOT_SEEKABLE  -17 /* random access on an archive that cannot seek */
#define VLX_ERR_TOO_LARGE     -18 /* reader: an entry decodes to more than decoded_limit */
#define VLX_ERR_BLOCK_COUNT   -19 /* the header's block count is negative */
#define VLX_ERR_OPEN          -20 /* a named file cannot be opened */

/* The tool's message for a result code, as a printf format: "%s", where it
 * appears, stands for the file's name, and the leading newline of most
 * messages ends the progress line before it.  NULL for CODEC_OK and unknown
 * codes. */
VLX_API const char *vlx_result_message(int32_t code);
/* The tool's exit code for a result code (1 or 2; 0 for CODEC_OK). */
VLX_API int32_t vlx_result_exit_code(int32_t code);

/* The tool's switches.  vlx_settings_init fills in its defaults. */
typedef struct vlx_settings {
    int32_t block_size;      /* bytes a block takes, 1 byte to 1024 MiB (-b gives whole MiB; default 12 MiB) */
    int32_t sorter;          /* SORTER_ST3 .. SORTER_BWT (-m0 .. -m3; default SORTER_BWT) */
    int32_t contexts;        /* CONTEXTS_FOLLOWING, _PRECEDING or _AUTODETECT (-cf -cp -ca) */
    int32_t lzp_hash_bits;   /* -H, VLX_LZP_HASH_BITS_LOW .. _HIGH (default 16) */
    int32_t lzp_min_length;  /* -M, VLX_LZP_MIN_LENGTH_LOW .. _HIGH (default 128) */
    int32_t lzp;             /* -l: LZP on (default 1) */
    int32_t reordering;      /* -r (default 0) */
    int32_t segmentation;    /* -s (default 0) */
    int32_t fast_mode;       /* -f (default 0) */
    int32_t parallel_blocks; /* 0 is -t: one block at a time (default 1) */
    int32_t multicore;       /* 0 is -T: no threads inside a block either (default 1) */
    int32_t threads;         /* threads of the handle; 0: omp_get_max_threads() at opening */
    int64_t held_limit;      /* reader: decoded bytes held for entries out of order (default 1 GiB) */
    int64_t decoded_limit;   /* reader: blocks decoding, waiting and held take at most this many
                                bytes together, a block that decodes counted five times its size
                                for the codec's work areas; one block alone always fits unless it
                                is larger than the bound; 0: no bound but the workers */
    /* Reader: called twice for each entry, one call at a time, on the
     * reader's threads, with the archive bytes before the entry and the
     * reader's worker (0 .. workers - 1) that reads it: as the entry starts
     * (its first byte read; offset and sizes 0), and once its descriptor
     * and block header have passed their checks, with its offset and its
     * block and data sizes, before its payload is read.  A negative return (a result code) is the
     * reader's failure at this entry.  NULL (the default): none. */
    int32_t (*on_entry)(void *opaque, int64_t archive_bytes, int64_t offset, int32_t block_size, int32_t data_size,
                        int32_t worker);
    void *on_entry_opaque;
    /* Reader: the blocks come out as they are decoded rather than in offset
     * order (vlx_reader_next_block tells where each one goes), so nothing is
     * held for entries out of order and held_limit does not count; for a
     * caller that writes at offsets (vlx_reader_read and vlx_reader_next
     * then give the bytes in that order too).  0 (the default): in order. */
    int32_t any_order;
} vlx_settings;

VLX_API void vlx_settings_init(vlx_settings *settings);

/* Reads n bytes at offset; returns how many (fewer only at the end), or
 * negative when it failed. */
typedef int64_t (*vlx_pread_fn)(void *opaque, void *bytes, size_t n, int64_t offset);

/* ---- Writer ---------------------------------------------------------- */

typedef struct vlx_writer vlx_writer;

/* Writes all n bytes; returns 0, or non-zero when it failed. */
typedef int (*vlx_write_fn)(void *opaque, const void *bytes, size_t n);
/* Overwrites the first n bytes written so far (the archive header); returns
 * 0, or non-zero when it cannot. */
typedef int (*vlx_rewrite_fn)(void *opaque, const void *bytes, size_t n);

/* Opens a writer whose archive goes to write().  The header's block count
 * is known only at the end: with rewrite (may be NULL) it is put in then;
 * without, the writer holds the archive back in an anonymous temporary file
 * and hands all of it to write() at vlx_writer_finish, unless input_size
 * said how many bytes come and segmentation is off.  input_size is -1 when
 * not known; the archive is the same either way.  The callbacks run on the
 * writer's threads, one call at a time, in archive order. */
VLX_API int32_t vlx_writer_open(vlx_writer **writer, const vlx_settings *settings, int64_t input_size,
                                vlx_write_fn write, vlx_rewrite_fn rewrite, void *opaque);
/* A writer to a file descriptor (left open), from its current position; a
 * descriptor that can seek gets the block count written in at the end. */
VLX_API int32_t vlx_writer_open_fd(vlx_writer **writer, const vlx_settings *settings, int64_t input_size,
                                   int fd);
/* Takes n more input bytes; blocks are compressed on the writer's threads
 * as they fill, at most one per thread in flight.  CODEC_OK or the first
 * failure met so far (after which the writer takes nothing more). */
VLX_API int32_t vlx_writer_push(vlx_writer *writer, const void *bytes, size_t n);
/* Pushing without a copy: vlx_writer_space gives the room left in the block
 * being filled (at least 1 byte), vlx_writer_commit takes the first n bytes
 * written there as pushed.  Any other call in between invalidates the room.
 * CODEC_OK or the first failure met so far. */
VLX_API int32_t vlx_writer_space(vlx_writer *writer, void **bytes, size_t *n);
VLX_API int32_t vlx_writer_commit(vlx_writer *writer, size_t n);
/* Compresses what is left, writes every entry and the final header. */
VLX_API int32_t vlx_writer_finish(vlx_writer *writer);
/* Hooks of a writer, set after vlx_writer_open and before the first push
 * (CODEC_ERR_PARAMETER after it).
 *
 * progress(opaque, offset, worker) is called as a worker (0 .. workers - 1)
 * takes a block to compress, with the input offset of its first byte; on
 * the worker's thread, one call at a time, and while it runs no other
 * hook or callback of the writer does. */
typedef void (*vlx_progress_fn)(void *opaque, int64_t offset, int32_t worker);
VLX_API int32_t vlx_writer_set_progress(vlx_writer *writer, vlx_progress_fn progress, void *opaque);
/* reread(opaque, bytes, n, offset) delivers again the n input bytes pushed
 * at offset (counted from the first byte pushed): a block that does not
 * get smaller is stored as it was read, and with this hook the writer
 * keeps no copy of each block for that, so it needs one block of memory
 * less per thread.  It may be called on several of the writer's threads at
 * once, and while the caller pushes; fewer than n bytes is
 * VLX_ERR_INTERNAL. */
VLX_API int32_t vlx_writer_set_reread(vlx_writer *writer, vlx_pread_fn reread, void *opaque);
/* At most `blocks` blocks compressed at once (0: as many as the threads use
 * well), for a caller that bounds memory: the writer then holds blocks + 1
 * block buffers (the one being filled too), and with no reread hook as many
 * copies. */
VLX_API int32_t vlx_writer_set_max_blocks(vlx_writer *writer, int32_t blocks);
/* The blocks compressed at once, known from the first push on (0 before). */
VLX_API int32_t vlx_writer_workers(const vlx_writer *writer);
/* Input bytes taken and archive bytes written so far (either may be NULL). */
VLX_API void vlx_writer_counts(const vlx_writer *writer, int64_t *input_bytes, int64_t *archive_bytes);
/* Ends the writer's threads and frees it; an unfinished archive stays cut. */
VLX_API void vlx_writer_free(vlx_writer *writer);

/* ---- Reader: the whole archive in order ------------------------------ */

typedef struct vlx_reader vlx_reader;

/* Reads up to n bytes; returns how many (0 at the end), or negative when it
 * failed. */
typedef int64_t (*vlx_read_fn)(void *opaque, void *bytes, size_t n);

/* Opens a reader on an archive that read() delivers from its first byte,
 * and reads its header.  Only threads, parallel_blocks, multicore,
 * held_limit, decoded_limit, on_entry and any_order of the settings count; NULL takes
 * the defaults. */
VLX_API int32_t vlx_reader_open(vlx_reader **reader, const vlx_settings *settings, vlx_read_fn read, void *opaque);
VLX_API int32_t vlx_reader_open_fd(vlx_reader **reader, const vlx_settings *settings, int fd);
VLX_API int32_t vlx_reader_open_file(vlx_reader **reader, const vlx_settings *settings, const char *path);
/* Copies up to n restored bytes, in order, into bytes; returns how many, 0
 * once all are delivered and the entries were proven to cover the data
 * exactly once, or the first failure in archive order. */
VLX_API int64_t vlx_reader_read(vlx_reader *reader, void *bytes, size_t n);
/* The next restored bytes in order without a copy: points *bytes at them
 * (inside the reader, valid until the next call on the reader) and returns
 * how many, up to n (all of the current block with n 0); 0 and the failure
 * as for vlx_reader_read. */
VLX_API int64_t vlx_reader_next(vlx_reader *reader, const void **bytes, size_t n);
/* The rest of the current block, or the next block, whole, without a copy:
 * *bytes as for vlx_reader_next, *offset where the bytes stand in the
 * restored data; in offset order unless the settings' any_order is set.  0
 * and the failure as for vlx_reader_read: with any_order, 0 comes once the
 * blocks handed over were proven to cover the data exactly once. */
VLX_API int64_t vlx_reader_next_block(vlx_reader *reader, const void **bytes, int64_t *offset);
/* Archive bytes read so far. */
VLX_API int64_t vlx_reader_archive_bytes(const vlx_reader *reader);
VLX_API void vlx_reader_free(vlx_reader *reader);

/* ---- Archive handle: entries and random access ---------------------- */

typedef struct vlx_archive vlx_archive;


/* One entry as its descriptor and its block header say, without decoding. */
typedef struct vlx_entry_info {
    int64_t offset;          /* of its first restored byte */
    int64_t position;        /* of its descriptor in the archive */
    int32_t data_size;       /* restored bytes */
    int32_t block_size;      /* the block, its 24-byte header included */
    int32_t sorter;          /* SORTER_ST3 .. SORTER_BWT, SORTER_NONE when stored */
    int32_t lzp_hash_bits;   /* both 0 when LZP was off */
    int32_t lzp_min_length;
    int32_t coder_mode;      /* 0 stored, 1 normal, 2 fast */
    int32_t record_size;     /* 1, or the reordering's record size */
    int32_t direction;       /* CONTEXTS_FOLLOWING or CONTEXTS_PRECEDING */
    int32_t sub_blocks;      /* coder sub-blocks, 0 when stored */
} vlx_entry_info;

/* Opens a seekable archive of size bytes that pread() reads: reads the
 * header and every entry's descriptor and block header (skipping the
 * payloads) and checks that the entries cover the data exactly once. */
VLX_API int32_t vlx_archive_open(vlx_archive **archive, const vlx_settings *settings, vlx_pread_fn pread,
                                 void *opaque, int64_t size);
VLX_API int32_t vlx_archive_open_fd(vlx_archive **archive, const vlx_settings *settings, int fd);
VLX_API int32_t vlx_archive_open_file(vlx_archive **archive, const vlx_settings *settings, const char *path);
/* Restored bytes of the whole archive. */
VLX_API int64_t vlx_archive_data_size(const vlx_archive *archive);
/* Entries, and entry i in archive order (0 <= i < count). */
VLX_API int32_t vlx_archive_entry_count(const vlx_archive *archive);
VLX_API int32_t vlx_archive_entry(const vlx_archive *archive, int32_t i, vlx_entry_info *info);
/* Copies the n restored bytes at offset into bytes (fewer past the end);
 * returns how many.  Only the blocks that cover the range are decoded; the
 * last few decoded stay cached for the reads that follow. */
VLX_API int64_t vlx_archive_pread(vlx_archive *archive, void *bytes, size_t n, int64_t offset);
VLX_API void vlx_archive_free(vlx_archive *archive);

#ifdef __cplusplus
}
#endif

#endif /* VLX_ARCHIVE_H */
