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
  # The power-cut sweep on ext4: an image made and checked (e2fsprogs) on a loop device
  # (losetup, in Debian's "mount"; mount and umount).
  e2fsprogs mount util-linux
  # The demo answers select's list on a pseudo-terminal (script).
  bsdutils
  tzdata
)

source "$(dirname "$0")/apt-install.sh"
apt_install_missing "${packages[@]}"
