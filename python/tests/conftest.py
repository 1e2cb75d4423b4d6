"""Fixtures of the quillfen package's suite: the tool that the package must
agree with (QUILLFEN_BIN), the project's test data (VLX_TEST_DATA), and the
tool's switches as the package's keywords."""

import os
import subprocess

import pytest

TOOL = os.environ.get("QUILLFEN_BIN", "quillfen")
DATA = os.environ.get("VLX_TEST_DATA", os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data"))


def data_file(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def run_tool(*args, cwd=None):
    """Runs the tool; returns (exit code, stdout bytes, stderr bytes)."""
    r = subprocess.run([TOOL, *args], cwd=cwd, capture_output=True, timeout=300)
    return r.returncode, r.stdout, r.stderr


def tool_message(stderr):
    """The tool's failure message as quillfen.Error carries it: without the
    line of the system's reason that the tool prints after it."""
    text = stderr.decode("utf-8", "surrogateescape").strip("\r\n")
    lines = text.split("\n")
    if len(lines) > 1 and lines[-1].startswith("System error: "):
        text = "\n".join(lines[:-1]).strip("\r\n")
    return text


def switch_keywords(group):
    """The tool's switch group ("-b1srca") as keywords of quillfen.compress."""
    kw = {}
    s = group.lstrip("-")
    i = 0
    while i < len(s):
        letter = s[i]
        i += 1
        j = i
        while j < len(s) and s[j].isdigit():
            j += 1
        number = s[i:j]
        if letter == "b":
            kw["block_size"] = int(number)
        elif letter == "m":
            kw["sorter"] = int(number) + 1
        elif letter == "H":
            kw["lzp_hash_bits"] = int(number)
        elif letter == "M":
            kw["lzp_min_length"] = int(number)
        elif letter == "c":
            kw["contexts"] = {"f": "following", "p": "preceding", "a": "auto"}[s[i]]
            j = i + 1
        elif letter == "f":
            kw["fast"] = True
        elif letter == "r":
            kw["reorder"] = True
        elif letter == "s":
            kw["segment"] = True
        elif letter == "p":
            kw.update(lzp=False, reorder=False, segment=False)
        elif letter == "t":
            kw["parallel_blocks"] = False
        elif letter == "T":
            kw.update(parallel_blocks=False, multicore=False)
        else:
            raise ValueError("switch " + letter)
        i = j
    return kw


@pytest.fixture
def text():
    return data_file("text.txt")
