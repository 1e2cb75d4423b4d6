/*
 * search.cpp - the search mode as a library (libvlx/vlx_search.h): each
 * archive streams through the archive reader and the streaming search
 * (scan.h), which gives the whole-buffer search's counts and log with a
 * window of the data in memory.
 */
#include "libvlx/vlx_search.h"

#include "search/matchers.h"
#include "search/scan.h"
#include "search/scan_team.h"

#include <omp.h>

#include <vector>

namespace {

/* The search mode's buffer: 32 default blocks and one byte. */
constexpr int64_t kDefaultDecodedBytes = int64_t(32) * 12 * 1048576 + 1;

int discard(void *, const void *, size_t) { return 0; }

} // namespace

extern "C" {

int32_t vlx_search_is_wildcard(const char *pattern, int32_t length)
{
    return pattern && length > 0 && HasWildcard(reinterpret_cast<const uint8_t *>(pattern), length) ? 1 : 0;
}

int32_t vlx_search(const char *const *archives, int32_t archive_count, const char *const *patterns,
                   const int32_t *lengths, int32_t pattern_count, const vlx_settings *given, uint64_t *counts,
                   vlx_write_fn log, void *opaque, int32_t *failed)
{
    if (failed) *failed = 0;
    if (archive_count < 0 || pattern_count < 0 || (archive_count > 0 && !archives) ||
        (pattern_count > 0 && (!patterns || !lengths)) || (archive_count > 0 && pattern_count > 0 && !counts))
        return CODEC_ERR_PARAMETER;
    for (int32_t p = 0; p < pattern_count; ++p)
        if (!patterns[p] || lengths[p] < 0) return CODEC_ERR_PARAMETER;
    vlx_settings settings;
    vlx_settings_init(&settings);
    if (given) settings = *given;
    const int64_t decodedBytes = settings.decoded_limit > 0 ? settings.decoded_limit : kDefaultDecodedBytes;

    /* One team for the whole list: its threads start once, with the first
     * window that needs them, and sleep between windows. */
    ScanTeam team(settings.threads > 0 ? settings.threads : omp_get_max_threads());
    std::vector<PatternSearch> searches;
    searches.resize(size_t(pattern_count));
    for (int32_t a = 0; a < archive_count; ++a) {
        for (int32_t p = 0; p < pattern_count; ++p) {
            PatternSearch &s = searches[size_t(p)];
            s = PatternSearch();
            s.pattern = reinterpret_cast<const uint8_t *>(patterns[p]);
            s.length = lengths[p];
            s.wildcard = HasWildcard(s.pattern, s.length);
        }
        const int32_t result = archives[a] ? scanArchive(archives[a], searches.data(), pattern_count,
                                                         log ? log : discard, opaque, settings, decodedBytes, &team)
                                           : CODEC_ERR_PARAMETER;
        if (result != CODEC_OK) {
            if (failed) *failed = a;
            return result;
        }
        for (int32_t p = 0; p < pattern_count; ++p)
            counts[size_t(a) * size_t(pattern_count) + size_t(p)] = uint64_t(searches[size_t(p)].count);
    }
    if (failed) *failed = archive_count;
    return CODEC_OK;
}

} // extern "C"
