#!/usr/bin/env bash
# CI: builds the fuzz targets with clang-14 and runs each once over its seed corpus (every seed
# one run, no fuzzing), failing on any crash, leak or failed check. The long runs are fuzz/run.sh.
# With --install-only it installs the compiler when missing, and stops there.
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/targets.sh

source scripts/apt-install.sh
apt_install_missing clang-14 libclang-rt-14-dev
[[ ${1:-} != --install-only ]] || exit 0

bash fuzz/build.sh
started=$SECONDS
for target in "${KORVEL_FUZZ_TARGETS[@]}"; do
  "build-fuzz/fuzz/fuzz-$target" -runs=0 -max_len="${KORVEL_FUZZ_MAX_LEN[$target]}" \
    -artifact_prefix="build-fuzz/" "fuzz/corpus/$target" 2>&1 | grep -E '^#[0-9]+[[:space:]]+DONE' \
    | sed "s/^/$target: /"
done
echo "fuzz corpus replay: $((SECONDS - started)) s"
