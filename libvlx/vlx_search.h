/*
 * vlx_search.h - public interface of the search mode (`quillfen _`) as a
 * library: every archive of a list restored in order and searched for
 * every pattern of a list, with the tool's counts and log.
 *
 * A pattern holding one of the wildcard bytes "*@$#%" is matched against
 * every line (cut at LF; lines longer than 960 bytes are never tested) with
 * the tool's wildcards, ASCII letters folded, and counts the lines that
 * match; the matched lines are the log.  Any other pattern counts its
 * occurrences in the whole data, overlapping ones included, byte for byte.
 * The data streams through the archive reader: occurrences and lines that
 * cross the end of a block are found as in the whole data, and no more
 * than a bound of decoded data is held at once, whatever the archive's size.
 */
#ifndef VLX_SEARCH_H
#define VLX_SEARCH_H

#include "libvlx/vlx_archive.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the pattern holds a wildcard byte, else 0. */
VLX_API int32_t vlx_search_is_wildcard(const char *pattern, int32_t length);

/* Searches archives[0 .. archive_count) in order for patterns[0 ..
 * pattern_count) (lengths[p] bytes each, 1 to 255 as the tool reads them):
 * counts[a * pattern_count + p] is pattern p's count in archive a, and the
 * log receives, archive after archive, each wildcard pattern's matched
 * lines in pattern order, each with its LF (a last line without one gets
 * one), exactly as `quillfen _` writes QUILLFEN.log; log may be NULL.  The
 * settings' threads, parallel_blocks, multicore and decoded_limit count
 * (decoded_limit 0: the tool's 402653185 bytes); NULL takes the defaults.
 * The first archive that fails ends the search: its result code comes back
 * (vlx_result_message gives the tool's text; VLX_ERR_OPEN when it cannot be
 * opened, VLX_ERR_TOO_LARGE for a block past the bound), *failed (when not
 * NULL) is its index, and the log has nothing of it.  On success *failed is
 * archive_count. */
VLX_API int32_t vlx_search(const char *const *archives, int32_t archive_count, const char *const *patterns,
                           const int32_t *lengths, int32_t pattern_count, const vlx_settings *settings,
                           uint64_t *counts, vlx_write_fn log, void *opaque, int32_t *failed);

#ifdef __cplusplus
}
#endif

#endif /* VLX_SEARCH_H */
