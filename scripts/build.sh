#!/usr/bin/env bash
# Configures and builds korvel-cli into build/ (warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKORVEL_WERROR=ON -DKORVEL_TESTS=ON -DKORVEL_BENCH=ON
cmake --build build
