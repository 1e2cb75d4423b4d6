#!/bin/sh
# check_man.sh PAGE [TOOL] - the man page must pass mandoc's lint and render
# with groff without a single warning (exits 77, skipped, when neither tool
# exists); given the quillfen binary, its SWITCHES section must list exactly
# the switch letters of the tool's usage text.
set -u
page=$1 tool=${2:-}
checked=0 failed=0
if [ -n "$tool" ]; then
  from_usage=$("$tool" | sed -n 's/^  -\([A-Za-z]\).*/\1/p' | sort -u | tr '\n' ' ')
  from_page=$(sed -n '/^\.SH SWITCHES/,/^\.SH /p' "$page" |
              sed -n 's/^\.BI* \\-\([A-Za-z]\).*/\1/p' | sort -u | tr '\n' ' ')
  if [ "$from_usage" != "$from_page" ]; then
    echo "switches of the usage text: $from_usage"
    echo "switches of the man page:   $from_page"
    failed=1
  fi
fi
if command -v mandoc >/dev/null 2>&1; then
  checked=1
  mandoc -T lint -W style "$page" || failed=1
fi
if command -v groff >/dev/null 2>&1; then
  checked=1
  out=$(groff -man -ww -z "$page" 2>&1)
  if [ -n "$out" ]; then echo "$out"; failed=1; fi
fi
[ "$failed" -eq 0 ] || exit 1
[ "$checked" -eq 1 ] || { echo "neither mandoc nor groff is installed"; exit 77; }
