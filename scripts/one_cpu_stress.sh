#!/usr/bin/env bash
# By hand, not part of the suite: the application's walk on one CPU (sign-in, every section, an
# item, a backup; tests/app/one_cpu_test.cpp) run again and again on a single CPU that a busy
# loop shares, so that the threads of the window, the pools and the database take turns on it.
# A wait of one pool thread for another of its pool hangs here for good instead of passing.
# Any other test program goes the same way, to find a test that fails only on a busy machine.
# Usage: scripts/one_cpu_stress.sh [runs, default 10] [CPU, default 0]
#          [program below the build folder, default tests/test_app] [gtest filter, default OneCpu.*]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10}"
cpu="${2:-0}"
program="${QUORVAN_BUILD_DIR:-build}/${3:-tests/test_app}"
filter="${4:-OneCpu.*}"
[ -x "$program" ] || { echo "one_cpu_stress: build $(basename "$program") first (scripts/build.sh $(basename "$program"))" >&2; exit 2; }
export QT_QPA_PLATFORM=offscreen

taskset -c "$cpu" bash -c 'while :; do :; done' &
load=$!
trap 'kill "$load" 2>/dev/null || true' EXIT

failed=0
for ((run = 1; run <= runs; run++)); do
  start=$(date +%s)
  if timeout 600 taskset -c "$cpu" "$program" --gtest_filter="$filter" >"/tmp/one_cpu_stress.$$.log" 2>&1; then
    echo "run $run: passed in $(($(date +%s) - start)) s"
  else
    echo "run $run: FAILED after $(($(date +%s) - start)) s (log: /tmp/one_cpu_stress.$$.$run.log)"
    mv "/tmp/one_cpu_stress.$$.log" "/tmp/one_cpu_stress.$$.$run.log"
    failed=$((failed + 1))
  fi
done
rm -f "/tmp/one_cpu_stress.$$.log"
echo "one_cpu_stress: $failed of $runs run(s) failed"
[ "$failed" -eq 0 ]
