#!/usr/bin/env bash
# Builds only the window flows (test_app and the quorvan program it starts) with AddressSanitizer
# and UndefinedBehaviorSanitizer in build-asan-app/ and runs them with the options of
# scripts/sanitize.sh. These tests drive the application as main() builds it, where a widget freed
# under its own running coroutine shows; a release build walks over such a read without a sign.
# Extra arguments go to ctest (for example -R WindowFlows).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD_DIR="${QUORVAN_ASAN_APP_BUILD_DIR:-build-asan-app}"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# shellcheck source=scripts/sanitizer_env.sh
. "$ROOT/scripts/sanitizer_env.sh"
sanitizer_runtime_present
configure_sanitizer_build "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$JOBS" --target test_app

# Every test program's tests carry its name as a label; the other programs are not built here.
ctest --test-dir "$BUILD_DIR" -L '^test_app$' -j "$JOBS" --timeout 900 --output-on-failure "$@"
