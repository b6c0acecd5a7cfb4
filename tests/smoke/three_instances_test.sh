#!/usr/bin/env bash
# Three instances started the README's way on one HOME, all at once: each keeps a Secret Service
# of its own with an unlocked default collection, from its start to the end of the last one, and
# no daemon of one is replaced by a later one, nor shares its control socket.
# Usage: three_instances_test.sh <account service binary>
set -uo pipefail
cd "$(dirname "$0")/../.."
WORK="$(mktemp -d)"
trap 'touch "$WORK/probe/stop"; wait; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home" "$WORK/runtime" "$WORK/probe"
chmod 700 "$WORK/runtime"
# One runtime folder for all, as a desktop login has.
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" PROBE_DIR="$WORK/probe"
export QUORVAN_ACCOUNT_SERVICE="$1"
unset DBUS_SESSION_BUS_ADDRESS QUORVAN_RUN_DIR QUORVAN_INSTANCE QUORVAN_PRIVATE_SESSION XDG_STATE_HOME
PROBE="$PWD/tests/smoke/keyring_probe.sh"

wait_for() {
  for _ in $(seq 1 400); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "no answer in $1" >&2
  return 1
}

scripts/local_services.sh "$PROBE" first >"$WORK/first.log" 2>&1 &
wait_for "$WORK/probe/first.first" || exit 1
for name in alice bob; do
  QUORVAN_INSTANCE="$name" scripts/local_services.sh "$PROBE" "$name" >"$WORK/$name.log" 2>&1 &
  wait_for "$WORK/probe/$name.first" || exit 1
done
touch "$WORK/probe/stop"
failed=0
for name in first alice bob; do
  wait_for "$WORK/probe/$name.last" || exit 1
  first="$(cat "$WORK/probe/$name.first")"
  last="$(cat "$WORK/probe/$name.last")"
  echo "$name: $first / $last"
  case "$first" in
    *daemon=none* | *default=none* | *locked=unknown* | *locked=true* | *control=none*) failed=1 ;;
  esac
  [ "$first" = "$last" ] || failed=1
done
daemons="$(for name in first alice bob; do sed -n 's/daemon=\([0-9]*\).*/\1/p' "$WORK/probe/$name.last"; done | sort -u | wc -l)"
[ "$daemons" = 3 ] || { echo "the instances share or lost their keyring daemons" >&2; failed=1; }
controls="$(for name in first alice bob; do sed -n 's/.*control=//p' "$WORK/probe/$name.last"; done | sort -u | wc -l)"
[ "$controls" = 3 ] || { echo "the keyring daemons share a control socket" >&2; failed=1; }
[ "$failed" = 0 ] || { tail -n 5 "$WORK"/*.log >&2; }
exit "$failed"
