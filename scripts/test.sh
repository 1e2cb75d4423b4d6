#!/bin/sh
# Installs the build dependencies, builds in Release and runs the whole test suite.
# With --sanitize it does the same in an AddressSanitizer + UBSan build.
set -e
cd "$(dirname "$0")/.."
./scripts/deps.sh
dir=build type=Release extra=""
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan type=RelWithDebInfo extra="-DVLX_SANITIZE=ON -DVLX_BUILD_BENCH=OFF"
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=$type $extra
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
