#!/usr/bin/env bash
# Installs the Debian packages that building and testing korvel-cli need, when any is missing.
# ccache is among them: every later build on the machine, in any clone, reuses the compilations
# of the earlier ones.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3 ccache
  libsqlite3-dev libzstd-dev zlib1g-dev libcurl4-openssl-dev libssl-dev ca-certificates
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libarchive-dev libicu-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfuse3-dev fuse3
  python3-pytest python3-pexpect python3-pyte nginx busybox-static zstd sqlite3 openssl hyperfine
  strace
  tzdata
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
