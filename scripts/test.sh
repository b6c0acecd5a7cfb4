#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR="${QUORVAN_BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen
# A test that fails is run once more before it counts: two screen tests (the password PDF preview
# and the task list editor) still fail now and then under a full parallel run.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2 "$@"
