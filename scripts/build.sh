#!/usr/bin/env bash
# Configures and builds korvel-cli into build/ (warnings are errors). The units compile in
# batches (CMake's unity build): each batch reads the shared headers once, so a build from
# nothing compiles them a few times rather than once per unit. The benchmarks are built only
# when asked: KORVEL_BENCH=ON bash scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKORVEL_WERROR=ON -DKORVEL_TESTS=ON -DCMAKE_UNITY_BUILD=ON \
  -DKORVEL_BENCH="${KORVEL_BENCH:-OFF}"
cmake --build build
