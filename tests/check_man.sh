#!/bin/sh
# check_man.sh PAGE - the man page must pass mandoc's lint and render with
# groff without a single warning; exits 77 (skipped) when neither tool exists.
set -u
page=$1
checked=0 failed=0
if command -v mandoc >/dev/null 2>&1; then
  checked=1
  mandoc -T lint -W style "$page" || failed=1
fi
if command -v groff >/dev/null 2>&1; then
  checked=1
  out=$(groff -man -ww -z "$page" 2>&1)
  if [ -n "$out" ]; then echo "$out"; failed=1; fi
fi
[ "$checked" -eq 1 ] || { echo "neither mandoc nor groff is installed"; exit 77; }
exit "$failed"
