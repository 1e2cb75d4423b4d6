#!/bin/bash
# Builds the benchmark corpora from files that Debian packages install, and
# nothing else:
#   text.dict   the full text of the GCIDE dictionary             (dict-gcide)
#   source.tar  a tarball of the core kernel sources              (linux-source-6.1)
#   speech.wav  16-bit mono speech read from the GPL text         (espeak-ng)
#   code.so     shared libraries of the system, concatenated      (libc6, libstdc++6, ...)
#   mix.cat     the four above, twice over, then the text again: 200 MB and more
#               of text, source, code and audio in 12 MiB blocks (about 20)
# With --quick each corpus is cut to a small size so the whole comparison runs
# in about a minute.  A corpus whose package is missing is skipped with a
# message; the corpora already built in the directory are reused.
#
# Usage: bench/corpus.sh [--quick] DIR
# Prints the names of the corpora that DIR holds afterwards, one a line.
set -u -o pipefail
export LC_ALL=C

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
dir=${1:?usage: corpus.sh [--quick] DIR}
mkdir -p "$dir"
say() { echo "corpus: $*" >&2; }

if [ $quick = 1 ]; then
  text_max=$((1 << 20)) source_max=$((1 << 20)) speech_max=$((512 << 10)) code_max=$((1 << 20))
else
  text_max=0 source_max=0 speech_max=$((8 << 20)) code_max=$((16 << 20))
fi

# cut_to MAX FILE: keep the first MAX bytes of FILE (0 keeps it whole).
cut_to() {
  if [ "$1" -gt 0 ] && [ "$(stat -c %s "$2")" -gt "$1" ]; then
    head -c "$1" "$2" > "$2.cut" && mv "$2.cut" "$2"
  fi
}

# The dictionary's text as shipped, gunzipped (dictzip is gzip-compatible).
build_text() {
  local src=/usr/share/dictd/gcide.dict.dz
  [ -r $src ] || { say "skip text.dict: $src missing (apt-get install dict-gcide)"; return; }
  gzip -dc $src > "$dir/text.dict.tmp" || return
  cut_to $text_max "$dir/text.dict.tmp"
  mv "$dir/text.dict.tmp" "$dir/text.dict"
}

# Core kernel sources (C, headers, Makefiles, Kconfig): the directories below,
# re-tarred in name order with neutral owners so that every machine gets the
# same bytes from the same package version.  The package's tarball is sorted;
# the quick corpus only needs block/ and crypto/, which lie in its first 200 MB,
# so its stream is not read to the end.
build_source() {
  local src=/usr/src/linux-source-6.1.tar.xz top=linux-source-6.1
  [ -r $src ] || { say "skip source.tar: $src missing (apt-get install linux-source-6.1)"; return; }
  command -v xz > /dev/null || { say "skip source.tar: xz missing (apt-get install xz-utils)"; return; }
  local dirs="block certs crypto init io_uring ipc kernel lib mm security virt" limit=cat
  [ $quick = 1 ] && dirs="block crypto" limit="head -c 200M"
  local members="" d
  for d in $dirs; do members="$members $top/$d"; done
  local x="$dir/source.x"
  rm -rf "$x" && mkdir -p "$x"
  # tar complains about the stream cut short by head; the members it needs are complete.
  xz -dc $src | $limit | tar -x -C "$x" $members 2>/dev/null
  if [ ! -d "$x/$top/block" ]; then
    say "skip source.tar: no kernel sources extracted from $src"; rm -rf "$x"; return
  fi
  (cd "$x" && tar --sort=name --owner=0 --group=0 --numeric-owner --format=gnu -cf ../source.tar.tmp $top) || return
  rm -rf "$x"
  cut_to $source_max "$dir/source.tar.tmp"
  mv "$dir/source.tar.tmp" "$dir/source.tar"
}

# espeak-ng's default voice (22050 Hz, 16-bit, mono) reading the GPL texts;
# the WAV is cut to the corpus size, so its header's length field overstates it.
build_speech() {
  command -v espeak-ng > /dev/null || { say "skip speech.wav: espeak-ng missing (apt-get install espeak-ng)"; return; }
  local lic=/usr/share/common-licenses
  cat $lic/GPL-3 $lic/GPL-2 | espeak-ng --stdout 2>/dev/null | head -c "$speech_max" > "$dir/speech.wav.tmp"
  [ -s "$dir/speech.wav.tmp" ] || { say "skip speech.wav: espeak-ng produced nothing"; rm -f "$dir/speech.wav.tmp"; return; }
  mv "$dir/speech.wav.tmp" "$dir/speech.wav"
}

# Executable code: shared libraries that nearly every Debian 12 system has, in
# this order, then any other library of the multiarch directory by name, until
# the corpus size is reached.  The list actually used is kept in code.so.list.
build_code() {
  local libdir
  libdir=/usr/lib/$(gcc -print-multiarch 2> /dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH 2> /dev/null || echo "$(uname -m)-linux-gnu")
  [ -d "$libdir" ] || libdir=/usr/lib
  local preferred="libc.so.6 libstdc++.so.6 libcrypto.so.3 libm.so.6 libapt-pkg.so.6.0
    libsystemd.so.0 libgnutls.so.30 libdb-5.3.so libunistring.so.2 libsqlite3.so.0
    libp11-kit.so.0 libssl.so.3 libzstd.so.1 libgmp.so.10 libpcre2-8.so.0 libnettle.so.8
    libhogweed.so.6 liblzma.so.5 libgcrypt.so.20 libidn2.so.0 libtasn1.so.6 libz.so.1
    libbz2.so.1.0 libselinux.so.1 libgcc_s.so.1 libgomp.so.1 libffi.so.8 libcap.so.2"
  local total=0 f real size list="$dir/code.so.list.tmp"
  : > "$list"
  {
    for f in $preferred; do [ -e "$libdir/$f" ] && echo "$libdir/$f"; done
    find "$libdir" -maxdepth 1 -type f -name 'lib*.so*' | sort
  } | while read -r f; do
    real=$(readlink -f "$f")
    grep -qxF "$real" "$list" && continue
    size=$(stat -c %s "$real")
    echo "$real" >> "$list"
    total=$((total + size))
    [ $total -ge $code_max ] && break
  done
  [ -s "$list" ] || { say "skip code.so: no shared libraries in $libdir"; return; }
  xargs cat < "$list" > "$dir/code.so.tmp"
  cut_to $code_max "$dir/code.so.tmp"
  mv "$list" "$dir/code.so.list"
  mv "$dir/code.so.tmp" "$dir/code.so"
}

# Many blocks of every kind, for the drivers' sharing of threads among blocks
# and the stages inside them.  Built from whatever of the four corpora exist.
build_mix() {
  local parts="" c
  for c in text.dict source.tar code.so speech.wav; do [ -s "$dir/$c" ] && parts="$parts $dir/$c"; done
  [ -n "$parts" ] || { say "skip mix.cat: no other corpus"; return; }
  # shellcheck disable=SC2086 # parts is a list of files
  cat $parts $parts $([ -s "$dir/text.dict" ] && echo "$dir/text.dict") > "$dir/mix.cat.tmp" || return
  mv "$dir/mix.cat.tmp" "$dir/mix.cat"
}

for c in text.dict source.tar speech.wav code.so mix.cat; do
  if [ ! -s "$dir/$c" ]; then
    case $c in
      text.dict) build_text ;;
      source.tar) build_source ;;
      speech.wav) build_speech ;;
      code.so) build_code ;;
      mix.cat) build_mix ;;
    esac
  fi
  [ -s "$dir/$c" ] && echo "$c"
done
exit 0
