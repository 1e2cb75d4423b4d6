"""python_roundtrip.py TOOL - with the quillfen package that this interpreter
imports, writes a real text that ships with Debian through quillfen.open,
checks that the archive is the one TOOL writes, and reads it back (in order,
after a seek, and as lines)."""

import glob
import os
import subprocess
import sys
import tempfile

import quillfen

tool = sys.argv[1]
with tempfile.TemporaryDirectory() as work:
    text = b"".join(open(p, "rb").read() for p in sorted(glob.glob("/usr/share/common-licenses/*"))
                    if os.path.isfile(p))
    source = os.path.join(work, "licenses.txt")
    with open(source, "wb") as f:
        f.write(text)
    archive = os.path.join(work, "licenses.txt.vlx")
    with quillfen.open(archive, "wb") as f:
        f.write(text)
    subprocess.run([tool, "e", source, archive + ".tool"], check=True, stdout=subprocess.DEVNULL)
    assert open(archive, "rb").read() == open(archive + ".tool", "rb").read(), "archive differs from the tool's"
    with quillfen.open(archive) as f:
        assert f.read() == text
        f.seek(len(text) // 2)
        assert f.read(100) == text[len(text) // 2:len(text) // 2 + 100]
    with quillfen.open(archive) as f:
        assert sum(1 for _ in f) == text.count(b"\n") + (not text.endswith(b"\n"))
    print("python round trip exact (%s, %d -> %d bytes)" % (os.path.dirname(quillfen.__file__), len(text),
                                                            os.path.getsize(archive)))
