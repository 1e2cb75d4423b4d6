#!/bin/sh
# roundtrip.sh TOOL - with the quillfen binary TOOL, compresses a real text
# that ships with Debian, test-decodes it, restores it and compares.
set -e
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat /usr/share/common-licenses/* > "$work/licenses.txt"
"$tool" e "$work/licenses.txt" "$work/licenses.txt.vlx"
"$tool" D "$work/licenses.txt.vlx" unused
"$tool" d "$work/licenses.txt.vlx" "$work/restored.txt"
cmp "$work/licenses.txt" "$work/restored.txt"
ls -l "$work/licenses.txt" "$work/licenses.txt.vlx"
echo "round trip exact"
