#!/usr/bin/env bash
# Installs 200 package archives of 20 files of 16 KiB each with one `install --file` into a fresh
# scratch root, and in the same run times the floor: unpacking the same archives with
# `zstd -dc | tar -x` and copying their payloads once with `cp -a`. Needs hyperfine.
#
#     bash bench/install.sh [path/to/korvel-cli]
set -euo pipefail
cd "$(dirname "$0")/.."
cli="$(realpath "${1:-build/korvel-cli}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$work/archives" <<'PY'
import os, pathlib, platform, sys
sys.path.insert(0, "tests/e2e")
from support import packages
out = pathlib.Path(sys.argv[1])
out.mkdir()
arch = f"{platform.machine()}-tamrel-linux"
for n in range(200):
    bundle = {f"share/p{n}/f{i}": packages.File(os.urandom(16384)) for i in range(20)}
    packages.build_package(out / f"p{n}.pkg", packages.manifest(f"p{n}", "1.0", arch=arch),
                           bundle=bundle)
PY

root="$work/root"
fresh_root="rm -rf $root $work/floor && mkdir -p $root/bin $root/tmp $root/archives $work/floor \
  && cp /bin/busybox $root/bin/sh && cp $work/archives/*.pkg $root/archives/ \
  && $cli --chroot $root init-db"
files="$(cd "$work/archives" && ls | sed 's|^|/archives/|' | tr '\n' ' ')"
floor="for a in $work/archives/*.pkg; do d=$work/floor/\$(basename \$a); mkdir -p \$d/u \
  && zstd -q -dc \$a | tar -x -C \$d/u && cp -a \$d/u/bundle \$d/store; done"

hyperfine --warmup 1 --runs 10 --prepare "$fresh_root" \
  -n "korvel-cli install --file (200 archives)" "$cli --chroot $root install --file $files" \
  -n "floor: zstd -dc | tar -x, cp -a" "$floor"
