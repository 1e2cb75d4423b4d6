#!/bin/bash
# The search mode on an archive of about 1 GB of text, more than its 384 MiB
# buffer: the archive is made cheaply by compressing the text corpus once and
# repeating its entries under new offsets (COPIES times: the data is the
# text COPIES times over), and `quillfen _` runs over it with exact and
# wildcard patterns under /usr/bin/time.  Its counts are checked against a
# plain overlapping count and its log against the matching lines (both
# computed from the text once: the copies follow each other, so what
# crosses from one copy into the next is counted too), and its peak memory
# is reported.
#
# Usage: bench/search_large.sh QUILLFEN_BIN TEXT [COPIES, default 25] [THREADS]
# Prints the time, the peak memory and OK; exits 1 on a wrong count or log.
set -u -o pipefail
export LC_ALL=C
bin=$(realpath "${1:?quillfen binary}") text=$(realpath "${2:?text corpus}") copies=${3:-25}
threads=${4:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/search_large.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# Exact patterns, and wildcard ones of the form *word* (a line that holds
# the word, ASCII case folded, of at most 960 bytes).
printf '%s\n' heart Latin '*ferment*' '*zymurgy*' > QUILLFEN.ini
echo big.vlx > QUILLFEN.lst
env OMP_NUM_THREADS="$threads" "$bin" e "$text" one.vlx > /dev/null || exit 1
python3 - one.vlx big.vlx "$copies" "$(wc -c < "$text")" <<'PY' || exit 1
import struct, sys
one, out, copies, size = open(sys.argv[1], "rb").read(), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
entries, p = [], 8
while p < len(one):
    n = 10 + struct.unpack_from("<i", one, p + 10)[0]
    entries.append(one[p:p + n])
    p += n
with open(out, "wb") as f:
    f.write(one[:4] + struct.pack("<i", len(entries) * copies))
    for k in range(copies):
        for e in entries:
            f.write(struct.pack("<q", struct.unpack_from("<q", e, 0)[0] + k * size) + e[8:])
PY
echo "archive: $(wc -c < big.vlx) bytes for $((copies * $(wc -c < "$text"))) bytes of text, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

start=$(date +%s.%N)
env OMP_NUM_THREADS="$threads" /usr/bin/time -f '%M' -o peak.kb "$bin" _ > console.txt 2> errors.txt
code=$?
end=$(date +%s.%N)
[ $code -eq 0 ] || { cat console.txt errors.txt; echo "quillfen _ failed ($code)"; exit 1; }
printf 'search: %.2f s, peak %d MB\n' "$(echo "$end - $start" | bc)" $(( $(cat peak.kb) / 1024 ))

python3 - "$text" "$copies" console.txt QUILLFEN.log <<'PY'
import re, sys
text, copies = open(sys.argv[1], "rb").read(), int(sys.argv[2])
console, log = open(sys.argv[3], "rb").read().decode("latin-1"), open(sys.argv[4], "rb").read()
def overlapping(data, p):
    n, i = 0, data.find(p)
    while i >= 0:
        n, i = n + 1, data.find(p, i + 1)
    return n
ok = True
got = dict(re.findall(r"for '([^']*)' \.\.\.\n\w+_totalhits: (\d+)", console))
expected_log = b""
for p in ["heart", "Latin", "*ferment*", "*zymurgy*"]:
    if p.startswith("*"):
        word = p.strip("*").encode().lower()
        hit = lambda l: len(l) <= 960 and word in l.lower()
        lines = text.split(b"\n")
        mids = b"".join(l + b"\n" for l in lines[1:-1] if hit(l))
        if text.endswith(b"\n"):
            first = lines[0] + b"\n" if hit(lines[0]) else b""
            hits = (first + mids) * copies
        else:
            # The last line of a copy runs on into the first of the next.
            first, joined, last = lines[0], lines[-1] + lines[0], lines[-1]
            hits = (first + b"\n" if hit(first) else b"") + mids
            hits += ((joined + b"\n" if hit(joined) else b"") + mids) * (copies - 1)
            hits += last + b"\n" if hit(last) else b""
        want = hits.count(b"\n")
        expected_log += hits
    else:
        b = p.encode()
        edge = text[-(len(b) - 1):] + text[:len(b) - 1] if len(b) > 1 else b""
        want = overlapping(text, b) * copies + overlapping(edge, b) * (copies - 1)
    if int(got.get(p, -1)) != want:
        print(f"{p}: {got.get(p)} instead of {want}")
        ok = False
if log != expected_log:
    print(f"log: {len(log)} bytes instead of {len(expected_log)}")
    ok = False
print("OK: counts and log as a plain count gives" if ok else "WRONG")
sys.exit(0 if ok else 1)
PY
