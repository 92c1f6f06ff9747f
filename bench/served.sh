#!/usr/bin/env bash
# `update` then `install -y` of 200 packages (20 files of 16 KiB each) served by nginx on
# 127.0.0.1, against `pacman -Sy` then `pacman -S` of the same packages from the same nginx, and
# against one `curl` that downloads the same packages as .deb files from the same nginx (over one
# connection, no index) then `dpkg -i` of them with its syncs on (`--refuse-unsafe-io`), each
# into a fresh scratch root with an empty cache, in the same run. The korvel repository is made
# by `korvel-cli repo-admin`, the pacman one is the same payload with its sync database.
# Needs hyperfine, nginx, curl and dpkg; installs pacman (Debian's pacman-package-manager) when
# missing.
#
#     bash bench/served.sh [path/to/korvel-cli]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_setup "$@"
small_packages
www="$work/www"
mkdir -p "$www/korvel"
mv "$packages/pacman" "$www/pacman"
mv "$packages/deb" "$www/deb"
# shellcheck disable=SC2046 # one -a per archive
"$cli" repo-admin "$www/korvel" $(printf -- '-a %s ' "$packages"/korvel/*.pkg)
start_nginx "$www"

root="$work/root"
pacman_setup "$work/pacman" "http://127.0.0.1:$port/pacman"
dpkg_setup "$work/dpkg"
names=$(seq_names p "$count")
# One curl for all: its URL pattern names the 200 files, and it keeps the connection open.
debs="http://127.0.0.1:$port/deb/p[0-$((count - 1))]_1.0_$(dpkg --print-architecture).deb"
timed "update + install -y of $count packages from nginx on 127.0.0.1" \
  -n "korvel-cli update + install -y" \
  --prepare "$(korvel_root "$root") && $(korvel_repo "$root" bench "http://127.0.0.1:$port/korvel/")" \
  "$cli --chroot $root update && $cli --chroot $root install -y $names" \
  -n "pacman -Sy + pacman -S" --prepare "$pacman_root" "$pacman -Sy && $pacman -S $names" \
  -n "curl + dpkg -i --refuse-unsafe-io" --prepare "$dpkg_root" \
  "curl -sSf --output-dir $dpkg_cache -O '$debs' && $dpkg -i $dpkg_cache/*.deb"
