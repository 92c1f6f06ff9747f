#!/usr/bin/env bash
# Times the library's whole download routine against curl on the same 256 MiB file served by
# nginx on 127.0.0.1, in the same run, with hyperfine.
#   bench/download.sh [PATH-TO-korvel-download-bench] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
bench_bin=${1:-build/korvel-download-bench}
runs=${2:-10}
[ -x "$bench_bin" ] || { echo "build it first: $bench_bin (cmake -DKORVEL_BENCH=ON)" >&2; exit 2; }

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/temp"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/www/file"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user_line=
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/temp;
  proxy_temp_path $work/temp;
  fastcgi_temp_path $work/temp;
  uwsgi_temp_path $work/temp;
  scgi_temp_path $work/temp;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
# Ready when it accepts a connection (bounded: nginx that died ends the wait).
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/error.log" >&2; exit 1; }
done

url="http://127.0.0.1:$port/file"
out="$work/out"
hyperfine -N --warmup 2 --runs "$runs" --prepare "rm -f $out $out.tmp" \
  --export-json "$work/result.json" \
  -n korvel "$bench_bin $url $out" \
  -n curl "curl -s -o $out $url"
"$bench_bin" "$url" "$out" > /dev/null
cmp "$out" "$work/www/file"

/usr/bin/python3 - "$work/result.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, theirs = results["korvel"]["median"], results["curl"]["median"]
print(f"median: korvel {ours * 1000:.1f} ms, curl {theirs * 1000:.1f} ms, ratio {ours / theirs:.3f}")
PY
