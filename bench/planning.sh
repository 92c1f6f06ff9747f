#!/usr/bin/env bash
# Planning over large synthetic indexes (bench/gen_graph.py), timed as whole commands: every
# korvel-cli run plans, prints its change table and stops at the confirmation, which counts as
# declined (hyperfine gives it no terminal), so nothing is downloaded or installed. Cases:
#   upgrade  `upgrade` with 2,000 and then 4,000 installed packages (version 1.0) and an index of
#            50,000 packages (version 2.0, one concept row each), against `apt-get -s
#            dist-upgrade` on a Packages file and a dpkg status file of the same graph, with
#            apt's binary package cache (made in the warm-up run) and without it. The setup
#            installs the archives with two `install --file` commands; most of this case's time
#            goes to apt-get's timed runs
#   closure  `install p0`, whose closure is 2,000 packages, into an empty system: an index of
#            50,000 packages with 50,000 concept rows, and the same index without concept rows
#   direct   `install top`, which depends directly on 2,000 packages: an index of 100,000
#            packages with one concept row each
# Only korvel-cli runs in the last two (no peer plans this way). Needs hyperfine; apt-get runs
# with every directory below the scratch directory (APT_CONFIG), never the host's state.
#
#     bash bench/planning.sh [path/to/korvel-cli] [CASE...]     (all cases when none is named)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
all_cases=(upgrade closure direct)
bench_setup "$@"

# korvel_world ROOT WORLD: an empty system in ROOT whose repository "bench" has WORLD's index.
korvel_world() {
  eval "$(korvel_root "$1") && $(korvel_repo "$1" bench http://127.0.0.1:1/)"
  mkdir -p "$1/var/cache/korvel/repo/bench"
  cp "$2/repo.db" "$1/var/cache/korvel/repo/bench/repo.db"
}

# korvel_installed ROOT WORLD FROM TO: installs the world's archives p<TO-1> .. p<FROM>, in this
# order (dependencies first).
korvel_installed() {
  rm -rf "$1/archives" && mkdir -p "$1/archives"
  local names=()
  for ((i = $4 - 1; i >= $3; i--)); do
    cp -l "$2/installed/p$i.pkg" "$1/archives/"
    names+=("/archives/p$i.pkg")
  done
  "$cli" --chroot "$1" install --file "${names[@]}"
}

# apt_world DIR WORLD INSTALLED: apt state in DIR with WORLD's Packages file as its only source
# and the first INSTALLED packages of WORLD's status file as the dpkg status.
apt_world() {
  mkdir -p "$1/repo" "$1/etc/apt.conf.d" "$1/etc/sources.list.d" "$1/etc/preferences.d" \
    "$1/state/lists/partial" "$1/cache/archives/partial"
  cp "$2/Packages" "$1/repo/Packages"
  awk -v RS= -v ORS='\n\n' -v count="$3" 'NR <= count' "$2/status" > "$1/status"
  echo "deb [trusted=yes] file:$1/repo ./" > "$1/etc/sources.list"
  # Read first, and it points every other configuration file below DIR as well.
  cat > "$1/apt.conf" <<CONF
Dir "$1/";
Dir::Etc "$1/etc/";
Dir::State "$1/state/";
Dir::State::status "$1/status";
Dir::Cache "$1/cache/";
Debug::NoLocking "true";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
CONF
  APT_CONFIG="$1/apt.conf" apt-get -q update > /dev/null 2>&1
}

upgrade_case() {
  local world="$work/world-upgrade" root="$work/root"
  python3 bench/gen_graph.py "$world" --packages 50000 --concepts --installed 4000
  korvel_world "$root" "$world"
  local from=0
  for installed in 2000 4000; do
    korvel_installed "$root" "$world" "$from" "$installed"
    from=$installed
    local apt="$work/apt-$installed" apt_get
    apt_world "$apt" "$world" "$installed"
    apt_get="env APT_CONFIG=$apt/apt.conf apt-get -s dist-upgrade"
    timed "upgrade planning over $installed installed, 50,000-package index" \
      -n "korvel-cli upgrade ($installed installed)" "$cli --chroot $root upgrade" \
      -n "apt-get -s dist-upgrade" "$apt_get" \
      -n "apt-get -s dist-upgrade, no binary cache" \
      "$apt_get -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache="
  done
}

# plan_world NAME WORLD-ARGUMENTS...: the world made by gen_graph.py with these arguments, in an
# empty system at $work/root-NAME.
plan_world() {
  local name=$1
  shift
  python3 bench/gen_graph.py "$work/world-$name" "$@"
  korvel_world "$work/root-$name" "$work/world-$name"
}

closure_case() {
  plan_world closure --packages 50000 --concepts
  plan_world closure-plain --packages 50000
  timed "install planning of a 2,000-package closure, 50,000 packages" \
    -n "korvel-cli install p0 (50,000 concept rows)" "$cli --chroot $work/root-closure install p0" \
    -n "korvel-cli install p0 (no concept rows)" "$cli --chroot $work/root-closure-plain install p0"
}

direct_case() {
  # No dependencies below the 2,000, so the plan is those 2,000 and "top".
  plan_world direct --packages 100000 --core 0 --concepts --direct 2000
  timed "planning 2,000 direct dependencies, 100,000-row index" \
    -n "korvel-cli install top" "$cli --chroot $work/root-direct install top"
}

for case in "${cases[@]}"; do
  case $case in
    upgrade) upgrade_case ;;
    closure) closure_case ;;
    direct) direct_case ;;
    *) echo "unknown case: $case (upgrade, closure or direct)" >&2; exit 2 ;;
  esac
done
