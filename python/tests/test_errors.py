"""Damaged, cut and foreign archives: the right quillfen.Error subclass, with
the message and exit code of the tool's restore of the same file."""

import io

import pytest

import quillfen
from conftest import data_file, run_tool, tool_message


def damaged(archive, how):
    a = bytearray(archive)
    if how == "payload":
        a[len(a) // 2] ^= 0x01
    elif how == "block-header":
        a[8 + 10 + 4] ^= 0x10  # data_size, covered by the header checksum
    elif how == "signature":
        a[0:4] = b"vlz#"
    elif how == "cut-in-block":
        del a[len(a) - 100:]
    elif how == "cut-at-entry":
        del a[8 + 10 + int.from_bytes(a[18:22], "little"):]  # after the first entry
    elif how == "cut-in-header":
        del a[6:]
    elif how == "descriptor":
        a[8 + 8] = 0x80  # record size -128
    return bytes(a)


CASES = [
    ("payload", quillfen.CorruptDataError),
    ("block-header", quillfen.CorruptDataError),
    ("descriptor", quillfen.CorruptDataError),
    ("signature", quillfen.NotAnArchiveError),
    ("cut-in-header", quillfen.NotAnArchiveError),
    ("cut-in-block", quillfen.TruncatedError),
    ("cut-at-entry", quillfen.TruncatedError),
]


@pytest.fixture(scope="module")
def archive():
    # Two blocks, so that an archive cut after the first entry is cut at an
    # entry boundary.
    return quillfen.compress(data_file("text.txt")[:1100000], block_size=1)


@pytest.mark.parametrize("how,kind", CASES, ids=[c[0] for c in CASES])
def test_damage_raises_the_tools_failure(tmp_path, archive, how, kind):
    path = tmp_path / ("%s.vlx" % how)
    path.write_bytes(damaged(archive, how))
    code, _, err = run_tool("d", str(path), str(tmp_path / "out"))
    assert code != 0
    with pytest.raises(kind) as e:
        quillfen.open(path).read()
    assert str(e.value) == tool_message(err)
    assert e.value.exit_code == code
    # Random access (a seek back) reads through the archive handle instead.
    with pytest.raises(kind) as e:
        with quillfen.open(path) as f:
            f.seek(5)
            f.seek(0)
            f.read()
    assert e.value.exit_code == code
    # In memory the name is "<bytes>"; the kind and exit code stay the same.
    with pytest.raises(kind) as e:
        quillfen.decompress(path.read_bytes())
    assert e.value.exit_code == code
    with pytest.raises(kind):
        quillfen.open(io.BytesIO(path.read_bytes())).read()


def test_truncated_is_an_eof_error_and_memory_a_memory_error():
    assert issubclass(quillfen.TruncatedError, EOFError)
    assert issubclass(quillfen.OutOfMemoryError, MemoryError)


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        quillfen.open(tmp_path / "missing.vlx")
    with pytest.raises(quillfen.Error):
        quillfen.info(tmp_path / "missing.vlx")
