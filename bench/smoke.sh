#!/usr/bin/env bash
# Runs one benchmark program once at the small size of CI's smoke run and fails on what is certain
# whatever the machine's load: a crash, an exit without figures, a benchmark that reported an error,
# or a floor it could not compute. Its ratio targets and floor checks are timings: it prints them,
# and only a full run (without QUORVAN_BENCH_SMOKE) judges them.
# Usage: bench/smoke.sh <benchmark program>
set -uo pipefail
program="$1"
export QUORVAN_BENCH_SMOKE=1 QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
output="$("$program" --benchmark_min_time=0.01 2>&1)"
status=$?
printf '%s\n' "$output"
if [ "$status" -ne 0 ]; then
    echo "bench smoke: $(basename "$program") ended with status $status" >&2
    exit 1
fi
if ! grep -qE '^BM_[^ ]+ +[0-9.]+ (ns|us|ms|s) ' <<<"$output"; then
    echo "bench smoke: $(basename "$program") printed no figures" >&2
    exit 1
fi
if grep -qE 'ERROR OCCURRED' <<<"$output"; then
    echo "bench smoke: $(basename "$program") reported an error" >&2
    exit 1
fi
if grep -qE '^floor check: .* NOT COMPUTED$' <<<"$output"; then
    echo "bench smoke: $(basename "$program") could not compute a floor of its own" >&2
    exit 1
fi
