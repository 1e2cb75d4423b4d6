"""QuillfenFile: a vlx archive as a binary file object."""

import io
import os

from . import _quillfen
from ._errors import _guard

_READ, _WRITE = 1, 2
# Bytes a read in random access asks the archive for at least, so that
# readline() and small reads after a seek do not go back to the library for
# every few bytes (the handle caches the blocks it decoded last).
_RANDOM_CHUNK = 1 << 16
# A forward seek shorter than this reads on instead of switching to random
# access.
_SKIP_LIMIT = 1 << 20


def _is_path(file):
    return isinstance(file, (str, bytes, os.PathLike))


class QuillfenFile(io.BufferedIOBase):
    """A vlx archive opened for reading ("rb") or writing ("wb", "xb", "ab").

    file is a path or a file object.  Reading restores in order, with the
    blocks decoded in parallel ahead of the caller; seek() on a seekable
    archive decodes only the blocks that cover what is read next.  Writing
    compresses with the keywords of quillfen.compress(); "ab" (a path only)
    adds the data to an existing archive, which stays one archive that the
    tool restores.  Iterating gives the lines, and the object is a context
    manager.  One thread at a time may use it.
    """

    def __init__(self, file, mode="rb", *, threads=None, **switches):
        self._mode = 0
        self._fp = None
        self._close_fp = False
        self._fd = -1
        self._reader = None
        self._archive = None
        self._writer = None
        self._buffer = b""  # restored bytes read ahead of the position
        self._offset = 0    # where _buffer starts
        self._pos = 0
        self._size = -1
        self._name = os.fsdecode(file) if _is_path(file) else str(getattr(file, "name", "<file>"))
        from . import _settings, _read_settings
        if mode in ("r", "rb"):
            if switches:
                raise TypeError("reading takes no switches: %s" % ", ".join(sorted(switches)))
            self._mode = _READ
            self._settings = _read_settings(threads)
            if _is_path(file):
                self._path = os.fsdecode(file)
                with open(self._path, "rb"):  # the tool's error for a missing file: OSError here
                    pass
            else:
                if not hasattr(file, "readinto") and not hasattr(file, "read"):
                    raise TypeError("file must be a path or a file object")
                self._path = None
                self._fp = file
            # The reader starts decoding ahead as soon as it opens, so it is
            # opened at the first read in order: a seek before that goes
            # straight to the blocks it needs.
        elif mode in ("w", "wb", "x", "xb", "a", "ab"):
            self._mode = _WRITE
            settings = _settings(threads=threads, **switches)
            letter = mode[0]
            if _is_path(file):
                self._open_path_writer(os.fsdecode(file), letter, settings)
            else:
                if not hasattr(file, "write"):
                    raise TypeError("file must be a path or a file object")
                if letter == "a":
                    raise ValueError("mode 'ab' adds to an archive by path only")
                self._fp = file
                with _guard():
                    self._writer = _quillfen.Writer("memory", settings, name=self._name)
        else:
            raise ValueError("Invalid mode: %r" % (mode,))

    # ---- opening ----------------------------------------------------------

    def _source(self):
        if self._path is not None:
            return self._path, "path"
        return self._fp, "file"

    def _sequential(self):
        if self._reader is None:
            self._open_reader()
        return self._reader

    def _open_reader(self):
        source, kind = self._source()
        if kind == "file" and not hasattr(source, "readinto"):
            source = _ReadIntoAdapter(source)
        with _guard():
            self._reader = _quillfen.Reader(source, kind, self._settings, self._name)

    def _open_archive(self):
        if self._archive is None:
            if not self.seekable():
                raise io.UnsupportedOperation("the archive cannot seek")
            source, kind = self._source()
            size = -1
            if kind == "file":
                size = source.seek(0, io.SEEK_END)
                source.seek(0)
            with _guard():
                self._archive = _quillfen.Archive(source, kind, self._settings, size, self._name)
            self._size = self._archive.data_size()
        return self._archive

    def _open_path_writer(self, path, letter, settings):
        base_data, base_entries = 0, 0
        if letter == "a" and os.path.exists(path) and os.path.getsize(path) > 0:
            with _guard():
                existing = _quillfen.Archive(path, "path", {"threads": 1}, -1, path)
            base_data, base_entries = existing.data_size(), existing.entry_count()
            existing.close()
            self._fd = os.open(path, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
            os.lseek(self._fd, 0, os.SEEK_END)
            kind = "append"
        else:
            flags = os.O_WRONLY | os.O_CREAT | getattr(os, "O_CLOEXEC", 0)
            flags |= os.O_EXCL if letter == "x" else (os.O_TRUNC if letter == "w" else 0)
            self._fd = os.open(path, flags, 0o666)
            kind = "fd"
        try:
            with _guard():
                self._writer = _quillfen.Writer(kind, settings, -1, self._fd, base_data, base_entries, path)
        except BaseException:
            os.close(self._fd)
            self._fd = -1
            raise

    # ---- io.BufferedIOBase ------------------------------------------------

    @property
    def name(self):
        return self._name

    @property
    def mode(self):
        return "rb" if self._mode == _READ else "wb"

    @property
    def closed(self):
        return self._mode == 0

    def close(self):
        if self._mode == 0:
            return
        try:
            if self._mode == _WRITE and self._writer is not None:
                try:
                    with _guard():
                        self._writer.finish()
                    self._drain()
                finally:
                    self._writer.close()
                    self._writer = None
        finally:
            for handle in (self._reader, self._archive):
                if handle is not None:
                    handle.close()
            self._reader = self._archive = None
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1
            self._mode = 0
            self._buffer = b""

    def fileno(self):
        self._check()
        if self._fp is not None:
            return self._fp.fileno()
        raise io.UnsupportedOperation("fileno")

    def readable(self):
        self._check()
        return self._mode == _READ

    def writable(self):
        self._check()
        return self._mode == _WRITE

    def seekable(self):
        self._check()
        if self._mode != _READ:
            return False
        if self._path is not None:
            return True
        return bool(getattr(self._fp, "seekable", lambda: False)())

    def _check(self, mode=None):
        if self._mode == 0:
            raise ValueError("I/O operation on closed file")
        if mode is not None and self._mode != mode:
            raise io.UnsupportedOperation("File not open for %s" % ("reading" if mode == _READ else "writing"))

    # ---- reading ----------------------------------------------------------

    def _fill(self, n):
        """Restored bytes from the position on, at least n of them unless the
        data ends first, into _buffer (which then starts at the position)."""
        if self._offset != self._pos:
            skip = self._pos - self._offset
            self._buffer = self._buffer[skip:] if 0 <= skip <= len(self._buffer) else b""
            self._offset = self._pos
        have = len(self._buffer)
        if have >= n:
            return
        if self._archive is not None:
            want = max(n - have, _RANDOM_CHUNK)
            with _guard():
                more = self._archive.pread(want, self._pos + have)
        else:
            with _guard():
                more = self._sequential().read(n - have)
        self._buffer += more

    def _take(self, n):
        out = self._buffer[:n]
        self._buffer = self._buffer[n:]
        self._pos += len(out)
        self._offset = self._pos
        return out

    def read(self, size=-1):
        """Up to size restored bytes (all the rest when size is negative)."""
        self._check(_READ)
        if size is None or size < 0:
            if self._archive is None:
                expected = -1
                if self._path is not None and self._pos == 0 and not self._buffer:
                    from . import _expected_size
                    expected = _expected_size(self._path, "path")
                with _guard():
                    rest = self._sequential().read_all(expected - self._pos if expected >= 0 else -1)
                out = self._buffer[self._pos - self._offset:] + rest if self._buffer else rest
                self._buffer = b""
                self._pos += len(out)
                self._offset = self._pos
                return out
            size = max(self._size - self._pos, 0)
        self._fill(size)
        return self._take(size)

    def read1(self, size=-1):
        self._check(_READ)
        if size is None or size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        if self._offset == self._pos and self._buffer:
            return self._take(size)
        return self.read(size)

    def readinto(self, b):
        self._check(_READ)
        view = memoryview(b).cast("B")
        n = len(view)
        if self._archive is None and not self._buffer and self._offset == self._pos:
            with _guard():
                got = self._sequential().readinto(view)
            self._pos += got
            self._offset = self._pos
            return got
        data = self.read(n)
        view[:len(data)] = data
        return len(data)

    def readinto1(self, b):
        return self.readinto(b)

    def peek(self, size=1):
        self._check(_READ)
        self._fill(max(size, 1))
        return self._buffer

    def readline(self, size=-1):
        self._check(_READ)
        if size is None:
            size = -1
        chunk = io.DEFAULT_BUFFER_SIZE
        while True:
            self._fill(1)
            end = self._buffer.find(b"\n")
            limit = len(self._buffer) if size < 0 else min(size, len(self._buffer))
            if 0 <= end < limit:
                return self._take(end + 1)
            if limit == size or not self._buffer:
                return self._take(limit)
            before = len(self._buffer)
            self._fill(before + chunk)
            chunk = min(chunk * 2, 1 << 24)
            if len(self._buffer) == before:
                return self._take(limit)

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves the position; on a seekable archive only the blocks that
        cover the data read next are decoded."""
        self._check(_READ)
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            self._open_archive()
            target = self._size + offset
        else:
            raise ValueError("Invalid value for whence: %r" % (whence,))
        if target < 0:
            raise OSError(22, "Invalid argument: negative seek position %d" % target)
        if target == self._pos:
            return self._pos
        ahead = target - self._pos
        if self._archive is None and 0 < ahead and (ahead <= _SKIP_LIMIT or not self.seekable()):
            while self._pos < target:
                if not self.read(min(target - self._pos, 1 << 20)):
                    break
            return self._pos
        self._open_archive()
        if self._reader is not None:
            self._reader.close()
            self._reader = None
        self._pos = target
        return self._pos

    def tell(self):
        self._check()
        return self._pos

    # ---- writing ----------------------------------------------------------

    def _drain(self):
        if self._fp is not None:
            out = self._writer.take()
            if out:
                self._fp.write(out)

    def write(self, data):
        """Compresses the bytes-like data; returns its length."""
        self._check(_WRITE)
        with memoryview(data) as view:
            n = view.nbytes
            with _guard():
                self._writer.push(view)
        self._drain()
        self._pos += n
        return n

    def flush(self):
        self._check()
        if self._fp is not None and self._mode == _WRITE and hasattr(self._fp, "flush"):
            self._fp.flush()

    def detach(self):
        raise io.UnsupportedOperation("detach")

    def __repr__(self):
        return "<quillfen.QuillfenFile name=%r mode=%r>" % (self._name, self.mode if self._mode else "closed")


class _ReadIntoAdapter:
    """readinto() over an object that has only read()."""

    def __init__(self, fp):
        self._fp = fp

    def readinto(self, b):
        data = self._fp.read(len(b))
        b[:len(data)] = data
        return len(data)

    def seek(self, *args):
        return self._fp.seek(*args)
