#!/bin/sh
# Installs what building and testing quillfen needs on Debian 12, when missing
# (mandoc and groff check the man page); arguments name further packages.
set -e
pkgs="build-essential cmake pkg-config libdivsufsort-dev libgtest-dev mandoc groff-base $*"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
