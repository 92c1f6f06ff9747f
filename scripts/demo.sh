#!/usr/bin/env bash
# Builds korvel-cli and walks through every subcommand in a scratch root: a repository kept with
# repo-admin and served by nginx on 127.0.0.1, then update, install, info, print, reconfigure,
# select, upgrade, remove and clean.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
cli="$PWD/build/korvel-cli"

work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

show() {
  echo
  echo "\$ korvel-cli $*"
  "$cli" "$@" || echo "(exit status $?)"
}

# A scratch root file system: everything korvel-cli creates lands inside it. busybox is its
# /bin/sh, for the packages' configure scripts.
root="$work/root"
mkdir -p "$root/bin" "$root/tmp"
cp /bin/busybox "$root/bin/sh"

# Two versions of one package: a command, a default link to it and a configure script.
python3 - "$work" <<'PY'
import pathlib, sys
sys.path.insert(0, "tests/e2e")
from support import packages
work = pathlib.Path(sys.argv[1])
import platform
script = "#!/bin/sh\necho \"hello's configure script: ACTION=$ACTION PREFIX=$PREFIX\"\n"
for version in ("1.0.0", "2.0.0"):
    manifest = packages.manifest("hello", version, arch=f"{platform.machine()}-tamrel-linux",
                                 description="Says hello")
    packages.build_package(
        work / f"hello-{version}.pkg", manifest,
        bundle={"bin/hello": packages.File(f"#!/bin/sh\necho hello {version}\n", mode=0o755)},
        links=[{"from": "bin/hello", "to": "/usr/bin/hello", "default": True}],
        configure={"10-greet": script})
PY

mkdir "$work/served"
show repo-admin "$work/served" -a "$work/hello-1.0.0.pkg"
echo
echo "\$ sqlite3 served/repo.db 'SELECT pkg_name, pkg_version, download_size FROM package'"
sqlite3 "$work/served/repo.db" 'SELECT pkg_name, pkg_version, download_size FROM package'

# nginx serves the work directory on a free port of 127.0.0.1.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/nginx/temp"
cat >"$work/nginx/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/nginx/temp;
  proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp;
  uwsgi_temp_path $work/nginx/temp;
  scgi_temp_path $work/nginx/temp;
  server { listen 127.0.0.1:$port; root $work; }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
  python3 -c "import urllib.request as u; u.urlopen('http://127.0.0.1:$port/served/repo.db')" \
    2>/dev/null && break
  sleep 0.1
done

show repo-admin "$work/mirror" -c "http://127.0.0.1:$port/served/"
echo
echo "\$ ls mirror"
ls "$work/mirror"

mkdir -p "$root/var/config/korvel/repos.d"
cat >"$root/var/config/korvel/repos.d/main.toml" <<TOML
[main]
urls = ["http://127.0.0.1:$port/missing/", "http://127.0.0.1:$port/served/"]
TOML
echo
echo "\$ cat /var/config/korvel/repos.d/main.toml"
cat "$root/var/config/korvel/repos.d/main.toml"

show --chroot "$root" init-db
show --chroot "$root" update
echo
echo "\$ ls /var/cache/korvel/repo/main"
ls "$root/var/cache/korvel/repo/main"
show --chroot "$root" install -y hello
echo
echo "\$ readlink /usr/bin/hello; /usr/bin/hello"
readlink "$root/usr/bin/hello"
chroot_run() { unshare -r chroot "$root" "$@"; }
chroot_run /usr/bin/hello || true
show --chroot "$root" info hello
show --chroot "$root" print profile.host_arch
show --chroot "$root" print package.prefix.hello
show --chroot "$root" reconfigure -I hello
arch="$("$cli" --chroot "$root" print profile.host_arch)"
# select draws its list on a terminal: it runs on one (script, from bsdutils), and the keys
# answer the list once it is drawn. "j" moves down from above the first line, Enter chooses:
# "jj" is hello, "j" is Disabled.
show_select() {
  local keys="$1" drawn="$2"
  shift 2
  echo
  echo "\$ korvel-cli $*    (keys: $(printf '%q' "$keys"))"
  local command
  command="stty cols 100 rows 24; exec $(printf '%q ' "$cli" "$@")"
  coproc terminal { script -qfec "$command" /dev/null; }
  # The coprocess's variables go with it when it ends.
  local pid="$terminal_PID" input="${terminal[1]}" output="${terminal[0]}"
  local shown="" char
  while IFS= read -r -d '' -N 1 char <&"$output"; do
    printf '%s' "$char"
    shown+="$char"
    if [ -n "$keys" ] && [[ "$shown" == *"$drawn"* ]]; then
      printf '%s' "$keys" >&"$input"
      keys=""
    fi
  done
  wait "$pid" || echo "(exit status $?)"
}
show_select $'jj\r' "hello=1.0.0@$arch" --chroot "$root" select /usr/bin/hello
echo
echo "\$ readlink /usr/bin/hello"
readlink "$root/usr/bin/hello"
show_select $'j\r' "hello=1.0.0@$arch" --chroot "$root" select /usr/bin/hello
echo
echo "\$ test -L /usr/bin/hello || echo \"no link\""
test -L "$root/usr/bin/hello" || echo "no link"

# A newer version replaces the old one in the served repository.
show repo-admin "$work/served" -a "$work/hello-2.0.0.pkg" -r hello=1.0.0@"$arch"
show --chroot "$root" update
show --chroot "$root" upgrade -y
chroot_run /usr/bin/hello || true
show --chroot "$root" remove -y hello
echo
echo "\$ ls /pkg; sqlite3 local.db 'SELECT count(*) FROM installation'"
ls "$root/pkg"
sqlite3 "$root/var/lib/korvel/local.db" 'SELECT count(*) FROM installation'
show --chroot "$root" clean -v
