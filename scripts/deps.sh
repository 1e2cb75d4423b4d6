#!/bin/sh
# Installs what building and testing quillfen needs on Debian 12, when missing
# (mandoc and groff check the man page; python3 runs the table generators for
# their check; Python's development files, pybind11, pytest, Dask's distributed
# and venv build and test the Python package); arguments name further packages.
set -e
pkgs="build-essential cmake pkg-config libdivsufsort-dev libgtest-dev mandoc groff-base python3
  python3-dev pybind11-dev python3-pytest python3-distributed python3-venv python3-setuptools python3-wheel $*"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
