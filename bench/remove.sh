#!/usr/bin/env bash
# `remove -y` of 200 installed packages (20 files of 16 KiB each) against `pacman -R` and
# `dpkg -r` (with its syncs on, `--refuse-unsafe-io`) of the same packages, in the same run;
# before each run the packages are installed afresh into a scratch root (`install --file`,
# `pacman -U`, `dpkg -i` with its syncs on) and written to the disk with `sync`, which is not
# timed: a removal takes files that are on the disk, whichever program put them there (removing
# a file whose data never left the page cache frees no blocks); also times the floor of the
# removals' synced commits alone (commits.py). Needs hyperfine and dpkg; installs pacman (Debian's
# pacman-package-manager) when it is missing.
#
#     bash bench/remove.sh [path/to/korvel-cli]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_setup "$@"
small_packages
root="$work/root"
mkdir -p "$root/archives"
cp -l "$packages"/korvel/*.pkg "$root/archives/"
pacman_setup "$work/pacman"
dpkg_setup "$work/dpkg"
names=$(seq_names p "$count")
# The floor of the rows' synced commits alone (commits.py), in a root of their own.
commits="$work/commits"
commits_db="$commits/var/lib/korvel/local.db"
timed "remove -y of $count packages" \
  -n "korvel-cli remove -y" \
  --prepare "$(korvel_root "$root") && $cli --chroot $root install --file $(seq_names p "$count" /archives .pkg) && sync" \
  "$cli --chroot $root remove -y $names" \
  -n "pacman -R" --prepare "$pacman_root && $pacman -U $packages/pacman/*.pkg.tar.zst && sync" \
  "$pacman -R $names" \
  -n "dpkg -r --refuse-unsafe-io" --prepare "$dpkg_root && $dpkg -i $packages/deb/*.deb && sync" \
  "$dpkg -r $names" \
  -n "floor: $count synced commits" \
  --prepare "$(korvel_root "$commits") && $commits_floor $commits_db insert $count" \
  "$commits_floor $commits_db delete $count"
