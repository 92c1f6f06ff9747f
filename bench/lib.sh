# Shared pieces of the whole-command benchmarks; sourced by bench/*.sh, never run by itself.
# Everything lives below one scratch directory, $work, removed on exit: the roots korvel-cli
# runs in with --chroot, pacman's and dpkg's roots, databases and caches, apt's state, nginx's
# files.

# bench_setup [path/to/korvel-cli] [CASE...]: sets $cli (absolute), $work and $cases (the cases
# named, else those of $all_cases), installs the cleanup.
bench_setup() {
  cd "$(dirname "${BASH_SOURCE[1]}")/.."
  cli="$(realpath "${1:-build-release/korvel-cli}")"
  shift || true
  cases=("$@")
  [ $# -eq 0 ] && cases=("${all_cases[@]}")
  [ -x "$cli" ] || { echo "build it first: $cli (cmake -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
  work="$(mktemp -d)"
  nginx_pid=
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null; fi
  rm -rf "$work"
}

# The interpreter of the timed commits.py floors: Debian's own, which uses the system's
# libsqlite3 as korvel-cli does, isolated from the user's site packages so that its start stays
# short (a wrapper such as a version manager's python3 on PATH can take a second to start).
commits_floor="/usr/bin/python3 -I bench/commits.py"

# need_peer COMMAND DEBIAN-PACKAGE: installs the peer from Debian's archive when it is missing.
need_peer() {
  command -v "$1" > /dev/null && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "$2" \
    > /dev/null
}

# start_nginx DIR: serves DIR on 127.0.0.1; sets $port and $nginx_pid, returns once it accepts.
start_nginx() {
  mkdir -p "$work/nginx/temp"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local user_line=
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat > "$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/temp;
  proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp;
  uwsgi_temp_path $work/nginx/temp;
  scgi_temp_path $work/nginx/temp;
  server { listen 127.0.0.1:$port; root $1; }
}
CONF
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  # Ready when it accepts a connection (bounded: nginx that died ends the wait).
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/error.log" >&2; exit 1; }
  done
}

# small_packages: the 200 packages of 20 files of 16 KiB each in all three forms (gen_packages.py);
# sets $count and $packages.
small_packages() {
  count=200
  packages="$work/packages"
  python3 bench/gen_packages.py "$packages" "$count" 20 16384
}

# korvel_root ROOT: the command text that makes ROOT a fresh, empty korvel system (what is
# below ROOT/archives stays, so large archives are copied in once).
korvel_root() {
  echo "rm -rf $1/var $1/pkg && mkdir -p $1/bin $1/tmp $1/archives \
&& cp /bin/busybox $1/bin/sh && $cli --chroot $1 init-db"
}

# korvel_repo ROOT NAME URL: the command text that configures one repository in ROOT.
korvel_repo() {
  echo "mkdir -p $1/var/config/korvel/repos.d \
&& echo '$2 = { url = \"$3\" }' > $1/var/config/korvel/repos.d/$2.toml"
}

# pacman_setup DIR [SERVER-URL]: writes DIR/pacman.conf for a scratch root DIR/root (with the
# sync repository "bench" at SERVER-URL when given) and sets $pacman, the command with every
# path pointing below DIR, and $pacman_root, the command text that makes the root fresh.
pacman_setup() {
  need_peer pacman pacman-package-manager
  local dir=$1
  mkdir -p "$dir/hooks" "$dir/gnupg"
  cat > "$dir/pacman.conf" <<CONF
[options]
RootDir = $dir/root
DBPath = $dir/root/var/lib/pacman/
CacheDir = $dir/root/var/cache/pacman/pkg/
LogFile = $dir/pacman.log
GPGDir = $dir/gnupg/
HookDir = $dir/hooks/
Architecture = auto
SigLevel = Never
LocalFileSigLevel = Never
CONF
  [ -n "${2:-}" ] && printf '[bench]\nServer = %s\n' "$2" >> "$dir/pacman.conf"
  pacman="pacman --config $dir/pacman.conf --root $dir/root --dbpath $dir/root/var/lib/pacman \
--cachedir $dir/root/var/cache/pacman/pkg --hookdir $dir/hooks --gpgdir $dir/gnupg \
--logfile $dir/pacman.log --noconfirm --disable-download-timeout"
  pacman_root="rm -rf $dir/root && mkdir -p $dir/root/var/lib/pacman $dir/root/var/cache/pacman/pkg"
}

# dpkg_setup DIR: sets $dpkg, dpkg's command with its root and its database below DIR/root (the
# host's /var/lib/dpkg and log are never read or written) and its syncs on (this machine may
# switch them off in /etc/dpkg/dpkg.cfg.d; the command line wins), $dpkg_root, the command text
# that makes the root fresh with an empty database and an empty $dpkg_cache for downloads.
dpkg_setup() {
  local root=$1/root
  dpkg="dpkg --root=$root --admindir=$root/var/lib/dpkg --force-not-root \
--force-script-chrootless --log=/dev/null --refuse-unsafe-io"
  dpkg_root="rm -rf $root && mkdir -p $root/var/lib/dpkg/info $root/var/lib/dpkg/updates \
$root/var/lib/dpkg/triggers $root/var/cache/apt/archives \
&& touch $root/var/lib/dpkg/status $root/var/lib/dpkg/available"
  dpkg_cache=$root/var/cache/apt/archives
}

# seq_names PREFIX COUNT [DIR SUFFIX]: PREFIX0 .. PREFIX<COUNT-1> on one line, each as DIR/name
# followed by SUFFIX when DIR is given.
seq_names() {
  local names
  names=$(seq -f "$1%g" 0 $(($2 - 1)))
  [ -n "${3:-}" ] && names=$(sed "s|^|$3/|; s|\$|${4:-}|" <<< "$names")
  tr '\n' ' ' <<< "$names"
}

# timed TITLE HYPERFINE-ARGUMENTS...: runs hyperfine (5 runs after one warm-up unless the
# environment's BENCH_RUNS says otherwise) and prints every command's median wall-clock time (with
# its mean processor time, user and system) and the ratio of the first command's median to it.
timed() {
  local title=$1
  shift
  local json="$work/result.json"
  echo "== $title"
  # The setup's writes (generated packages, served files) reach the disk now, not during the
  # first command's syncs (an ext4 journal commit waits for them).
  sync
  hyperfine --style basic --warmup 1 --runs "${BENCH_RUNS:-5}" --export-json "$json" "$@" \
    > "$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }
  python3 - "$json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
ours = results[0]["median"]
for result in results:
    cpu = result["user"] + result["system"]
    line = f"  {result['median']:8.3f} s (cpu {cpu:6.3f} s)  {result['command']}"
    if result is not results[0]:
        line = f"{line:<66}  ratio {ours / result['median']:.2f} ({results[0]['command']} / this)"
    print(line)
PY
}
