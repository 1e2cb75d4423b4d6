#!/bin/sh
# Peak memory (GNU time's maximum resident set) of the runs whose memory the
# tool bounds: compressing and restoring with and without a lowered memory
# figure (QUILLFEN_MEMORY_LIMIT), restoring to a pipe, a crafted block that
# claims 2 GiB, and two crafted search-mode bombs.  Prints figures, asserts
# nothing.
# Usage: bench/memory_bench.sh FILE [block_MiB] (default 8); needs
# build/quillfen, GNU time (/usr/bin/time) and python3.  FILE is real data of
# a few blocks or more, e.g. text.dict from bench/corpus.sh.
set -e
cd "$(dirname "$0")/.."
file=${1:?usage: bench/memory_bench.sh FILE [block_MiB]}
mib=${2:-8}
q=$(pwd)/build/quillfen
work=$(mktemp -d "${TMPDIR:-/tmp}/vlxmem.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$file" "$work/in"
cd "$work"

# peak LABEL COMMAND...: the command's peak resident memory in MiB and its exit code
peak() {
    label=$1
    shift
    set +e
    /usr/bin/time -f "%M" -o rss "$@" >out.log 2>err.log
    code=$?
    set -e
    printf '%-52s %8.1f MiB  exit %s\n' "$label" "$(echo "$(tail -n 1 rss) / 1024" | bc -l)" "$code"
}

"$q" e in in.vlx -b"$mib" >/dev/null
need=$(echo "$mib * 1048576 * 11 / 2 + 8 * 1048576" | bc)
two=$((need * 2 + need / 2))
echo "input $(wc -c <in) bytes, -b$mib; one block needs about $((need >> 20)) MiB by the estimate"
peak "e, all threads" "$q" e in x.vlx -b"$mib"
peak "e, figure for 2 blocks ($((two >> 20)) MiB)" env QUILLFEN_MEMORY_LIMIT=$two "$q" e in x.vlx -b"$mib"
peak "d to a file, all threads" "$q" d in.vlx x
peak "d to a file, figure for 2 blocks" env QUILLFEN_MEMORY_LIMIT=$two "$q" d in.vlx x
# Through cat; the exit code shown is the tool's, or 9 when the bytes differ.
cat >piped.sh <<'SH'
{ "$@"; echo $? >rc; } | cat >x
cmp -s x in || exit 9
exit "$(cat rc)"
SH
peak "d to a pipe, all threads" sh piped.sh "$q" d in.vlx -
peak "d to a pipe, figure for 2 blocks" sh piped.sh env QUILLFEN_MEMORY_LIMIT=$two "$q" d in.vlx -

# A 99-byte archive whose one stored block claims 2 GiB of data.
python3 - <<'PY'
import struct, zlib
def header(block, data):
    h = struct.pack('<iiIiI', block, data, 0, 0, 0xFFFFFFFF)
    return h + struct.pack('<I', zlib.crc32(h))
a = b'vlx#' + struct.pack('<i', 1) + struct.pack('<qbb', 0, 1, 1) + header(64, 0x7FFFFFF0 - 24)
open('big.vlx', 'wb').write(a.ljust(99, b'\0'))
PY
peak "d of a block claiming 2 GiB (99 bytes)" "$q" d big.vlx x

# Search bombs: 16 entries of one 64 MiB block of zeros, all past the 384 MiB
# buffer, or all at offset 0 so that their sum passes it.
head -c $((64 << 20)) /dev/zero >zero
"$q" e zero zero.vlx -b64 >/dev/null
python3 - <<'PY'
import struct
a = open('zero.vlx', 'rb').read()
entry = a[8 + 10:]
for name, offset in (('past.vlx', 350 << 20), ('piled.vlx', 0)):
    open(name, 'wb').write(b'vlx#' + struct.pack('<i', 16) +
                           b''.join(struct.pack('<qbb', offset, 1, 1) + entry for _ in range(16)))
PY
printf 'x\n' >QUILLFEN.ini
for bomb in past piled; do
    printf '%s.vlx\n' "$bomb" >QUILLFEN.lst
    peak "search bomb: 16 x 64 MiB, $bomb ($(wc -c <$bomb.vlx) bytes)" "$q" _
    peak "search bomb: $bomb, figure for 1 block" env QUILLFEN_MEMORY_LIMIT=$((400 << 20)) "$q" _
done
