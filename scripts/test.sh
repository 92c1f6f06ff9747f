#!/usr/bin/env bash
# Builds korvel-cli and runs every test: the unit tests under ctest, then the end-to-end tests
# against the built binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
# Debian's python3 carries the test packages, whatever python3 comes first on PATH.
KORVEL_CLI="$PWD/build/korvel-cli" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
