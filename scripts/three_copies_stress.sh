#!/usr/bin/env bash
# Runs three copies of a test program at once, round after round, as the suites of three clean
# clones on one machine run it, optionally beside scripts/loopback_churn.py (outgoing loopback
# connections and servers on kernel-chosen ports, as other suites make). Prints each copy that
# failed and a line per round; exits 1 when any copy failed. Each copy has a TMPDIR of its own.
# Usage: scripts/three_copies_stress.sh [--rounds 5] [--churn] <test program> [gtest filter]
set -uo pipefail
rounds=5
churn=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --churn) churn=1; shift ;;
    *) break ;;
  esac
done
program="$1"
filter="${2:-*}"
here="$(cd "$(dirname "$0")" && pwd)"
logs="$(mktemp -d "${TMPDIR:-/tmp}/three-copies-XXXXXX")"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

churn_pid=
if [ "$churn" = 1 ]; then
  python3 "$here/loopback_churn.py" >"$logs/churn.log" 2>&1 &
  churn_pid=$!
  # Its TIME_WAITs fill the ephemeral span over the first seconds.
  sleep 20
fi
stop_churn() { [ -n "$churn_pid" ] && kill "$churn_pid" 2>/dev/null && wait "$churn_pid" 2>/dev/null; }
trap stop_churn EXIT

failed=0
for ((round = 1; round <= rounds; round++)); do
  started=$(date +%s)
  pids=()
  for copy in 1 2 3; do
    (
      dir="$(mktemp -d "$logs/tmp-XXXXXX")"
      TMPDIR="$dir" "$program" --gtest_filter="$filter" >"$logs/round$round-copy$copy.log" 2>&1
      echo $? >"$logs/round$round-copy$copy.rc"
      rm -rf "$dir"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  for copy in 1 2 3; do
    if [ "$(cat "$logs/round$round-copy$copy.rc")" != 0 ]; then
      failed=$((failed + 1))
      echo "round $round copy $copy FAILED: $logs/round$round-copy$copy.log"
    fi
  done
  echo "round $round: $(($(date +%s) - started)) s, load $(cut -d' ' -f1-3 /proc/loadavg), failed copies so far $failed"
done
echo "three copies x $rounds rounds of $(basename "$program") ($filter): $((3 * rounds - failed)) green, $failed failed; logs in $logs"
[ "$failed" = 0 ]
