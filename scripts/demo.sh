#!/usr/bin/env bash
# Builds korvel-cli and shows what it does so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
cli="$PWD/build/korvel-cli"

echo "\$ korvel-cli --help"
"$cli" --help
