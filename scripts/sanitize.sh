#!/usr/bin/env bash
# Builds Quorvan with AddressSanitizer and UndefinedBehaviorSanitizer (Clang 14) in build-asan/ and
# runs the test suite with leak checking on. About twice the normal build time; not run by CI.
# Extra arguments go to ctest (for example -R test_foundation_crypto). Needs the sanitizer runtimes of
# libclang-rt-14-dev (a recommendation of clang-14 that scripts/setup.sh does not install).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD_DIR="${QUORVAN_ASAN_BUILD_DIR:-build-asan}"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"

if ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a >/dev/null 2>&1; then
  echo "sanitize.sh: the AddressSanitizer runtime is missing; install libclang-rt-14-dev" >&2
  exit 1
fi

export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVAN_SANITIZE=ON
fi
cmake --build "$BUILD_DIR" -j "$JOBS"

# Leaks are reported at exit of each test program. Only third-party leaks are suppressed, each
# with its reason, in scripts/sanitize-suppressions.txt; none of our own code is.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitize-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --timeout 900 --output-on-failure "$@"
