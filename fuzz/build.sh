#!/usr/bin/env bash
# Configures (once) and builds the fuzz targets in build-fuzz/ with clang-14: the library and
# the front-end core instrumented for libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build-fuzz/CMakeCache.txt ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVEL_WERROR=ON -DKORVEL_TESTS=OFF -DKORVEL_FUZZ=ON >/dev/null
fi
cmake --build build-fuzz -j"${KORVEL_BUILD_JOBS:-$(nproc)}"
