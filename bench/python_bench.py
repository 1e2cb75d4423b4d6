"""python_bench.py --input FILE [--pairs N] [--build DIR]

The Python package against the tool on one file (dict-gcide: text.dict as
bench/corpus.sh builds it; or $QUILLFEN_CORPUS), in alternated pairs (A B A B),
each figure the median of the pairs' ratios:

  decompress   quillfen.decompress(open(archive).read()) / `quillfen d archive /dev/null`
  read         quillfen.open(archive).read()              / the same restore
  random       a 100-byte read at a random offset on a freshly opened
               QuillfenFile (open, seek, read: one block decoded), beside the
               library's vlx_archive_pread on a fresh handle, the decode of
               one block alone (quillfen.decompress of an archive
               of one block of the same size), and the same read on a handle
               whose block is already decoded

Run on a Release build: python3 bench/python_bench.py --input DIR/text.dict
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--pairs", type=int, default=7)
    p.add_argument("--input", default=os.environ.get("QUILLFEN_CORPUS"), required="QUILLFEN_CORPUS" not in os.environ)
    p.add_argument("--build", default=os.path.join(here, "..", "build"))
    p.add_argument("--reads", type=int, default=30)
    args = p.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import quillfen

    tool = os.path.join(args.build, "quillfen")
    with tempfile.TemporaryDirectory() as work:
        archive = os.path.join(work, "in.vlx")
        subprocess.run([tool, "e", args.input, archive], check=True, stdout=subprocess.DEVNULL)
        size = os.path.getsize(args.input)
        with open(args.input, "rb") as f:
            original = f.read()

        def tool_restore():
            subprocess.run([tool, "d", archive, "/dev/null"], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        def py_decompress():
            with open(archive, "rb") as f:
                out = quillfen.decompress(f.read())
            assert len(out) == size

        def py_read():
            with quillfen.open(archive) as f:
                out = f.read()
            assert len(out) == size

        assert quillfen.decompress(open(archive, "rb").read()) == original

        def timed(fn):
            t = time.perf_counter()
            fn()
            return time.perf_counter() - t

        def pairs(fn):
            ratios, a_times, b_times = [], [], []
            for _ in range(args.pairs):
                a = timed(tool_restore)
                b = timed(fn)
                a_times.append(a)
                b_times.append(b)
                ratios.append(b / a)
            return statistics.median(ratios), statistics.median(a_times), statistics.median(b_times)

        print("input %s, %d bytes; archive %d bytes, %d entries; load %s" % (
            args.input, size, os.path.getsize(archive), len(quillfen.info(archive)),
            open("/proc/loadavg").read().split()[0:3]))
        for name, fn in (("decompress", py_decompress), ("read", py_read)):
            ratio, a, b = pairs(fn)
            print("%-10s %.3f x the tool's restore (median of %d pairs; tool %.3f s, python %.3f s)" % (
                name, ratio, args.pairs, a, b))

        rng = random.Random(1)
        cold, warm = [], []
        for _ in range(args.reads):
            at = rng.randrange(size - 100)
            t = time.perf_counter()
            with quillfen.open(archive) as f:
                f.seek(at)
                got = f.read(100)
                cold.append(time.perf_counter() - t)
                assert got == original[at:at + 100]
                t = time.perf_counter()
                f.seek(at + 1000 if at + 1100 < size else at - 1000)
                f.read(100)
                warm.append(time.perf_counter() - t)
        # The library's own random read on a fresh handle, without the file
        # object around it.
        from quillfen import _quillfen
        raw = []
        for _ in range(min(args.reads, 10)):
            at = rng.randrange(size - 100)
            t = time.perf_counter()
            handle = _quillfen.Archive(archive, "path", {}, -1, archive)
            handle.pread(100, at)
            raw.append(time.perf_counter() - t)
            handle.close()
        block = quillfen.info(archive)[0].data_size
        one = quillfen.compress(original[:block])
        decode = []
        for _ in range(min(args.reads, 10)):
            decode.append(timed(lambda: quillfen.decompress(one)))
        print("random     100 bytes on a fresh QuillfenFile: median %.2f ms (max %.2f); vlx_archive_pread on a "
              "fresh handle %.2f ms; one %d-byte block alone decodes in %.2f ms; on a warm handle %.3f ms" % (
                  1e3 * statistics.median(cold), 1e3 * max(cold), 1e3 * statistics.median(raw), block,
                  1e3 * statistics.median(decode), 1e3 * statistics.median(warm)))


if __name__ == "__main__":
    main()
