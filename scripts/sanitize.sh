#!/usr/bin/env bash
# Builds Quorvan with AddressSanitizer and UndefinedBehaviorSanitizer (Clang 14) in build-asan/ and
# runs the whole test suite with leak checking on. About twice the normal build time; CI runs it on
# machines with 8 or more cores (.ci/run).
# Extra arguments go to ctest (for example -R test_foundation_crypto). Needs the sanitizer runtimes of
# libclang-rt-14-dev (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD_DIR="${QUORVAN_ASAN_BUILD_DIR:-build-asan}"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"

# shellcheck source=scripts/sanitizer_env.sh
. "$ROOT/scripts/sanitizer_env.sh"
sanitizer_runtime_present
configure_sanitizer_build "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$JOBS"

# The benchmark programs' smoke runs too: they judge no timing, and a fault in a program's run or
# at its end shows here as a report rather than as a rare crash of the normal build.
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --timeout 900 --output-on-failure "$@"
