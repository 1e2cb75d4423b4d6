#!/bin/sh
# Installs the build dependencies, builds in Release, then compresses a real
# text that ships with Debian, test-decodes it, restores it and compares.
set -e
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat /usr/share/common-licenses/* > "$work/licenses.txt"
./build/quillfen e "$work/licenses.txt" "$work/licenses.txt.vlx"
./build/quillfen D "$work/licenses.txt.vlx" unused
./build/quillfen d "$work/licenses.txt.vlx" "$work/restored.txt"
cmp "$work/licenses.txt" "$work/restored.txt"
ls -l "$work/licenses.txt" "$work/licenses.txt.vlx"
echo "round trip exact"
