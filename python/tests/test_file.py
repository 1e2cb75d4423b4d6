"""quillfen.open and QuillfenFile: every mode, seeks, lines, file objects."""

import io
import os
import random

import pytest

import quillfen
from conftest import run_tool


@pytest.fixture(scope="module")
def lines_text():
    # Lines of many lengths, some empty, a few with CR LF, and no LF at the end.
    rng = random.Random(7)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\xc3\xa9t\xc3\xa9", b"x" * 300]
    out = []
    for k in range(40000):
        line = b" ".join(rng.choice(words) for _ in range(rng.randrange(0, 9)))
        out.append(line + (b"\r\n" if k % 97 == 0 else b"\n"))
    return b"".join(out) + b"last line without LF"


@pytest.fixture(scope="module")
def archive(tmp_path_factory, lines_text):
    """Three 1 MiB blocks and a short one, written by the tool."""
    d = tmp_path_factory.mktemp("archive")
    data = (lines_text * 3)[:3 * 1048576 + 12345]
    (d / "data").write_bytes(data)
    code, _, err = run_tool("e", str(d / "data"), str(d / "data.vlx"), "-b1")
    assert code == 0, err
    return d / "data.vlx", data


def restore_with_tool(path, tmp_path):
    out = tmp_path / "restored"
    code, _, err = run_tool("d", str(path), str(out))
    assert code == 0, err
    return out.read_bytes()


def test_binary_modes_round_trip(tmp_path, lines_text):
    path = tmp_path / "a.vlx"
    with quillfen.open(path, "wb", block_size=1) as f:
        for i in range(0, len(lines_text), 100000):
            assert f.write(lines_text[i:i + 100000]) == len(lines_text[i:i + 100000])
        assert f.tell() == len(lines_text)
    assert path.read_bytes() == quillfen.compress(lines_text, block_size=1)
    with quillfen.open(path) as f:
        assert f.read() == lines_text
        assert f.read() == b""
    # "xb" refuses an existing file and leaves it as it was.
    with pytest.raises(FileExistsError):
        quillfen.open(path, "xb")
    assert quillfen.open(path).read() == lines_text
    with quillfen.open(tmp_path / "new.vlx", "xb") as f:
        f.write(b"exclusive")
    assert quillfen.decompress((tmp_path / "new.vlx").read_bytes()) == b"exclusive"


def test_append_extends_the_archive_for_the_tool_too(tmp_path, lines_text):
    path = tmp_path / "a.vlx"
    with quillfen.open(path, "ab", block_size=1) as f:  # no file yet: a new archive
        f.write(lines_text[:1500000])
    with quillfen.open(path, "ab") as f:
        f.write(lines_text[1500000:])
    with quillfen.open(path, "ab") as f:
        pass  # nothing added: still a valid archive
    assert restore_with_tool(path, tmp_path) == lines_text
    assert quillfen.open(path).read() == lines_text
    entries = quillfen.info(path)
    assert [e.offset for e in entries] == [0, 1048576, 1500000]
    assert sum(e.data_size for e in entries) == len(lines_text)
    with pytest.raises(quillfen.NotAnArchiveError):
        (tmp_path / "plain").write_bytes(b"plain text, no archive")
        quillfen.open(tmp_path / "plain", "ab")


@pytest.mark.parametrize("newline", [None, "", "\n"])
def test_text_modes_round_trip(tmp_path, newline):
    text = "première ligne\nzweite Zeile\r\nthird\n" * 500 + "end"
    path = tmp_path / "t.vlx"
    with quillfen.open(path, "wt", encoding="utf-8", newline=newline) as f:
        f.write(text)
    with quillfen.open(path, "rt", encoding="utf-8", newline=newline) as f:
        back = f.read()
    with open(tmp_path / "plain.txt", "w", encoding="utf-8", newline=newline) as f:
        f.write(text)
    with open(tmp_path / "plain.txt", encoding="utf-8", newline=newline) as f:
        assert back == f.read()
    with quillfen.open(path, "rt", encoding="ascii", errors="replace") as f:
        assert "\ufffd" in f.read()


def test_file_objects_round_trip(lines_text):
    sink = io.BytesIO()
    with quillfen.open(sink, "wb") as f:
        f.write(lines_text)
    assert not sink.closed  # a file object given stays open, as in bz2
    assert sink.getvalue() == quillfen.compress(lines_text)
    with quillfen.open(io.BytesIO(sink.getvalue())) as f:
        assert f.read(100) == lines_text[:100]
        assert f.seek(-20, io.SEEK_END) == len(lines_text) - 20
        assert f.read() == lines_text[-20:]


class Pipe(io.RawIOBase):
    """A stream that only reads, a few bytes at a time."""

    def __init__(self, data):
        self._data, self._pos = data, 0

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), 1000, len(self._data) - self._pos)
        b[:n] = self._data[self._pos:self._pos + n]
        self._pos += n
        return n


def test_a_stream_reads_in_order_and_seeks_only_forward(archive):
    path, data = archive
    with quillfen.open(Pipe(path.read_bytes())) as f:
        assert not f.seekable()
        assert f.read(10) == data[:10]
        assert f.seek(2000000) == 2000000  # read on, never decoded twice
        assert f.read(10) == data[2000000:2000010]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)


def test_random_seeks_and_reads_equal_the_data(archive):
    path, data = archive
    rng = random.Random(36)
    sources = [(quillfen.open(path), 1000), (quillfen.open(io.BytesIO(path.read_bytes())), 200)]
    for f, seeks in sources:
        with f:
            for _ in range(seeks):
                where = rng.randrange(len(data) + 10)
                n = rng.choice([1, 100, 5000, 300000])
                whence = rng.choice([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END])
                if whence == io.SEEK_SET:
                    assert f.seek(where) == where
                elif whence == io.SEEK_CUR:
                    assert f.seek(where - f.tell(), io.SEEK_CUR) == where
                else:
                    assert f.seek(where - len(data), io.SEEK_END) == where
                assert f.read(n) == data[where:where + n]
                assert f.tell() == min(where + n, max(where, len(data)))


def test_line_iteration_equals_the_lines(archive):
    path, data = archive
    want = [w for w in io.BytesIO(data)]  # lines end at LF only, as in files
    with quillfen.open(path) as f:
        assert list(f) == want
    with quillfen.open(path) as f:
        f.seek(1048570)  # lines after a seek into the second block
        assert list(f) == [w for w in io.BytesIO(data[1048570:])]
    with quillfen.open(path, "rt", encoding="utf-8", newline="") as f:
        assert list(f) == [w for w in io.StringIO(data.decode("utf-8"), newline="")]
    with quillfen.open(path) as f:
        assert f.readline(3) == data[:3]
        assert f.peek(1)[:1] == data[3:4]
        assert f.readlines(1) == [w for w in io.BytesIO(data[3:])][:1]


def test_readinto_and_closed_file(archive):
    path, data = archive
    f = quillfen.open(path)
    buf = bytearray(1500000)
    assert f.readinto(buf) == len(buf) and buf == data[:len(buf)]
    f.close()
    f.close()
    assert f.closed
    with pytest.raises(ValueError):
        f.read()
    with pytest.raises(ValueError):
        quillfen.open(path, "rw")
    with pytest.raises(ValueError):
        quillfen.open(path, "rb", encoding="utf-8")
    with quillfen.open(path) as f, pytest.raises(io.UnsupportedOperation):
        f.write(b"x")
