"""quillfen.Error and its subclasses, raised from the library's result codes."""

import contextlib

from . import _quillfen


class Error(Exception):
    """A failure of the archive library.  str() is the tool's message for it
    (the file's name in it, where it names one); code is the library's
    result code and exit_code the exit code that quillfen ends with."""

    def __init__(self, message, code=0, exit_code=1):
        super().__init__(message)
        self.message = message
        self.code = code
        self.exit_code = exit_code


class CorruptDataError(Error):
    """The archive's data is damaged: a checksum, a descriptor, a block header
    or the entries' cover of the data does not hold."""


class TruncatedError(Error, EOFError):
    """The archive ends before its last entry does."""


class NotAnArchiveError(Error):
    """The input is no vlx archive (no "vlx#" signature, or too short)."""


class OutOfMemoryError(Error, MemoryError):
    """A block does not fit in the memory the library may take (or in the
    reader's bound on decoded bytes)."""


# The library's result codes (libvlx/vlx.h, libvlx/vlx_archive.h).
_CLASSES = {-2: OutOfMemoryError, -4: TruncatedError, -5: CorruptDataError, -10: NotAnArchiveError,
            -11: NotAnArchiveError, -12: CorruptDataError, -15: CorruptDataError, -18: OutOfMemoryError,
            -19: CorruptDataError}


def _error(code, exit_code, message):
    return _CLASSES.get(code, Error)(message, code, exit_code)


def _raise_failure(failure):
    code, exit_code, message = failure.args
    raise _error(code, exit_code, message) from None


@contextlib.contextmanager
def _guard():
    """Turns the extension's failures into quillfen.Error."""
    try:
        yield
    except _quillfen.LibraryFailure as failure:
        _raise_failure(failure)
