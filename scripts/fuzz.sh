#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-fuzz/ (Clang 14, ASan and UBSan) and runs one.
#   scripts/fuzz.sh                  lists the targets
#   scripts/fuzz.sh <target> [secs]  fuzzes <target> for secs seconds (default 300)
# The run starts from the seeds in tests/data/fuzz/<target>/ and grows a working corpus in
# build-fuzz/corpus/<target>/; a crashing input lands in build-fuzz/findings/<target>/. Once fixed,
# copy it into tests/data/fuzz/<target>/ as crash-<what>, where the replay test keeps it checked.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${QUORVAN_FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"
targets=$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz.cpp||')
if [ $# -eq 0 ]; then
  echo "$targets"
  exit 0
fi
target="$1"
seconds="${2:-300}"
if ! grep -qx "$target" <<<"$targets"; then
  echo "fuzz.sh: unknown target $target" >&2
  exit 2
fi

export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVAN_FUZZ=ON
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target "fuzz_$target"

corpus="$BUILD_DIR/corpus/$target"
findings="$BUILD_DIR/findings/$target"
mkdir -p "$corpus" "$findings"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
exec "$BUILD_DIR/fuzz/fuzz_$target" "$corpus" "tests/data/fuzz/$target" -max_total_time="$seconds" \
  -timeout=20 -rss_limit_mb=2048 -max_len=65536 -artifact_prefix="$findings/" -print_final_stats=1
