"""quillfen.search against the console and the log of `quillfen _` on the
same lists, and quillfen.dask.search on a LocalCluster."""

import os

import pytest

import quillfen
import quillfen.dask
from conftest import data_file, run_tool, tool_message

PATTERNS = [
    "the", "ee", "CHAPTER", "\xe9", "*sword*", "*.@", "$$$", "%%%", "@", "#", "*", "The*the*", "*ing",
    "zzzznothere", "#h#",
]


def write_lists(d, names, patterns):
    (d / "QUILLFEN.lst").write_bytes(b"".join(os.fsencode(n) + b"\n" for n in names))
    (d / "QUILLFEN.ini").write_bytes(b"".join(p.encode("latin-1") + b"\n" for p in patterns))


def tool_search(d, names, patterns):
    """The tool's exit code, its console after the allocation line, its
    message, and the log."""
    write_lists(d, names, patterns)
    code, out, err = run_tool("_", cwd=str(d))
    out = out.decode("utf-8", "surrogateescape")
    head = out.index("OK\n") + 3
    return code, out[head:], tool_message(err), (d / "QUILLFEN.log").read_bytes()


def latin1(patterns):
    return [p.encode("latin-1") for p in patterns]


@pytest.fixture
def collection(tmp_path, monkeypatch):
    """Archives of texts with LF and CR LF lines, lines too long to test, an
    empty archive, a text without a final LF, and one damaged archive."""
    text = data_file("text.txt")
    pieces = {
        "a.vlx": text[:200000],
        "b.vlx": text[200000:260000].replace(b"\n", b"\r\n"),
        "c.vlx": b"x" * 961 + b"\n" + b"y" * 960 + b"\n\n\n" + text[:5000],
        "empty.vlx": b"",
        "no-lf.vlx": b"the end\nwithout a line end",
        "d.vlx": text[260000:860000],
    }
    for name, data in pieces.items():
        (tmp_path / name).write_bytes(quillfen.compress(data, block_size=1))
    damaged = bytearray((tmp_path / "a.vlx").read_bytes())
    damaged[len(damaged) // 2] ^= 4
    (tmp_path / "bad.vlx").write_bytes(damaged)
    monkeypatch.chdir(tmp_path)
    return tmp_path, list(pieces)


def test_search_equals_the_tools_counts_and_log(collection):
    d, names = collection
    code, console, _, log = tool_search(d, names, PATTERNS)
    assert code == 0
    result = quillfen.search(names, latin1(PATTERNS))
    assert result.report() == console
    assert result.log == log
    assert len(result) == len(names) and len(result[0].patterns) == len(PATTERNS)
    assert result.wildcard_total == sum(r.count for a in result for r in a.patterns if r.wildcard)
    # str names and patterns are the same search as bytes.
    again = quillfen.search(names, [p for p in PATTERNS if p.isascii()], threads=1)
    assert again.counts == [[r.count for r in a.patterns if r.pattern.decode("latin-1").isascii()]
                            for a in result]


@pytest.mark.parametrize("failing", ["bad.vlx", "missing.vlx"])
def test_the_first_failing_archive_ends_the_search_as_in_the_tool(collection, failing):
    d, names = collection
    listed = names[:2] + [failing] + names[2:] + ["bad.vlx"]
    code, console, message, _ = tool_search(d, listed, PATTERNS)
    assert code != 0
    with pytest.raises(quillfen.Error) as e:
        quillfen.search(listed, latin1(PATTERNS))
    assert str(e.value) == message
    assert e.value.exit_code == code
    assert e.value.archive == os.fsencode(failing)
    assert e.value.partial.report(done=False) + "Decompressing '%s' ...\n" % failing == console


def test_patterns_and_names_the_lists_cannot_hold_are_refused():
    for bad in (["x" * 256], [""], ["a\nb"], ["a\rb"], "pattern"):
        with pytest.raises((ValueError, TypeError)):
            quillfen.search(["a.vlx"], bad)
    with pytest.raises(TypeError):
        quillfen.search("a.vlx", ["x"])


def test_dask_search_on_a_local_cluster_equals_the_tool(tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    text = data_file("text.txt")
    names = []
    for k in range(200):
        name = "%03d.vlx" % k
        start = (k * 6151) % (len(text) - 8000)
        (tmp_path / name).write_bytes(quillfen.compress(text[start:start + 2000 + 29 * k], threads=1))
        names.append(name)
    bad = bytearray((tmp_path / names[150]).read_bytes())
    bad[-3] ^= 0x20
    (tmp_path / "bad.vlx").write_bytes(bad)
    monkeypatch.chdir(tmp_path)
    patterns = ["the", "*sword*", "$$$", "ee"]
    code, console, _, log = tool_search(tmp_path, names, patterns)
    assert code == 0

    # Worker processes start in the working directory, so the relative
    # names hold there as well.
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                                  timeout=120, silence_logs=40) as cluster, \
            distributed.Client(cluster, timeout=120) as client:
        assert len(client.scheduler_info()["workers"]) == 3
        result = quillfen.dask.search(names, patterns, client, threads=1, timeout=240)
        assert result.report() == console
        assert result.log == log

        listed = names[:120] + ["bad.vlx"] + names[120:]
        code, console, message, _ = tool_search(tmp_path, listed, patterns)
        with pytest.raises(quillfen.CorruptDataError) as e:
            quillfen.dask.search(listed, patterns, client, threads=1, timeout=240)
        assert str(e.value) == message and e.value.exit_code == code
        assert e.value.partial.report(done=False) + "Decompressing 'bad.vlx' ...\n" == console
