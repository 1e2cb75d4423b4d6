/*
 * module.cpp - quillfen._quillfen, the CPython extension under the quillfen
 * package: thin handles on the public archive interface (vlx_archive.h).
 *
 *  - Writer: a vlx_writer to a descriptor, to memory (Compressor, file
 *    objects) or appending to an existing archive.
 *  - Reader: a vlx_reader on a path, a Python file object or bytes.
 *  - Archive: a vlx_archive handle (entries, random reads) on the same.
 *  - search_archives: the search mode over two lists, on vlx_search.h
 *    (search.cpp).
 *
 * The GIL is released around every library call, so Python threads run
 * while blocks are coded; the library's own threads take the GIL only in
 * the callbacks that read a Python file object.  Each handle is used by one
 * Python thread at a time (the Python layer documents this); the handles
 * hold no Python object but the file object they read.
 */
#include "libvlx/vlx_archive.h"
#include "python/src/search.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

/* A failure of the library: its result code and the name it is about; the
 * Python layer turns it into the matching quillfen.Error subclass. */
struct Failure {
    int32_t code;
    std::string name;
};

[[noreturn]] void fail(int32_t code, const std::string &name) { throw Failure{code, name}; }

/* The tool's message for code about name, without the line ends that frame
 * it on the console. */
std::string messageFor(int32_t code, const std::string &name)
{
    const char *format = vlx_result_message(code);
    if (!format) return "result code " + std::to_string(code);
    std::string text;
    for (const char *p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            text += name;
            ++p;
        } else {
            text += *p;
        }
    }
    const size_t first = text.find_first_not_of('\n');
    const size_t last = text.find_last_not_of('\n');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

vlx_settings settingsFrom(const py::dict &d)
{
    vlx_settings s;
    vlx_settings_init(&s);
    auto take = [&](const char *key, int32_t *field) {
        if (d.contains(key)) *field = d[key].cast<int32_t>();
    };
    take("block_size", &s.block_size);
    take("sorter", &s.sorter);
    take("contexts", &s.contexts);
    take("lzp_hash_bits", &s.lzp_hash_bits);
    take("lzp_min_length", &s.lzp_min_length);
    take("lzp", &s.lzp);
    take("reordering", &s.reordering);
    take("segmentation", &s.segmentation);
    take("fast_mode", &s.fast_mode);
    take("parallel_blocks", &s.parallel_blocks);
    take("multicore", &s.multicore);
    take("threads", &s.threads);
    if (d.contains("held_limit")) s.held_limit = d["held_limit"].cast<int64_t>();
    if (d.contains("decoded_limit")) s.decoded_limit = d["decoded_limit"].cast<int64_t>();
    return s;
}

/* Bytes from a buffer-protocol object, without a copy; the caller keeps the
 * object alive. */
struct View {
    const uint8_t *data = nullptr;
    size_t size = 0;
    explicit View(const py::buffer &b)
    {
        const py::buffer_info info = b.request();
        data = static_cast<const uint8_t *>(info.ptr);
        size = size_t(info.size) * size_t(info.itemsize);
    }
};

/* ---- Writer ------------------------------------------------------------ */

/* Where a writer's archive goes when it is not a plain descriptor: memory,
 * taken by the Python side between calls, or an existing archive that the
 * new entries extend.  The callbacks run on the writer's threads, one at a
 * time; take() runs on the caller's, so pending is locked. */
struct Sink {
    std::mutex lock;
    std::string pending;

    /* Appending: the existing archive's descriptor, data size and entries;
     * each new entry's descriptor gets the data size added to its offset,
     * and the header the old entries added to its count. */
    int fd = -1;
    int64_t baseData = 0;
    int32_t baseEntries = 0;
    int64_t seen = 0;           /* archive bytes the writer has handed over */
    int64_t entryStart = 8;     /* archive position of the current entry */
    int64_t entryEnd = 8 + 34;  /* its end, once its block header is known */
    uint8_t head[34] = {};      /* descriptor and block header of the current entry */
    bool failed = false;
};

bool writeAll(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

int64_t loadLE(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return int64_t(v);
}

void storeLE(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

int memoryWrite(void *opaque, const void *bytes, size_t n)
{
    Sink *s = static_cast<Sink *>(opaque);
    std::lock_guard<std::mutex> hold(s->lock);
    s->pending.append(static_cast<const char *>(bytes), n);
    return 0;
}

/* The writer's archive arrives in order: its header (dropped: the old one
 * stays and gets the new count), then entries.  Each entry's 34 first bytes
 * are collected to patch the offset and learn the block's size. */
int appendWrite(void *opaque, const void *bytes, size_t n)
{
    Sink *s = static_cast<Sink *>(opaque);
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    while (n > 0 && !s->failed) {
        if (s->seen < 8) {
            const size_t k = std::min<size_t>(n, size_t(8 - s->seen));
            s->seen += int64_t(k), p += k, n -= k;
            continue;
        }
        const int64_t inEntry = s->seen - s->entryStart;
        if (inEntry < 34) {
            const size_t k = std::min<size_t>(n, size_t(34 - inEntry));
            memcpy(s->head + inEntry, p, k);
            s->seen += int64_t(k), p += k, n -= k;
            if (inEntry + int64_t(k) == 34) {
                storeLE(s->head, uint64_t(loadLE(s->head, 8) + s->baseData), 8);
                s->entryEnd = s->entryStart + 10 + loadLE(s->head + 10, 4);
                if (s->entryEnd < s->entryStart + 34 || !writeAll(s->fd, s->head, 34)) s->failed = true;
            }
            continue;
        }
        const size_t k = std::min<size_t>(n, size_t(s->entryEnd - s->seen));
        if (!writeAll(s->fd, p, k)) s->failed = true;
        s->seen += int64_t(k), p += k, n -= k;
        if (s->seen == s->entryEnd) s->entryStart = s->entryEnd;
    }
    return s->failed ? 1 : 0;
}

int appendRewrite(void *opaque, const void *bytes, size_t n)
{
    Sink *s = static_cast<Sink *>(opaque);
    if (n != 8 || s->failed) return 1;
    uint8_t header[8];
    memcpy(header, bytes, 8);
    storeLE(header + 4, uint64_t(loadLE(header + 4, 4) + s->baseEntries), 4);
    return pwrite(s->fd, header, 8, 0) == 8 ? 0 : 1;
}

class Writer {
public:
    /* kind: "fd" (fd, written through, the count put in at the end when it
     * seeks), "memory" (taken with take()), "append" (fd opened read-write
     * on an archive of base_entries entries restoring to base_data bytes,
     * positioned at its end). */
    Writer(const std::string &kind, const py::dict &settings, int64_t inputSize, int fd, int64_t baseData,
           int32_t baseEntries, std::string name)
        : name_(std::move(name))
    {
        const vlx_settings s = settingsFrom(settings);
        int32_t r;
        if (kind == "fd") {
            py::gil_scoped_release free;
            r = vlx_writer_open_fd(&writer_, &s, inputSize, fd);
        } else if (kind == "memory") {
            py::gil_scoped_release free;
            r = vlx_writer_open(&writer_, &s, inputSize, memoryWrite, nullptr, &sink_);
        } else if (kind == "append") {
            sink_.fd = fd;
            sink_.baseData = baseData;
            sink_.baseEntries = baseEntries;
            py::gil_scoped_release free;
            r = vlx_writer_open(&writer_, &s, inputSize, appendWrite, appendRewrite, &sink_);
        } else {
            throw py::value_error("unknown writer kind " + kind);
        }
        if (r < 0) {
            writer_ = nullptr;
            fail(r, name_);
        }
    }
    ~Writer() { close(); }

    void push(const py::buffer &data)
    {
        check();
        const View v(data);
        int32_t r;
        {
            py::gil_scoped_release free;
            r = vlx_writer_push(writer_, v.data, v.size);
        }
        if (r < 0) fail(r, name_);
    }
    void finish()
    {
        check();
        int32_t r;
        {
            py::gil_scoped_release free;
            r = vlx_writer_finish(writer_);
        }
        if (r < 0) fail(r, name_);
    }
    py::bytes take()
    {
        std::string out;
        {
            std::lock_guard<std::mutex> hold(sink_.lock);
            out.swap(sink_.pending);
        }
        return py::bytes(out);
    }
    py::tuple counts() const
    {
        int64_t in = 0, out = 0;
        if (writer_) vlx_writer_counts(writer_, &in, &out);
        return py::make_tuple(in, out);
    }
    void close()
    {
        if (!writer_) return;
        vlx_writer *w = writer_;
        writer_ = nullptr;
        py::gil_scoped_release free;
        vlx_writer_free(w);
    }

private:
    void check() const
    {
        if (!writer_) throw py::value_error("the writer is closed");
    }
    vlx_writer *writer_ = nullptr;
    Sink sink_;
    std::string name_;
};

/* ---- Sources: a path, bytes, or a Python file object ------------------- */

/* An archive in memory: the bytes object stays referenced by the handle. */
struct MemorySource {
    py::object owner;
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t at = 0;
};

int64_t memoryRead(void *opaque, void *bytes, size_t n)
{
    MemorySource *m = static_cast<MemorySource *>(opaque);
    const size_t k = std::min(n, m->size - m->at);
    memcpy(bytes, m->data + m->at, k);
    m->at += k;
    return int64_t(k);
}

int64_t memoryPread(void *opaque, void *bytes, size_t n, int64_t offset)
{
    const MemorySource *m = static_cast<const MemorySource *>(opaque);
    if (offset < 0 || uint64_t(offset) >= m->size) return 0;
    const size_t k = std::min(n, m->size - size_t(offset));
    memcpy(bytes, m->data + offset, k);
    return int64_t(k);
}

/* A Python file object read from the library's threads: each call takes the
 * lock first and then the GIL (never the other way round), because the
 * object's seek and read may drop the GIL in between. */
struct FileSource {
    py::object file;
    std::mutex lock;
    int64_t position = -1; /* where the object stands, when known */
};

int64_t readInto(FileSource *f, void *bytes, size_t n)
{
    try {
        py::memoryview view = py::memoryview::from_memory(bytes, py::ssize_t(n));
        py::object got = f->file.attr("readinto")(view);
        if (got.is_none()) return VLX_ERR_READ; /* a non-blocking object with nothing ready */
        const int64_t k = got.cast<int64_t>();
        if (f->position >= 0) f->position += k;
        return k;
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("quillfen: reading the archive");
        return VLX_ERR_READ;
    }
}

int64_t fileRead(void *opaque, void *bytes, size_t n)
{
    FileSource *f = static_cast<FileSource *>(opaque);
    std::lock_guard<std::mutex> hold(f->lock);
    py::gil_scoped_acquire gil;
    return readInto(f, bytes, n);
}

int64_t filePread(void *opaque, void *bytes, size_t n, int64_t offset)
{
    FileSource *f = static_cast<FileSource *>(opaque);
    std::lock_guard<std::mutex> hold(f->lock);
    py::gil_scoped_acquire gil;
    if (f->position != offset) {
        try {
            f->file.attr("seek")(offset);
            f->position = offset;
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("quillfen: seeking in the archive");
            f->position = -1;
            return VLX_ERR_READ;
        }
    }
    size_t done = 0;
    while (done < n) {
        const int64_t k = readInto(f, static_cast<uint8_t *>(bytes) + done, n - done);
        if (k < 0) {
            f->position = -1;
            return k;
        }
        if (k == 0) break;
        done += size_t(k);
    }
    return int64_t(done);
}

/* Opens a source given as a str path, a bytes-like object or a file object
 * with readinto (and seek, for random access). */
struct Source {
    std::string path;
    MemorySource memory;
    FileSource file;
    int kind = 0; /* 0 path, 1 memory, 2 file object */

    Source(const py::object &from, const std::string &kindName)
    {
        if (kindName == "path") {
            path = from.cast<std::string>();
        } else if (kindName == "memory") {
            kind = 1;
            memory.owner = from;
            const View v(from.cast<py::buffer>());
            memory.data = v.data;
            memory.size = v.size;
        } else if (kindName == "file") {
            kind = 2;
            file.file = from;
        } else {
            throw py::value_error("unknown source kind " + kindName);
        }
    }
    ~Source()
    {
        /* The file object is released with the GIL held. */
        py::gil_scoped_acquire gil;
        file.file = py::object();
        memory.owner = py::object();
    }
};

/* ---- Reader ------------------------------------------------------------ */

class Reader {
public:
    Reader(const py::object &from, const std::string &kind, const py::dict &settings, std::string name)
        : source_(from, kind), name_(std::move(name))
    {
        const vlx_settings s = settingsFrom(settings);
        int32_t r;
        {
            py::gil_scoped_release free;
            if (source_.kind == 0) r = vlx_reader_open_file(&reader_, &s, source_.path.c_str());
            else if (source_.kind == 1) r = vlx_reader_open(&reader_, &s, memoryRead, &source_.memory);
            else r = vlx_reader_open(&reader_, &s, fileRead, &source_.file);
        }
        if (r < 0) {
            reader_ = nullptr;
            fail(r, name_);
        }
    }
    ~Reader() { close(); }

    /* Fills the writable buffer as far as the data goes; returns the bytes
     * copied (fewer only at the end). */
    int64_t readinto(const py::buffer &out)
    {
        check();
        const py::buffer_info info = out.request(true);
        uint8_t *p = static_cast<uint8_t *>(info.ptr);
        const size_t n = size_t(info.size) * size_t(info.itemsize);
        size_t done = 0;
        int64_t r = 0;
        {
            py::gil_scoped_release free;
            while (done < n && (r = vlx_reader_read(reader_, p + done, n - done)) > 0) done += size_t(r);
        }
        if (r < 0) fail(int32_t(r), name_);
        return int64_t(done);
    }
    /* Up to n bytes (all that are left when n < 0). */
    py::bytes read(int64_t n)
    {
        check();
        std::string out;
        int64_t r = 0;
        {
            py::gil_scoped_release free;
            size_t chunk = n < 0 ? size_t(1) << 22 : size_t(n);
            while (n < 0 || int64_t(out.size()) < n) {
                const size_t want = n < 0 ? chunk : size_t(n) - out.size();
                const size_t at = out.size();
                out.resize(at + want);
                r = vlx_reader_read(reader_, &out[at], want);
                out.resize(at + size_t(std::max<int64_t>(r, 0)));
                if (r <= 0) break;
                if (n < 0 && chunk < (size_t(1) << 28)) chunk *= 2;
            }
        }
        if (r < 0) fail(int32_t(r), name_);
        return py::bytes(out);
    }
    /* All the rest, into one bytes object of the expected size when the
     * caller knows it (from the archive handle), so the data is written
     * once and never copied; a wrong expectation only costs a copy. */
    py::object readAll(int64_t expected)
    {
        if (expected < 0) return read(-1);
        check();
        PyObject *raw = PyBytes_FromStringAndSize(nullptr, py::ssize_t(expected) + 1);
        if (!raw) throw py::error_already_set();
        py::object out = py::reinterpret_steal<py::object>(raw);
        uint8_t *p = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(raw));
        const size_t n = size_t(expected) + 1; /* one more: the end shows as a short read */
        size_t done = 0;
        int64_t r = 0;
        {
            py::gil_scoped_release free;
            while (done < n && (r = vlx_reader_read(reader_, p + done, n - done)) > 0) done += size_t(r);
        }
        if (r < 0) fail(int32_t(r), name_);
        if (done == n) {
            py::bytes rest = read(-1);
            return py::bytes(std::string(reinterpret_cast<const char *>(p), done) + std::string(rest));
        }
        if (_PyBytes_Resize(&raw, py::ssize_t(done)) != 0) {
            out.release();
            throw py::error_already_set();
        }
        out.release();
        return py::reinterpret_steal<py::object>(raw);
    }
    int64_t archiveBytes() const { return reader_ ? vlx_reader_archive_bytes(reader_) : 0; }
    void close()
    {
        if (!reader_) return;
        vlx_reader *r = reader_;
        reader_ = nullptr;
        py::gil_scoped_release free;
        vlx_reader_free(r);
    }

private:
    void check() const
    {
        if (!reader_) throw py::value_error("the reader is closed");
    }
    Source source_;
    vlx_reader *reader_ = nullptr;
    std::string name_;
};

/* ---- Archive handle ---------------------------------------------------- */

class Archive {
public:
    Archive(const py::object &from, const std::string &kind, const py::dict &settings, int64_t size,
            std::string name)
        : source_(from, kind), name_(std::move(name))
    {
        const vlx_settings s = settingsFrom(settings);
        int32_t r;
        {
            py::gil_scoped_release free;
            if (source_.kind == 0) r = vlx_archive_open_file(&archive_, &s, source_.path.c_str());
            else if (source_.kind == 1)
                r = vlx_archive_open(&archive_, &s, memoryPread, &source_.memory, int64_t(source_.memory.size));
            else r = vlx_archive_open(&archive_, &s, filePread, &source_.file, size);
        }
        if (r < 0) {
            archive_ = nullptr;
            fail(r, name_);
        }
    }
    ~Archive() { close(); }

    int64_t dataSize() const { return archive_ ? vlx_archive_data_size(archive_) : 0; }
    int32_t entryCount() const { return archive_ ? vlx_archive_entry_count(archive_) : 0; }
    py::list entries() const
    {
        check();
        py::list out;
        const int32_t count = vlx_archive_entry_count(archive_);
        for (int32_t i = 0; i < count; ++i) {
            vlx_entry_info e;
            const int32_t r = vlx_archive_entry(archive_, i, &e);
            if (r < 0) fail(r, name_);
            py::dict d;
            d["offset"] = e.offset;
            d["position"] = e.position;
            d["data_size"] = e.data_size;
            d["block_size"] = e.block_size;
            d["sorter"] = e.sorter;
            d["lzp_hash_bits"] = e.lzp_hash_bits;
            d["lzp_min_length"] = e.lzp_min_length;
            d["coder_mode"] = e.coder_mode;
            d["record_size"] = e.record_size;
            d["direction"] = e.direction;
            d["sub_blocks"] = e.sub_blocks;
            out.append(d);
        }
        return out;
    }
    int64_t preadinto(const py::buffer &out, int64_t offset)
    {
        check();
        const py::buffer_info info = out.request(true);
        const size_t n = size_t(info.size) * size_t(info.itemsize);
        int64_t r;
        {
            py::gil_scoped_release free;
            r = vlx_archive_pread(archive_, info.ptr, n, offset);
        }
        if (r < 0) fail(int32_t(r), name_);
        return r;
    }
    py::bytes pread(int64_t n, int64_t offset)
    {
        check();
        if (n < 0) throw py::value_error("negative length");
        std::string out(size_t(n), '\0');
        int64_t r;
        {
            py::gil_scoped_release free;
            r = vlx_archive_pread(archive_, &out[0], size_t(n), offset);
        }
        if (r < 0) fail(int32_t(r), name_);
        out.resize(size_t(r));
        return py::bytes(out);
    }
    void close()
    {
        if (!archive_) return;
        vlx_archive *a = archive_;
        archive_ = nullptr;
        py::gil_scoped_release free;
        vlx_archive_free(a);
    }

private:
    void check() const
    {
        if (!archive_) throw py::value_error("the archive is closed");
    }
    Source source_;
    vlx_archive *archive_ = nullptr;
    std::string name_;
};

} // namespace

PYBIND11_MODULE(_quillfen, m)
{
    m.doc() = "The archive interface of libvlx for the quillfen package (use quillfen, not this module).";

    /* Failures reach Python as _quillfen.LibraryFailure(code, exit_code,
     * message); quillfen raises its own classes from them. */
    static py::exception<Failure> failure(m, "LibraryFailure");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Failure &f) {
            py::object args = py::make_tuple(f.code, vlx_result_exit_code(f.code), messageFor(f.code, f.name));
            PyErr_SetObject(failure.ptr(), args.ptr());
        }
    });

    m.def("result_message", [](int32_t code, const std::string &name) { return messageFor(code, name); },
          py::arg("code"), py::arg("name") = "");
    m.def("result_exit_code", &vlx_result_exit_code);
    m.def("default_settings", [] {
        vlx_settings s;
        vlx_settings_init(&s);
        py::dict d;
        d["block_size"] = s.block_size;
        d["sorter"] = s.sorter;
        d["contexts"] = s.contexts;
        d["lzp_hash_bits"] = s.lzp_hash_bits;
        d["lzp_min_length"] = s.lzp_min_length;
        d["lzp"] = s.lzp;
        d["reordering"] = s.reordering;
        d["segmentation"] = s.segmentation;
        d["fast_mode"] = s.fast_mode;
        d["parallel_blocks"] = s.parallel_blocks;
        d["multicore"] = s.multicore;
        d["threads"] = s.threads;
        d["held_limit"] = s.held_limit;
        d["decoded_limit"] = s.decoded_limit;
        return d;
    });

    m.def(
        "compress",
        [](const py::buffer &data, const py::dict &settings) {
            const View v(data);
            const vlx_settings s = settingsFrom(settings);
            Sink sink;
            vlx_writer *w = nullptr;
            int32_t r;
            {
                py::gil_scoped_release free;
                r = vlx_writer_open(&w, &s, int64_t(v.size), memoryWrite, nullptr, &sink);
                if (r >= 0) r = vlx_writer_push(w, v.data, v.size);
                if (r >= 0) r = vlx_writer_finish(w);
                vlx_writer_free(w);
            }
            if (r < 0) fail(r, "<bytes>");
            return py::bytes(sink.pending);
        },
        py::arg("data"), py::arg("settings"));

    py::class_<Writer>(m, "Writer")
        .def(py::init<const std::string &, const py::dict &, int64_t, int, int64_t, int32_t, std::string>(),
             py::arg("kind"), py::arg("settings"), py::arg("input_size") = -1, py::arg("fd") = -1,
             py::arg("base_data") = 0, py::arg("base_entries") = 0, py::arg("name") = "<bytes>")
        .def("push", &Writer::push)
        .def("finish", &Writer::finish)
        .def("take", &Writer::take)
        .def("counts", &Writer::counts)
        .def("close", &Writer::close);

    py::class_<Reader>(m, "Reader")
        .def(py::init<const py::object &, const std::string &, const py::dict &, std::string>(),
             py::arg("source"), py::arg("kind"), py::arg("settings"), py::arg("name"))
        .def("readinto", &Reader::readinto)
        .def("read", &Reader::read, py::arg("n") = -1)
        .def("read_all", &Reader::readAll, py::arg("expected"))
        .def("archive_bytes", &Reader::archiveBytes)
        .def("close", &Reader::close);

    py::class_<Archive>(m, "Archive")
        .def(py::init<const py::object &, const std::string &, const py::dict &, int64_t, std::string>(),
             py::arg("source"), py::arg("kind"), py::arg("settings"), py::arg("size"), py::arg("name"))
        .def("data_size", &Archive::dataSize)
        .def("entry_count", &Archive::entryCount)
        .def("entries", &Archive::entries)
        .def("pread", &Archive::pread)
        .def("preadinto", &Archive::preadinto)
        .def("close", &Archive::close);

    defineSearch(m);
}
