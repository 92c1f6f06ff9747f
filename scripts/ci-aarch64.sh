#!/usr/bin/env bash
# CI for the shipped target: cross-builds korvel-cli and its unit tests for 64-bit ARM, runs the
# unit tests under user-mode emulation, and checks that the built program names its host
# architecture. Installs the cross compiler, the emulator and the arm64 libraries when missing;
# with --install-only it does only that.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-aarch64

host_packages=(crossbuild-essential-arm64 qemu-user-static cmake ninja-build pkg-config python3
  ca-certificates nlohmann-json3-dev libcli11-dev)
arm64_packages=(libsqlite3-dev libzstd-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  libtomlplusplus-dev libarchive-dev libicu-dev libutf8proc-dev libgtest-dev libgmock-dev)

source scripts/apt-install.sh

seconds_since() {
  echo $(( $(date +%s) - $1 ))
}

apt_install_missing "${host_packages[@]}" "${arm64_packages[@]/%/:arm64}"
[[ ${1:-} != --install-only ]] || exit 0
started=$(date +%s)

# Batched units and line tables only (-g1): enough for a backtrace, and a fraction of the
# compiling and linking that full debug information costs.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DKORVEL_WERROR=ON -DKORVEL_TESTS=ON
cmake --build "$build_dir"
built=$(date +%s)

emulator=qemu-aarch64-static  # with the loader and C library of libc6:arm64: see the toolchain file

# Smoke test: the program starts, and it names the shipped target as its host architecture.
# The emulator cannot enter the program's own --chroot (a user namespace needs a process of one
# thread), so the program runs in a scratch root made here: a private mount namespace with an
# empty tmpfs as root, the build machine's /usr (emulator, arm64 libraries) bound read-only.
smoke_test() {
  local root
  root=$(mktemp -d)
  unshare --mount --propagation private bash -euo pipefail -c '
    root=$1 program=$2 emulator=$3
    mount -t tmpfs tmpfs "$root"
    mkdir "$root/usr"
    mount --bind /usr "$root/usr"
    mount -o remount,bind,ro "$root/usr"
    ln -s usr/lib "$root/lib"
    ln -s usr/bin "$root/bin"
    cp "$program" "$root/korvel-cli"
    run() { chroot "$root" "$emulator" /korvel-cli "$@"; }
    run --help >/dev/null
    run init-db
    host_arch=$(run print profile.host_arch)
    if [ "$host_arch" != aarch64-tamrel-linux ]; then
      echo "korvel-cli for aarch64 gives host_arch \"$host_arch\", expected \"aarch64-tamrel-linux\"" >&2
      exit 1
    fi
  ' smoke-test "$root" "$build_dir/korvel-cli" "$(command -v "$emulator")"
  rmdir "$root"
}
smoke_test

# Under emulation the tests skip what the emulator cannot do, and print why.
tests_started=$(date +%s)
KORVEL_TEST_EMULATED=1 ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" --timeout 300
grep -h -A1 ': Skipped$' "$build_dir/Testing/Temporary/LastTest.log" | grep '^under user-mode emulation' \
  | sort | uniq -c || true

echo "aarch64: build $(( built - started )) s, tests $(seconds_since "$tests_started") s"
