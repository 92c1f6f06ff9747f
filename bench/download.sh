#!/usr/bin/env bash
# Times the library's whole download routine against curl on the same 256 MiB file served by
# nginx on 127.0.0.1, in the same run, with hyperfine.
#   bench/download.sh [PATH-TO-korvel-download-bench] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
bench_bin=${1:-build/korvel-download-bench}
runs=${2:-10}
[ -x "$bench_bin" ] || { echo "build it first: $bench_bin (KORVEL_BENCH=ON bash scripts/build.sh, or cmake -DKORVEL_BENCH=ON)" >&2; exit 2; }

source bench/lib.sh
work=$(mktemp -d)
nginx_pid=
trap bench_cleanup EXIT

mkdir -p "$work/www"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/www/file"
start_nginx "$work/www"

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
