#!/bin/sh
# check_install.sh [BUILD_DIR] - checks what `cmake --install` and `cpack`
# make of a finished build (default build/):
#  1. installs into a temporary prefix; builds examples/roundtrip.c there with
#     pkg-config only, against libvlx.so and against libvlx.a, and runs both;
#  2. builds the same example through the CMake package (find_package(vlx))
#     and runs it, and examples/read_range.c both ways, which reads a range
#     of an archive that the installed tool wrote;
#  3. runs the round trip of the demo with the installed quillfen and checks
#     that the man page is installed;
#  4. when the build has the Python package: imports quillfen from the
#     prefix and runs the Python round trip (scripts/python_roundtrip.py);
#  5. builds the Debian package with `cpack -G DEB`, unpacks it with dpkg -x
#     and runs the round trips with the quillfen tool and package it holds;
#  6. installs the Python package with pip from the source tree, without
#     network, into a virtual environment and runs the Python round trip.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
./scripts/deps.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
# quiet LOG COMMAND...: runs COMMAND into LOG, shows LOG only if it fails.
quiet() {
  log=$tmp/$1; shift
  "$@" > "$log" 2>&1 || { cat "$log"; echo "failed: $*"; exit 1; }
}

quiet install.log cmake --install "$build" --prefix "$prefix"
pcdir=$(dirname "$(find "$prefix" -name libvlx.pc)")
libdir=$(dirname "$pcdir")
echo "installed into the prefix: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"

echo "== example through pkg-config"
cp -r examples "$tmp/example"
PKG_CONFIG_PATH=$pcdir make -s -C "$tmp/example" roundtrip roundtrip-static read_range
readelf -d "$tmp/example/roundtrip" | grep -q 'NEEDED.*libvlx\.so\.2'
if readelf -d "$tmp/example/roundtrip-static" | grep -q 'NEEDED.*libvlx'; then
  echo "roundtrip-static needs libvlx.so"; exit 1
fi
LD_LIBRARY_PATH=$libdir ldd "$tmp/example/roundtrip" | grep -q "$libdir/libvlx.so.2"
LD_LIBRARY_PATH=$libdir "$tmp/example/roundtrip"
"$tmp/example/roundtrip-static"

echo "== example through the CMake package"
quiet cmake.log cmake -S examples -B "$tmp/example-cmake" -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake-build.log cmake --build "$tmp/example-cmake"
"$tmp/example-cmake/roundtrip"
"$tmp/example-cmake/roundtrip_static"

echo "== a range of an archive through the archive interface"
cat tests/data/text.txt tests/data/text.txt tests/data/text.txt > "$tmp/range.txt"
"$prefix/bin/quillfen" e "$tmp/range.txt" "$tmp/range.vlx" -b1 > /dev/null
tail -c +1500001 "$tmp/range.txt" | head -c 100 > "$tmp/range.expected"
for reader in "$tmp/example/read_range" "$tmp/example-cmake/read_range"; do
  LD_LIBRARY_PATH=$libdir "$reader" "$tmp/range.vlx" 1500000 100 > "$tmp/range.got"
  cmp "$tmp/range.expected" "$tmp/range.got"
done
LD_LIBRARY_PATH=$libdir "$tmp/example/read_range" "$tmp/range.vlx" | head -n 1

echo "== installed tool and man page"
test -f "$prefix/share/man/man1/quillfen.1"
quiet roundtrip.log ./scripts/roundtrip.sh "$prefix/bin/quillfen"
tail -n 1 "$tmp/roundtrip.log"

# pyroundtrip PYTHONPATH LD_LIBRARY_PATH TOOL [PYTHON]: the Python round trip,
# from outside the source tree, with the package that PYTHONPATH holds.
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
pyext=$(find "$build/python" -name '_quillfen*.so' 2>/dev/null | head -n 1)
pyroundtrip() {
  (cd "$tmp" && PYTHONPATH=$1 LD_LIBRARY_PATH=$2 "${4:-$python}" "$OLDPWD/scripts/python_roundtrip.py" "$3")
}
if [ -n "$pyext" ]; then
  echo "== installed Python package"
  pydir=$(dirname "$(dirname "$(find "$prefix" -name '_quillfen*.so' | head -n 1)")")
  pyroundtrip "$pydir" "$libdir" "$prefix/bin/quillfen"
fi

echo "== Debian package"
rm -f "$build"/quillfen_*.deb
quiet cpack.log cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build"
deb=$(ls "$build"/quillfen_*.deb)
dpkg-deb --field "$deb" Package Version Depends
dpkg -x "$deb" "$tmp/deb"
quiet roundtrip-deb.log ./scripts/roundtrip.sh "$tmp/deb/usr/bin/quillfen"
tail -n 1 "$tmp/roundtrip-deb.log"
if [ -n "$pyext" ]; then
  debpy=$(dirname "$(dirname "$(find "$tmp/deb" -name '_quillfen*.so' | head -n 1)")")
  deblib=$(dirname "$(find "$tmp/deb" -name 'libvlx.so.2' | head -n 1)")
  pyroundtrip "$debpy" "$deblib" "$tmp/deb/usr/bin/quillfen"

  echo "== pip install from the source tree"
  quiet venv.log "$python" -m venv --system-site-packages "$tmp/venv"
  quiet pip.log env -u PYTHONPATH "$tmp/venv/bin/pip" install --no-build-isolation --no-index ./python
  rm -rf python/build python/quillfen.egg-info
  pyroundtrip "" "" "$prefix/bin/quillfen" "$tmp/venv/bin/python"
fi
echo "install check passed"
