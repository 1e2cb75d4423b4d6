/*
 * search.cpp - quillfen._quillfen.search_archives: the search mode over two
 * lists, on the public search interface (vlx_search.h), with the GIL
 * released while it runs.  The log comes back whole; the Python layer cuts
 * it per archive and pattern from the counts, since every logged line ends
 * with exactly one LF.
 */
#include "python/src/search.h"

#include "libvlx/vlx_search.h"

#include <pybind11/stl.h>

#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

struct Log {
    std::mutex lock;
    std::string bytes;
};

int appendLog(void *opaque, const void *bytes, size_t n)
{
    Log *log = static_cast<Log *>(opaque);
    std::lock_guard<std::mutex> hold(log->lock);
    log->bytes.append(static_cast<const char *>(bytes), n);
    return 0;
}

} // namespace

void defineSearch(py::module_ &m)
{
    m.def(
        "is_wildcard",
        [](const std::string &pattern) { return vlx_search_is_wildcard(pattern.data(), int32_t(pattern.size())) != 0; },
        py::arg("pattern"));
    m.def(
        "search_archives",
        [](const std::vector<std::string> &names, const std::vector<std::string> &patterns, int32_t threads) {
            std::vector<const char *> archives, pats;
            std::vector<int32_t> lengths;
            for (const std::string &n : names) archives.push_back(n.c_str());
            for (const std::string &p : patterns) {
                pats.push_back(p.data());
                lengths.push_back(int32_t(p.size()));
            }
            vlx_settings s;
            vlx_settings_init(&s);
            s.threads = threads;
            std::vector<uint64_t> counts(names.size() * patterns.size());
            Log log;
            int32_t failed = int32_t(names.size());
            int32_t r;
            {
                py::gil_scoped_release free;
                r = vlx_search(archives.data(), int32_t(archives.size()), pats.data(), lengths.data(),
                               int32_t(pats.size()), &s, counts.data(), appendLog, &log, &failed);
            }
            return py::make_tuple(r, failed, counts, py::bytes(log.bytes));
        },
        py::arg("names"), py::arg("patterns"), py::arg("threads") = 0,
        "(result code, index of the failing archive or the count, counts archive by archive, log) of vlx_search.");
}
