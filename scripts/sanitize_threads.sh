#!/usr/bin/env bash
# By hand, not part of CI: builds the given targets with ThreadSanitizer (Clang 14) in build-tsan/
# and runs the tests ctest's -R finds (by default those of local sync and the sync server).
# Qt is not built with ThreadSanitizer, so its own locks and atomics are invisible to it: a report
# whose every frame of both sides lies in Qt's libraries is noise; one with our code on either
# side is a finding.
# Usage: scripts/sanitize_threads.sh [ctest regex] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${QUORVAN_TSAN_BUILD_DIR:-build-tsan}"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"
regex="${1:-LocalSync|ManagerStacks|SyncPipeline|SyncServer|Http}"
shift || true
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:history_size=4}"
export QT_QPA_PLATFORM=offscreen
if ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.tsan-x86_64.a >/dev/null 2>&1; then
  echo "sanitize_threads: the ThreadSanitizer runtime is missing; install libclang-rt-14-dev" >&2
  exit 1
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVAN_TSAN=ON
fi
if [ $# -gt 0 ]; then
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "$@"
else
  cmake --build "$BUILD_DIR" -j "$JOBS"
fi
ctest --test-dir "$BUILD_DIR" -R "$regex" -j "$JOBS" --timeout 1800 --output-on-failure
