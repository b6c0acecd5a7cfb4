#!/usr/bin/env bash
# Sets up the machine, builds Quorvan and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh quorvan
BUILD_DIR="${QUORVAN_BUILD_DIR:-build}"

# Without a desktop session there is no Secret Service: start one for this run.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash -c \
    'echo -n "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0" "$@"' \
    "$BUILD_DIR/quorvan" "$@"
fi
exec "$BUILD_DIR/quorvan" "$@"
