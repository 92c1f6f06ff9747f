#!/usr/bin/env bash
# Builds the fuzz targets and fuzzes each for a while, then prints one line per target: its
# executions, coverage (libFuzzer's cov: and ft:), and the crashes, timeouts and out-of-memory
# inputs found.
#
# Usage: fuzz/run.sh [-t SECONDS] [-w WORKERS] [-c CORES] [TARGET...]
#   -t SECONDS  how long each target runs (default 60)
#   -w WORKERS  worker processes per target (default: CORES)
#   -c CORES    the cores to use in all (default: every core); CORES / WORKERS targets run
#               side by side
#   TARGET...   the targets to run (default: all of them)
#
# Everything a run makes stays in fuzz/out/<target>/ (git-ignored): the grown corpus, the
# log, and the inputs that failed in artifacts/. The seed corpus in fuzz/corpus/ is read only.
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/targets.sh

seconds=60
cores=$(nproc)
workers=
while getopts "t:w:c:" option; do
  case $option in
    t) seconds=$OPTARG ;;
    w) workers=$OPTARG ;;
    c) cores=$OPTARG ;;
    *) sed -n '5,11p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
workers=${workers:-$cores}
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${KORVEL_FUZZ_TARGETS[@]}")
for target in "${targets[@]}"; do
  [[ -n ${KORVEL_FUZZ_MAX_LEN[$target]:-} ]] || { echo "unknown target: $target" >&2; exit 2; }
done

bash fuzz/build.sh >/dev/null

fuzz_one() {
  local target=$1 out=fuzz/out/$1 scratch=${TMPDIR:-/tmp}
  mkdir -p "$out/corpus" "$out/artifacts"
  # The inputs written as files are small: in memory they cost a quarter of the time. Unpacked
  # archives, whose size the input does not bound, stay on disk.
  if [[ $target != archive && -d /dev/shm && -w /dev/shm ]]; then scratch=/dev/shm; fi
  # The first corpus directory receives the new inputs; the seeds come second, untouched.
  TMPDIR=$scratch "build-fuzz/fuzz/fuzz-$target" -fork="$workers" -max_total_time="$seconds" \
    -max_len="${KORVEL_FUZZ_MAX_LEN[$target]}" -timeout=20 -rss_limit_mb=2048 \
    -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$out/artifacts/" "$out/corpus" "fuzz/corpus/$target" \
    >"$out/log" 2>&1 || true
}

summary() {
  local target=$1 out=fuzz/out/$1 line
  # The fork mode's status lines: "#EXECS: cov: C ft: F corp: ... oom/timeout/crash: O/T/X ...".
  line=$(grep -E '^#[0-9]+: cov:' "$out/log" | tail -n 1 || true)
  if [[ -z $line ]]; then
    printf '%-17s no status line; see %s/log\n' "$target" "$out"
    return
  fi
  local execs cov ft faults artifacts
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$line")
  cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$line")
  ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$line")
  faults=$(sed -E 's#.*oom/timeout/crash: ([0-9]+/[0-9]+/[0-9]+).*#\1#' <<<"$line")
  artifacts=$(find "$out/artifacts" -type f | wc -l)
  printf '%-17s execs: %-10s cov: %-6s ft: %-7s oom/timeout/crash: %-8s artifacts: %s\n' \
    "$target" "$execs" "$cov" "$ft" "$faults" "$artifacts"
}

side_by_side=$(( cores / workers ))
(( side_by_side >= 1 )) || side_by_side=1
running=0
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if (( running >= side_by_side )); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

for target in "${targets[@]}"; do summary "$target"; done
