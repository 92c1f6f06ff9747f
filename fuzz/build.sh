#!/usr/bin/env bash
# Configures (once) and builds the fuzz targets in build-fuzz/ with clang-14: the library and
# the front-end core instrumented for libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
# Only the targets are built, not the program. Line tables are all the debug information a
# crash report needs.
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/targets.sh
if [[ ! -f build-fuzz/CMakeCache.txt ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DCMAKE_UNITY_BUILD=ON \
    -DKORVEL_WERROR=ON -DKORVEL_TESTS=OFF -DKORVEL_FUZZ=ON >/dev/null
fi
cmake --build build-fuzz -j"${KORVEL_BUILD_JOBS:-$(nproc)}" \
  --target "${KORVEL_FUZZ_TARGETS[@]/#/fuzz-}"
