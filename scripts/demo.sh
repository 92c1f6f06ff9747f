#!/usr/bin/env bash
# Builds korvel-cli and shows what it does so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
cli="$PWD/build/korvel-cli"

echo "\$ korvel-cli --help"
"$cli" --help

# A scratch root file system: everything korvel-cli creates lands inside it.
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

echo
echo "\$ korvel-cli --chroot $root init-db"
"$cli" --chroot "$root" init-db
echo "(exit status $?)"

echo
echo "\$ find $root | sort"
find "$root" | sort

echo
echo "\$ sqlite3 $root/var/lib/korvel/local.db .tables"
sqlite3 "$root/var/lib/korvel/local.db" .tables
