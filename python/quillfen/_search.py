"""quillfen.search: the search mode of the tool (vlx_search.h) over lists in
Python."""

import os

from . import _quillfen
from ._errors import _error

# A pattern or a name is 1 to 255 bytes, as a line of the list files.
_LINE_BYTES = 255
_WILDCARDS = frozenset(b"*@$#%")


class PatternResult:
    """One pattern over one archive: its count, and for a wildcard pattern
    the matching lines as the log receives them (each with its LF)."""
    __slots__ = ("pattern", "wildcard", "count", "log")

    def __init__(self, pattern, wildcard, count, log):
        self.pattern, self.wildcard, self.count, self.log = pattern, wildcard, count, log

    @property
    def lines(self):
        return self.log.splitlines(keepends=True)

    def __repr__(self):
        return "PatternResult(%r, wildcard=%r, count=%d)" % (self.pattern, self.wildcard, self.count)


class ArchiveResult:
    """One archive of the list: its name and a PatternResult per pattern."""
    __slots__ = ("name", "patterns")

    def __init__(self, name, patterns):
        self.name, self.patterns = name, patterns

    @property
    def counts(self):
        return [p.count for p in self.patterns]

    def __repr__(self):
        return "ArchiveResult(%r, counts=%r)" % (self.name, self.counts)


class SearchResult:
    """What a search found, archive by archive in list order.

    log is what "QUILLFEN.log" receives, wildcard_total the total of
    wildcard hits, and report() the console lines that follow the
    allocation line of ``quillfen _``."""

    def __init__(self, archives):
        self.archives = list(archives)

    def __iter__(self):
        return iter(self.archives)

    def __len__(self):
        return len(self.archives)

    def __getitem__(self, i):
        return self.archives[i]

    @property
    def counts(self):
        return [a.counts for a in self.archives]

    @property
    def wildcard_total(self):
        return sum(p.count for a in self.archives for p in a.patterns if p.wildcard)

    @property
    def log(self):
        return b"".join(p.log for a in self.archives for p in a.patterns)

    def report(self, done=True):
        """The console lines for the archives, and with done the totals."""
        out = []
        for a in self.archives:
            out.append("Decompressing '%s' ...\n" % _text(a.name))
            for p in a.patterns:
                if p.wildcard:
                    out.append("Single-line-searching with Trawlnet for '%s' ...\n" % _text(p.pattern))
                    out.append("Trawlnet_totalhits: %d\n" % p.count)
                else:
                    out.append("Entire-file-searching with Lodestar for '%s' ...\n" % _text(p.pattern))
                    out.append("Lodestar_totalhits: %d\n" % p.count)
        if done:
            out.append("\nQUILLFEN: Total Trawlnet(wildcard) hits: %d\n" % self.wildcard_total)
            out.append("QUILLFEN: Done.\n")
        return "".join(out)

    def __repr__(self):
        return "SearchResult(%d archives, wildcard_total=%d)" % (len(self.archives), self.wildcard_total)


def _text(b):
    return b.decode("utf-8", "surrogateescape") if isinstance(b, bytes) else b


def _as_bytes(x, what):
    if isinstance(x, str):
        x = os.fsencode(x)
    elif isinstance(x, os.PathLike):
        x = os.fsencode(x)
    elif not isinstance(x, (bytes, bytearray)):
        raise TypeError("%s must be str or bytes, not %s" % (what, type(x).__name__))
    x = bytes(x)
    if not 1 <= len(x) <= _LINE_BYTES or b"\n" in x or b"\r" in x or b"\0" in x:
        raise ValueError("%s %r: 1 to 255 bytes without LF, CR or NUL, as a line of the list files" % (what, x))
    return x


def _patterns(patterns):
    if isinstance(patterns, (str, bytes)):
        raise TypeError("patterns must be a list of patterns, not one")
    return [_as_bytes(p, "pattern") for p in patterns]


def _names(archives):
    if isinstance(archives, (str, bytes, os.PathLike)):
        raise TypeError("archives must be a list of paths, not one")
    return [_as_bytes(a, "archive name") for a in archives]


def _search_names(names, patterns, threads):
    """Results for names, stopping at the first archive that fails: returns
    (results, error or None)."""
    code, failed, counts, log = _quillfen.search_archives(names, patterns, threads or 0)
    wild = [_quillfen.is_wildcard(p) for p in patterns]
    # The log is archive after archive, wildcard pattern after pattern, and
    # every logged line ends with exactly one LF: the counts cut it.
    results, pos, k = [], 0, 0
    for name in names[:failed]:
        found = []
        for pattern, wildcard in zip(patterns, wild):
            count = counts[k]
            k += 1
            end = pos
            if wildcard:
                for _ in range(count):
                    end = log.index(b"\n", end) + 1
            found.append(PatternResult(pattern, wildcard, count, log[pos:end]))
            pos = end
        results.append(ArchiveResult(name, found))
    error = None
    if code < 0:
        name = _text(names[failed])
        error = _error(code, _quillfen.result_exit_code(code), _quillfen.result_message(code, name))
    return results, error


def search(archives, patterns, *, threads=None):
    """Search a list of archives for a list of patterns, as ``quillfen _``
    does with them in "QUILLFEN.lst" and "QUILLFEN.ini".

    Every archive streams through the archive reader and every pattern runs
    over it: a
    pattern without wildcards counts its exact occurrences (overlapping
    ones included); a pattern with one of "*@$#%" is matched against whole
    lines, and the lines it matches are logged.  Names and patterns are str
    (file system encoding) or bytes, 1 to 255 bytes each.

    Returns a SearchResult.  The first archive in the list that cannot be
    opened or restored ends the search, as in the tool: its quillfen.Error
    is raised, with the results of the archives before it in its partial
    attribute.
    """
    names, pats = _names(archives), _patterns(patterns)
    results, error = _search_names(names, pats, threads)
    result = SearchResult(results)
    if error is not None:
        error.partial = result
        error.archive = names[len(results)]
        raise error
    return result
