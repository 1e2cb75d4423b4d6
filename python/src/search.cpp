/*
 * search.cpp - the search over one archive's restored data for the Python
 * package: every pattern's count, and for a wildcard pattern the lines that
 * it matched as the log receives them.
 *
 * The counting rules are the tool's own: this file calls the scanners that
 * `quillfen _` runs (search/matchers.cpp is compiled into the extension), so a
 * count or a logged line can never differ between the two.  Each wildcard
 * pattern's hits go to a stream in memory of their own, so the caller gets
 * them per pattern; the log is those streams one after the other.
 */
#include "python/src/search.h"

#include "search/matchers.h"

#include <pybind11/stl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

struct PatternResult {
    bool wildcard = false;
    uint64_t count = 0;
    std::string log;
};

/* Runs one wildcard pattern, its hits into a stream of its own. */
bool searchWildcard(const std::string &pattern, const uint8_t *data, int64_t n, PatternResult *out)
{
    char *bytes = nullptr;
    size_t size = 0;
    FILE *log = open_memstream(&bytes, &size);
    if (!log) return false;
    out->count = n > 0 ? TrawlnetSearch(reinterpret_cast<const uint8_t *>(pattern.data()), int32_t(pattern.size()),
                                        data, n, log)
                       : 0;
    const bool ok = fclose(log) == 0;
    if (ok) out->log.assign(bytes, size);
    free(bytes);
    return ok;
}

} // namespace

void defineSearch(py::module_ &m)
{
    m.def(
        "search_data",
        [](const py::buffer &buffer, const std::vector<std::string> &patterns) {
            const py::buffer_info info = buffer.request();
            const uint8_t *data = static_cast<const uint8_t *>(info.ptr);
            const int64_t n = int64_t(info.size) * int64_t(info.itemsize);
            std::vector<PatternResult> results(patterns.size());
            bool ok = true;
            {
                py::gil_scoped_release free;
                for (size_t k = 0; k < patterns.size() && ok; ++k) {
                    const std::string &p = patterns[k];
                    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(p.data());
                    const int32_t length = int32_t(p.size());
                    PatternResult &r = results[k];
                    r.wildcard = HasWildcard(bytes, length);
                    if (r.wildcard) ok = searchWildcard(p, data, n, &r);
                    else r.count = length <= n ? Lodestar(bytes, length, data, n) : 0;
                }
            }
            if (!ok) throw std::bad_alloc();
            py::list out;
            for (const PatternResult &r : results)
                out.append(py::make_tuple(r.wildcard, r.count, py::bytes(r.log)));
            return out;
        },
        py::arg("data"), py::arg("patterns"),
        "Per pattern (wildcard, count, logged bytes) over data, as the search mode counts and logs them.");
}
