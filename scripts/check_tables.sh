#!/bin/sh
# Runs each table generator and compares what it writes with the committed
# table, so that a table edited by hand, or a generator changed without its
# table written again, fails the test suite.  The qlfc tables name the
# command that wrote them on their third line; it is run as it stands there.
# Usage: check_tables.sh [SOURCE_DIR]
set -e
src=${1:-$(dirname "$0")/..}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# compare TABLE GENERATED COMMAND
compare() {
  if cmp -s "$src/$1" "$2"; then
    echo "$1: as $3 writes it"
  else
    echo "$1 differs from what $3 writes:"
    diff -u "$src/$1" "$2" | head -n 20
    status=1
  fi
}

# The command line a qlfc table was written with, and its arguments.
arguments() {
  sed -n "3s|^ \*   python3 scripts/$2\(.*\) > $1\$|\1|p" "$src/$1"
}

python3 "$src/scripts/gen_log2_table.py" "$tmp/log2_table.h"
compare filters/log2_table.h "$tmp/log2_table.h" scripts/gen_log2_table.py

for pair in qlfc/tables.cpp:gen_qlfc_tables.py qlfc/context_maps.cpp:gen_qlfc_maps.py; do
  table=${pair%%:*} script=${pair#*:}
  if ! sed -n 3p "$src/$table" | grep -q "^ \*   python3 scripts/$script.* > $table\$"; then
    echo "$table does not name its command on line 3"
    status=1
    continue
  fi
  # shellcheck disable=SC2046 # the arguments are words of the command line
  (cd "$src" && python3 "scripts/$script" $(arguments "$table" "$script")) > "$tmp/out"
  compare "$table" "$tmp/out" "scripts/$script$(arguments "$table" "$script")"
done
exit $status
