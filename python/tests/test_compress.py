"""compress, decompress, Compressor and Decompressor against the tool."""

import os

import pytest

import quillfen
from conftest import data_file, run_tool, switch_keywords


def golden_input(name):
    text128 = data_file("text.txt")[:131072]
    if name == "text128":
        return text128
    if name == "tiny10":
        return text128[:10]
    if name == "twoway":
        return text128 + text128[::-1]
    if name == "mixed":
        return text128 + b"".join(data_file(f) for f in ("samples16.raw", "noise.bin", "rgb24.raw", "binary.bin"))
    if name == "empty":
        return b""
    return data_file(name)


# The switch sets of the golden archives, with the inputs they were made of.
GOLDEN = [
    ("text128", "-m0"), ("text128", "-m1"), ("text128", "-m2"), ("text128", ""), ("text128", "-f"),
    ("text128", "-fm0T"), ("text128", "-H10M4"), ("text128", "-H20M32"), ("text128", "-p"), ("text128", "-T"),
    ("samples16.raw", "-r"), ("rgb24.raw", "-rT"), ("text128", "-cp"), ("twoway", "-sca"), ("mixed", "-srca"),
    ("noise.bin", ""), ("tiny10", "-cp"), ("text.txt", "-b1t"), ("text.txt", "-b1tf"), ("empty", ""),
]


@pytest.mark.parametrize("name,group", GOLDEN, ids=["%s%s" % g for g in GOLDEN])
def test_compress_equals_the_tool_byte_for_byte(tmp_path, name, group):
    data = golden_input(name)
    (tmp_path / "in").write_bytes(data)
    args = ["e", str(tmp_path / "in"), str(tmp_path / "tool.vlx")] + ([group] if group else [])
    code, _, err = run_tool(*args)
    assert code == 0, err
    tool = (tmp_path / "tool.vlx").read_bytes()
    kw = switch_keywords(group)
    assert quillfen.compress(data, **kw) == tool
    # The same archive from pieces of odd sizes, and with another thread count.
    c = quillfen.Compressor(**kw)
    pieces = [c.compress(data[i:i + 77777]) for i in range(0, len(data), 77777)]
    assert b"".join(pieces) + c.flush() == tool
    if len(data) < 300000:
        assert quillfen.compress(data, threads=2, **kw) == tool
    assert quillfen.decompress(tool) == data


def test_switches_out_of_range_are_refused():
    for kw in ({"block_size": 0}, {"block_size": 1025}, {"sorter": "lz"}, {"contexts": 4},
               {"lzp_hash_bits": 9}, {"lzp_min_length": 256}, {"threads": 0}):
        with pytest.raises(ValueError):
            quillfen.compress(b"x", **kw)


def test_compressor_refuses_use_after_flush():
    c = quillfen.Compressor()
    c.compress(b"abc")
    assert quillfen.decompress(c.flush()) == b"abc"
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        c.flush()


@pytest.mark.parametrize("step,max_length", [(1, -1), (4096, 1000), (10 ** 9, 1), (333, 70000)])
def test_decompressor_in_pieces(text, step, max_length):
    data = text[:300000]
    stream = quillfen.compress(data, block_size=1) + b"trailing bytes"
    d = quillfen.Decompressor()
    out, pos = [], 0
    while not d.eof:
        piece = b""
        if d.needs_input:
            assert pos < len(stream)
            piece = stream[pos:pos + step]
            pos += len(piece)
        got = d.decompress(piece, max_length)
        assert max_length < 0 or len(got) <= max_length
        out.append(got)
    assert b"".join(out) == data
    assert d.unused_data + stream[pos:] == b"trailing bytes"
    with pytest.raises(EOFError):
        d.decompress(b"x")


def test_decompressor_reports_damage():
    archive = bytearray(quillfen.compress(b"hello, world\n" * 1000))
    archive[-5] ^= 0x40
    d = quillfen.Decompressor()
    with pytest.raises(quillfen.CorruptDataError):
        d.decompress(bytes(archive))
    with pytest.raises(quillfen.NotAnArchiveError):
        quillfen.Decompressor().decompress(b"PK\x03\x04 not an archive")


def test_threads_compress_at_once(text):
    # Calls on four Python threads at once share no state: each gives the
    # same archive.
    import concurrent.futures
    data = text[:200000]
    want = quillfen.compress(data, threads=1)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda _: quillfen.compress(data, threads=1), range(4)))
    assert got == [want] * 4
    assert quillfen.decompress(want) == data
