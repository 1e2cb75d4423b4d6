#!/bin/sh
# Installs the build dependencies, builds in Release, then compresses a real
# text that ships with Debian, test-decodes it, restores it and compares.
set -e
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
./scripts/roundtrip.sh ./build/quillfen
