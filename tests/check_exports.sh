#!/bin/sh
# check_exports.sh LIBRARY HEADER... - the shared library exports exactly the
# functions that the public headers declare, each marked VLX_API, and nothing
# else (no internal stage, no C++ name, no OpenMP lock).
set -eu
lib=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A declaration starts at the beginning of a line with its return type.
cat "$@" | grep -E '^[A-Za-z_][A-Za-z0-9_ ]*[ *]+[a-z_0-9]+\(' | grep -v '^#' | grep -v '^typedef ' > "$tmp/decl"
unmarked=$(grep -v '^VLX_API ' "$tmp/decl" || true)
if [ -n "$unmarked" ]; then
  echo "declared without VLX_API:"; echo "$unmarked"; exit 1
fi
sed -E 's/^[^(]*[ *]([a-z_0-9]+)\(.*/\1/' "$tmp/decl" | sort > "$tmp/declared"
nm -D --defined-only "$lib" | awk '{print $NF}' | sort > "$tmp/exported"
if ! diff -u "$tmp/declared" "$tmp/exported"; then
  echo "exports of $lib differ from the declarations in $* (- declared only, + exported only)"
  exit 1
fi
echo "$(wc -l < "$tmp/exported") functions exported, as declared"
