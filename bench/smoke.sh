#!/usr/bin/env bash
# Runs one benchmark program once at the small size of CI's smoke run and fails on a crash, on an
# exit without figures, on a benchmark that reported an error, on a ratio target it missed, or on
# a floor its measured path came in under (a floor that is no lower bound).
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
if grep -qE 'ERROR OCCURRED|MISSED' <<<"$output"; then
    echo "bench smoke: $(basename "$program") reported an error or missed a ratio target" >&2
    exit 1
fi
if grep -qE '^floor check: .* BEATEN$' <<<"$output"; then
    echo "bench smoke: $(basename "$program") came in under a floor of its own: that floor is wrong" >&2
    exit 1
fi
