"""Block-sorting compression into vlx archives, and their search.

The same three layers as the standard library's bz2 and lzma modules:

* ``compress(data, ...)`` and ``decompress(data)``, one shot, in memory;
  ``compress`` writes byte for byte the archive that ``quillfen e`` writes
  with the same switches;
* ``Compressor`` and ``Decompressor``, incremental;
* ``open(file, mode)``, a ``QuillfenFile`` (or a text wrapper around one)
  that reads in order with blocks decoded in parallel ahead, seeks on
  seekable archives by decoding only the blocks it needs, and writes.

``info(path)`` lists an archive's entries without decoding them, and
``search(archives, patterns)`` gives per archive and pattern the counts and
logged lines that ``quillfen _`` prints and logs; ``quillfen.dask.search``
does the same on the workers of a Dask cluster.

Failures raise ``quillfen.Error`` or a subclass (``CorruptDataError``,
``TruncatedError``, ``NotAnArchiveError``, ``OutOfMemoryError``), whose
message is the tool's and whose ``exit_code`` is the tool's exit code.

Threads: the GIL is released while the library works, and each call uses
the machine's cores (``threads=`` bounds them).  The module functions are
safe to call from any number of threads at once.  A ``Compressor``,
``Decompressor`` or ``QuillfenFile`` is used by one thread at a time: share
one between threads only under a lock of your own.
"""

import builtins as _builtins
import io as _io
import os as _os
import struct as _struct

from . import _quillfen
from ._errors import (Error, CorruptDataError, TruncatedError, NotAnArchiveError, OutOfMemoryError,
                      _raise_failure, _guard)
from ._file import QuillfenFile
from ._search import search, SearchResult, ArchiveResult, PatternResult

__all__ = ["compress", "decompress", "Compressor", "Decompressor", "open", "QuillfenFile", "info",
           "Entry", "search", "SearchResult", "ArchiveResult", "PatternResult", "Error",
           "CorruptDataError", "TruncatedError", "NotAnArchiveError", "OutOfMemoryError",
           "SORTER_ST3", "SORTER_ST4", "SORTER_ST5", "SORTER_BWT", "CONTEXTS_FOLLOWING",
           "CONTEXTS_PRECEDING", "CONTEXTS_AUTODETECT"]

__version__ = "2.3.0"

# Sorters (the switches -m0 to -m3) and context directions (-cf -cp -ca).
SORTER_ST3, SORTER_ST4, SORTER_ST5, SORTER_BWT = 1, 2, 3, 4
CONTEXTS_FOLLOWING, CONTEXTS_PRECEDING, CONTEXTS_AUTODETECT = 1, 2, 3

_SORTERS = {"st3": 1, "st4": 2, "st5": 3, "bwt": 4}
_CONTEXTS = {"following": 1, "preceding": 2, "auto": 3, "autodetect": 3}


def _settings(block_size=12, sorter=SORTER_BWT, contexts=CONTEXTS_FOLLOWING, lzp=True, lzp_hash_bits=16,
              lzp_min_length=128, reorder=False, segment=False, fast=False, parallel_blocks=True,
              multicore=True, threads=None):
    """The library's settings from the switches as keywords (see compress)."""
    if isinstance(sorter, str):
        sorter = _SORTERS.get(sorter.lower(), sorter)
    if isinstance(contexts, str):
        contexts = _CONTEXTS.get(contexts.lower(), contexts)
    checks = [
        (isinstance(block_size, int) and 1 <= block_size <= 1024, "block_size must be 1 to 1024 (MiB)"),
        (sorter in (1, 2, 3, 4), "sorter must be 'st3', 'st4', 'st5', 'bwt' or SORTER_*"),
        (contexts in (1, 2, 3), "contexts must be 'following', 'preceding', 'auto' or CONTEXTS_*"),
        (isinstance(lzp_hash_bits, int) and 10 <= lzp_hash_bits <= 28, "lzp_hash_bits must be 10 to 28"),
        (isinstance(lzp_min_length, int) and 4 <= lzp_min_length <= 255, "lzp_min_length must be 4 to 255"),
        (threads is None or (isinstance(threads, int) and threads >= 1), "threads must be None or at least 1"),
    ]
    for ok, why in checks:
        if not ok:
            raise ValueError(why)
    return {
        "block_size": block_size * 1048576, "sorter": sorter, "contexts": contexts,
        "lzp": int(bool(lzp)), "lzp_hash_bits": lzp_hash_bits, "lzp_min_length": lzp_min_length,
        "reordering": int(bool(reorder)), "segmentation": int(bool(segment)), "fast_mode": int(bool(fast)),
        "parallel_blocks": int(bool(parallel_blocks) and bool(multicore)), "multicore": int(bool(multicore)),
        "threads": threads or 0,
    }


def _read_settings(threads=None):
    if threads is not None and (not isinstance(threads, int) or threads < 1):
        raise ValueError("threads must be None or at least 1")
    return {"threads": threads or 0}


def compress(data, *, block_size=12, sorter=SORTER_BWT, contexts=CONTEXTS_FOLLOWING, lzp=True, lzp_hash_bits=16,
             lzp_min_length=128, reorder=False, segment=False, fast=False, parallel_blocks=True, multicore=True,
             threads=None):
    """Compress a bytes-like object into a vlx archive and return it.

    The keywords are the tool's switches, and the archive is byte for byte
    the one that ``quillfen e`` writes with them, on any number of threads:
    block_size (-b, MiB), sorter ('st3' 'st4' 'st5' 'bwt': -m0 to -m3),
    contexts ('following' 'preceding' 'auto': -cf -cp -ca), lzp (False: LZP
    off), lzp_hash_bits (-H), lzp_min_length (-M), reorder (-r), segment
    (-s), fast (-f), parallel_blocks=False (-t), multicore=False (-T).
    threads bounds the threads used (default: all cores).
    """
    settings = _settings(block_size, sorter, contexts, lzp, lzp_hash_bits, lzp_min_length, reorder, segment, fast,
                         parallel_blocks, multicore, threads)
    with _guard():
        return _quillfen.compress(data, settings)


def decompress(data, *, threads=None):
    """Restore the data of a vlx archive held in a bytes-like object."""
    view = memoryview(data).cast("B")
    with _guard():
        reader = _quillfen.Reader(view, "memory", _read_settings(threads), "<bytes>")
        try:
            return reader.read_all(_expected_size(view, "memory"))
        finally:
            reader.close()


def _expected_size(source, kind):
    """The restored size from the entries alone, or -1 when they do not tell
    (the restore then reports what is wrong)."""
    try:
        archive = _quillfen.Archive(source, kind, {"threads": 1}, -1, "")
    except _quillfen.LibraryFailure:
        return -1
    try:
        return archive.data_size()
    finally:
        archive.close()


class Compressor:
    """Incremental compression: compress(chunk) as often as needed, then
    flush() once.  The archive equals compress() of all the chunks together;
    its bytes come from flush(), since the header's block count is known
    only at the end (compress() returns b"" until then).  Takes the keywords
    of compress()."""

    def __init__(self, **switches):
        settings = _settings(**switches)
        with _guard():
            self._writer = _quillfen.Writer("memory", settings)
        self._finished = False

    def compress(self, data):
        """Take more input; returns the archive bytes ready so far."""
        if self._finished:
            raise ValueError("Compressor has been flushed")
        with _guard():
            self._writer.push(data)
        return self._writer.take()

    def flush(self):
        """Compress what is left and return the rest of the archive."""
        if self._finished:
            raise ValueError("Repeated call to flush()")
        self._finished = True
        try:
            with _guard():
                self._writer.finish()
            return self._writer.take()
        finally:
            self._writer.close()


def _archive_end(buf, start=0):
    """The end of the archive that starts at buf[start:], from its framing
    alone (the header's block count, each entry's block size), or None when
    more bytes are needed.  Framing that no archive has (a bad signature, a
    negative count, a block size out of range) ends it where it stands, so
    the restore reports it."""
    n = len(buf) - start
    if n >= 4 and bytes(buf[start:start + 4]) != b"vlx#":
        return start + 4
    if n < 8:
        return None
    count = _struct.unpack_from("<i", buf, start + 4)[0]
    pos = start + 8
    if count < 0:
        return pos
    for _ in range(count):
        if len(buf) - pos < 34:
            return None
        size = _struct.unpack_from("<i", buf, pos + 10)[0]
        if size < 24 or size > 1024 * 1048576:
            return pos + 34
        pos += 10 + size
        if pos > len(buf):
            return None
    return pos


class Decompressor:
    """Incremental restore of one archive, as bz2.BZ2Decompressor: feed the
    archive's bytes to decompress() in pieces; eof is True once it has all
    been restored, and bytes after it go to unused_data.  The restore starts
    when the archive's last entry has arrived (its end follows from the
    header's block count), and the restored data then comes out
    max_length bytes at a time, decoded in parallel ahead."""

    def __init__(self, *, threads=None):
        self._settings = _read_settings(threads)
        self._input = bytearray()
        self._end = None
        self._reader = None
        self._pending = b""
        self.eof = False
        self.unused_data = b""
        self.needs_input = True

    def decompress(self, data, max_length=-1):
        """Take more of the archive; returns at most max_length restored
        bytes (all that are ready when max_length is negative)."""
        if self.eof:
            raise EOFError("End of stream already reached")
        if self._end is None:
            self._input += data
            end = _archive_end(self._input)
            if end is None:
                return b""
            self._end = end
            self.unused_data = bytes(self._input[end:])
            archive = bytes(self._input[:end])
            self._input = None
            self.needs_input = False
            with _guard():
                self._reader = _quillfen.Reader(archive, "memory", self._settings, "<bytes>")
        elif data:
            self.unused_data += bytes(data)
        with _guard():
            if max_length is None or max_length < 0:
                out = self._pending + self._reader.read(-1)
                self._pending = b""
                self._finish()
                return out
            out, self._pending = self._pending[:max_length], self._pending[max_length:]
            if len(out) < max_length:
                out += self._reader.read(max_length - len(out))
            if not self._pending:
                self._pending = self._reader.read(1)  # a byte ahead tells whether the end is reached
        if not self._pending:
            self._finish()
        return out

    def _finish(self):
        self.eof = True
        self.needs_input = False
        if self._reader is not None:
            self._reader.close()
            self._reader = None


def open(file, mode="rb", *, encoding=None, errors=None, newline=None, threads=None, **switches):
    """Open a vlx archive, by path or as a file object, in binary or text mode.

    mode is "rb" (default), "wb", "xb" or "ab" (a path only: the data is
    added to the archive's, which stays one archive), or "rt", "wt", "xt",
    "at" for text, where encoding, errors and newline are those of
    io.TextIOWrapper.  Writing takes the keywords of compress().
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    binary = QuillfenFile(file, mode.replace("t", ""), threads=threads, **switches)
    if "t" in mode:
        encoding = _io.text_encoding(encoding)
        return _io.TextIOWrapper(binary, encoding, errors, newline)
    return binary


class Entry(tuple):
    """One entry of an archive, as info() lists them."""
    __slots__ = ()
    _fields = ("offset", "position", "data_size", "block_size", "sorter", "lzp_hash_bits", "lzp_min_length",
               "coder_mode", "record_size", "direction", "sub_blocks")

    def __new__(cls, d):
        return tuple.__new__(cls, tuple(d[k] for k in cls._fields))

    def __getattr__(self, name):
        try:
            return self[self._fields.index(name)]
        except ValueError:
            raise AttributeError(name) from None

    def __repr__(self):
        return "Entry(%s)" % ", ".join("%s=%r" % (k, v) for k, v in zip(self._fields, self))


def info(path):
    """The entries of the archive at path, in archive order, from their
    descriptors and block headers alone (nothing is decoded): offset of the
    first restored byte, position of the descriptor, data_size, block_size,
    sorter (0 when stored), lzp_hash_bits and lzp_min_length (0 when LZP was
    off), coder_mode (0 stored, 1 normal, 2 fast), record_size, direction,
    sub_blocks."""
    name = _os.fsdecode(path)
    with _guard():
        archive = _quillfen.Archive(name, "path", {}, -1, name)
        try:
            return [Entry(e) for e in archive.entries()]
        finally:
            archive.close()
