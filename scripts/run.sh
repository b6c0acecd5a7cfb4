#!/usr/bin/env bash
# Sets up the machine, builds Quorvan and starts it, with a local account service on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QUORVAN_IN_SESSION:-}" ]; then
  scripts/setup.sh
  scripts/build.sh quorvan quorvan-account-service
fi
BUILD_DIR="${QUORVAN_BUILD_DIR:-build}"

# Without a desktop session there is no Secret Service: start one for this run.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${QUORVAN_IN_SESSION:-}" ]; then
  export QUORVAN_IN_SESSION=1
  exec dbus-run-session -- bash -c \
    'echo -n "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0" "$@"' \
    "$0" "$@"
fi

# The local account service on a free loopback port; it prints its address when it listens.
SERVICE_OUT="$(mktemp)"
"$BUILD_DIR/tools/account_service/quorvan-account-service" --port 0 >"$SERVICE_OUT" 2>&1 &
SERVICE_PID=$!
cleanup() {
  kill "$SERVICE_PID" 2>/dev/null || true
  rm -f "$SERVICE_OUT"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  grep -q '^http' "$SERVICE_OUT" && break
  kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$SERVICE_OUT" >&2; exit 1; }
  sleep 0.05
done
ORIGIN="$(grep -m1 '^http' "$SERVICE_OUT")"
HOST_PORT="${ORIGIN#http://}"
HOST_PORT="${HOST_PORT%/}"
echo "Local account service at $ORIGIN"

"$BUILD_DIR/quorvan" --account-service "$HOST_PORT" "$@"
