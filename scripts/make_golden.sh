#!/bin/sh
# Makes the golden archives under tests/golden/ from the fixed inputs of
# tests/data/ and records, for each, the size and SHA-256 of what it restores
# and how it was made (tests/golden/MANIFEST).  tests/golden_test.cpp restores
# every one of them with one and with many threads.
#
# A golden archive is made once and never again: it stands for the archives
# that users already have.  This script only adds the archives that are
# missing; it never rewrites one, and an archive that a change no longer
# restores means the change broke the format, not that the archive is stale.
#
#   scripts/make_golden.sh [path of the quillfen binary, default build/quillfen]
set -eu
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/quillfen}")
data=tests/data
golden=tests/golden
manifest=$golden/MANIFEST
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$golden"

# The sub-block split follows the coder's thread team, so fix it.
OMP_NUM_THREADS=4
export OMP_NUM_THREADS

# Inputs made from the fixtures (see tests/golden/README for each).
head -c 131072 $data/text.txt >"$work/text128"
head -c 10 $data/text.txt >"$work/tiny10"
cat "$work/text128" $data/samples16.raw $data/noise.bin $data/rgb24.raw $data/binary.bin >"$work/mixed"
python3 - "$work/text128" "$work/twoway" <<'EOF'
import sys
text = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(text + text[::-1])
EOF
: >"$work/empty"
cp $data/text.txt $data/samples16.raw $data/rgb24.raw $data/noise.bin "$work/"

if [ ! -f "$manifest" ]; then
  cat >"$manifest" <<'EOF'
# Golden archives: name, size and SHA-256 of the restored data, and how the
# archive was made (OMP_NUM_THREADS=4 quillfen e <input> <name>.vlx <switches>;
# the inputs are described in README).  Never edit a line, only add new ones.
EOF
fi

# Entries of an archive in the reverse of their order.
reverse_entries() {
  python3 - "$1" "$2" <<'EOF'
import struct, sys
a = open(sys.argv[1], "rb").read()
entries, p = [], 8
while p < len(a):
    size = 10 + struct.unpack_from("<i", a, p + 10)[0]
    entries.append(a[p:p + size])
    p += size
open(sys.argv[2], "wb").write(a[:8] + b"".join(reversed(entries)))
EOF
}

# name | input | switches | what it pins
while IFS='|' read -r name input switches _; do
  [ -n "$name" ] || continue
  out=$golden/$name.vlx
  [ -f "$out" ] && continue
  if cut -f1 "$manifest" | grep -qx "$name"; then
    echo "$out is listed in $manifest but missing: take it back from git, do not remake it" >&2
    exit 1
  fi
  case $name in
  out-of-order)
    "$bin" e "$work/$input" "$work/in-order.vlx" $switches >/dev/null
    reverse_entries "$work/in-order.vlx" "$out"
    how="quillfen e $input $switches, then the entries in reverse order" ;;
  *)
    "$bin" e "$work/$input" "$out" $switches >/dev/null
    how="quillfen e $input ${switches:-(defaults)}" ;;
  esac
  size=$(wc -c <"$work/$input" | tr -d ' ')
  sum=$(sha256sum "$work/$input" | cut -d' ' -f1)
  printf '%s\t%s\t%s\t%s\n' "$name" "$size" "$sum" "$how" >>"$manifest"
  echo "made $out"
done <<'EOF'
st3|text128|-m0|Sort Transform of order 3
st4|text128|-m1|order 4
st5|text128|-m2|order 5
bwt|text128||BWT with sampled indexes, LZP -H16 -M128, four sub-blocks
fast|text128|-f|fast mode, four sub-blocks
fast-st3|text128|-fm0T|fast mode, one sub-block, Sort Transform
lzp-h10m4|text128|-H10M4|LZP with the smallest table and match
lzp-h20m32|text128|-H20M32|LZP with other parameters
no-lzp|text128|-p|LZP off
one-sub-block|text128|-T|no threads inside the block
reorder16|samples16.raw|-r|record size 2
reorder24|rgb24.raw|-rT|record size 3
preceding|text128|-cp|every block reversed
autodetect|twoway|-sca|two segments, directions 1 and 2
out-of-order|twoway|-sca|the entries of autodetect swapped
segments|mixed|-srca|segments of record sizes 1 to 4, both directions, a stored one
stored|noise.bin||a stored block
tiny-preceding|tiny10|-cp|a block the codec stores itself, reversed
blocks|text.txt|-b1t|two blocks of four sub-blocks each
blocks-fast|text.txt|-b1tf|the same in fast mode
empty|empty||no entries
dense|text.txt||one block sampled densely for parallel decoding
EOF
