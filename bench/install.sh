#!/usr/bin/env bash
# `install --file` against `pacman -U` and `dpkg -i` (with its syncs on, `--refuse-unsafe-io`) of
# the same packages (same payload, all zstd-compressed tar streams), each into a fresh scratch
# root, in the same run. Cases:
#   small  200 archives of 20 files of 16 KiB; also times two floors: unpacking the same archives
#          (one `zstd -dc | tar -x` stream) and copying their payloads once with `cp -a`; and
#          the 200 synced commits of the rows alone (commits.py)
#   large  5 archives of one 200 MiB file
#   many   1 archive of 20,000 files of 4 KiB (in directories of 200)
# Needs hyperfine and dpkg; installs pacman (Debian's pacman-package-manager) when it is missing.
#
#     bash bench/install.sh [path/to/korvel-cli] [CASE...]      (all cases when none is named)
#
# BENCH_BEFORE=path/to/korvel-cli times that build too, right after the first: a change measured
# against the build before it in one run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
all_cases=(small large many)
bench_setup "$@"
before="$(realpath "${BENCH_BEFORE:-$cli}")"

pacman_setup "$work/pacman"
dpkg_setup "$work/dpkg"
for case in "${cases[@]}"; do
  case $case in
    small) shape=(200 20 16384) title="install --file of 200 archives x 20 files x 16 KiB" ;;
    large) shape=(5 1 $((200 << 20))) title="install --file of 5 archives x 200 MiB" ;;
    many) shape=(1 20000 4096) title="install --file of 1 archive x 20,000 files" ;;
    *) echo "unknown case: $case (small, large or many)" >&2; exit 2 ;;
  esac
  packages="$work/packages-$case"
  python3 bench/gen_packages.py "$packages" "${shape[@]}"
  root="$work/root"
  rm -rf "$root" && mkdir -p "$root/archives"
  # Hard links: the root sees the archives without a copy of their bytes.
  cp -l "$packages"/korvel/*.pkg "$root/archives/"
  before_commands=()
  if [ -n "${BENCH_BEFORE:-}" ]; then
    before_commands=(-n "korvel-cli before" --prepare "$(korvel_root "$root")"
      "$before --chroot $root install --file $(seq_names p "${shape[0]}" /archives .pkg)")
  fi
  commands=(-n "korvel-cli install --file" --prepare "$(korvel_root "$root")"
    "$cli --chroot $root install --file $(seq_names p "${shape[0]}" /archives .pkg)"
    "${before_commands[@]}"
    -n "pacman -U" --prepare "$pacman_root" "$pacman -U $packages/pacman/*.pkg.tar.zst"
    -n "dpkg -i --refuse-unsafe-io" --prepare "$dpkg_root" "$dpkg -i $packages/deb/*.deb")
  if [ "$case" = small ]; then
    floor="$work/floor"
    # One stream for all archives, so the floor is the unpacking and the copy, not process starts.
    commands+=(-n "floor: zstd -dc | tar -x, cp -a" --prepare "rm -rf $floor && mkdir -p $floor/u"
      "zstd -q -dc $packages/korvel/*.pkg | tar -x -i -C $floor/u && cp -a $floor/u/bundle $floor/store")
    # The other floor: the packages' synced commits alone.
    commits="$work/commits"
    commands+=(-n "floor: ${shape[0]} synced commits" --prepare "$(korvel_root "$commits")"
      "$commits_floor $commits/var/lib/korvel/local.db insert ${shape[0]}")
  fi
  timed "$title" "${commands[@]}"
  rm -rf "$packages" "$root" "$work/pacman/root" "$work/dpkg/root"
done
