#!/usr/bin/env bash
# Runs a program with what Quorvan needs around it on one machine:
#  - without a desktop session, a private D-Bus session whose Secret Service keyring has an
#    unlocked default collection, so the secure store works and no password dialog appears;
#  - the local account service on a free loopback port; the program gets
#    "--account-service http://127.0.0.1:<port>" after its own arguments, and the update feed the
#    service also answers ("--update-feed ..."), so that nothing of the run leaves this machine.
# Usage: scripts/local_services.sh <program> [arguments...]
# QUORVAN_RUN_DIR holds the private keyring, the account service's state and its log (the
# development mailbox); QUORVAN_ACCOUNT_SERVICE names the service binary.
# QUORVAN_INSTANCE=<name> starts a further instance beside one already running: its vault,
# settings, cache and private keyring in $QUORVAN_RUN_DIR/instances/<name>, and the account
# service of the running instance, so two devices or two people can be tried on one machine.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 <program> [arguments...]" >&2; exit 2; }

BUILD_DIR="${QUORVAN_BUILD_DIR:-build}"
RUN_DIR="${QUORVAN_RUN_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/quorvan-run}"
SERVICE_BIN="${QUORVAN_ACCOUNT_SERVICE:-$BUILD_DIR/tools/account_service/quorvan-account-service}"
INSTANCE="${QUORVAN_INSTANCE:-}"
mkdir -p "$RUN_DIR"
chmod 700 "$RUN_DIR"
export QUORVAN_RUN_DIR="$RUN_DIR" QUORVAN_ACCOUNT_SERVICE="$SERVICE_BIN"
# Where the running account service says it listens, while it runs.
ORIGIN_FILE="$RUN_DIR/account-service-origin"
SERVICE_LOG="$RUN_DIR/account-service.log"
KEYRING_DIR="$RUN_DIR"
if [ -n "$INSTANCE" ]; then
  case "$INSTANCE" in
    *[!A-Za-z0-9_-]*) echo "An instance name takes letters, digits, '-' and '_' only" >&2; exit 2 ;;
  esac
  if [ ! -s "$ORIGIN_FILE" ] || ! kill -0 "$(sed -n 2p "$ORIGIN_FILE")" 2>/dev/null; then
    echo "No local account service is running: start scripts/run.sh without --instance first" >&2
    exit 1
  fi
  KEYRING_DIR="$RUN_DIR/instances/$INSTANCE"
  mkdir -p "$KEYRING_DIR"
  chmod 700 "$KEYRING_DIR"
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${QUORVAN_PRIVATE_SESSION:-}" ]; then
  export QUORVAN_PRIVATE_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

if [ -n "${QUORVAN_PRIVATE_SESSION:-}" ]; then
  # This run's own keyring, kept in the run folder so a sign-in survives the next start. Its
  # password is made once and stays beside it: the folder is the user's alone.
  PASSWORD_FILE="$KEYRING_DIR/keyring-password"
  if [ ! -s "$PASSWORD_FILE" ]; then
    (umask 077 && openssl rand -hex 24 >"$PASSWORD_FILE")
  fi
  mkdir -p "$KEYRING_DIR/keyring-data"
  # The daemon's control socket is its own too. By default every daemon of the user takes the one
  # in the runtime folder (unlinking the last one's), so that a further instance's daemon took
  # over the others' and the bus of each started locked ones that asked for a new keyring's
  # password. Kept short (a socket path has about 100 bytes) and gone with this run.
  KEYRING_CONTROL="$(mktemp -d "${TMPDIR:-/tmp}/quorvan-keyring.XXXXXX")"
  trap 'rm -rf "$KEYRING_CONTROL"' EXIT
  export GNOME_KEYRING_CONTROL="$KEYRING_CONTROL"
  # A daemon the bus starts on its own (a call that came before ours held the name) joins this
  # one through the control socket instead of another instance's.
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.UpdateActivationEnvironment \
    "dict:string:string:GNOME_KEYRING_CONTROL,$KEYRING_CONTROL" >/dev/null
  # A non-empty password makes the daemon create the "login" collection and name it the default.
  XDG_DATA_HOME="$KEYRING_DIR/keyring-data" gnome-keyring-daemon --unlock --components=secrets \
    --control-directory="$KEYRING_CONTROL" <"$PASSWORD_FILE" >/dev/null 2>&1
  # Ask the bus, not the service, until the daemon holds its name: a call to the service before
  # then would have the bus start a second, locked daemon, which greets the user with a password
  # dialog.
  for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true' && break
    sleep 0.05
  done
  for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
      grep -q 'collection/' && break
    sleep 0.05
  done
fi

# The service mails its codes to its log; show them on the terminal, links whole and ready to open
# (from the log's first line for the run that started the service, from its end for a further
# instance).
show_mail() {
  [ -t 2 ] || return 0
  tail -n "$1" -F "$SERVICE_LOG" 2>/dev/null |
    sed -un -e "s#.*mail to \([^:]*\): verify-email code [^,]*, link \(.*\)#Verification link for \1: $ORIGIN\2#p" \
      -e "s#.*mail to \([^:]*\): recovery code \(.*\)#Account recovery code for \1: \2#p" \
      -e "s#.*mail to \([^:]*\): delete-account code \(.*\)#Account deletion code for \1: \2#p" >&2 &
  MAIL_PID=$!
}
MAIL_PID=""

if [ -n "$INSTANCE" ]; then
  # A further instance: its own folders, the running instance's account service.
  ORIGIN="$(sed -n 1p "$ORIGIN_FILE")"
  INSTANCE_DIR="$RUN_DIR/instances/$INSTANCE"
  mkdir -p "$INSTANCE_DIR/data" "$INSTANCE_DIR/config" "$INSTANCE_DIR/cache"
  echo "Instance \"$INSTANCE\" (folders in $INSTANCE_DIR) on the local account service at $ORIGIN" >&2
  trap '[ -z "$MAIL_PID" ] || kill "$MAIL_PID" 2>/dev/null || true; [ -z "${KEYRING_CONTROL:-}" ] || rm -rf "$KEYRING_CONTROL"' EXIT
  show_mail 0
  XDG_DATA_HOME="$INSTANCE_DIR/data" XDG_CONFIG_HOME="$INSTANCE_DIR/config" XDG_CACHE_HOME="$INSTANCE_DIR/cache" \
    "$@" --account-service "$ORIGIN"
  exit
fi

# The local account service on a free loopback port; it prints its origin when it listens. Its
# accounts and sessions stay in a state file and its tokens are signed with a key made once, both
# in the run folder, so that the next start still knows the account and the stored sign-in. The
# state file holds what the remote service would (verifiers, wrapped keys, TOTP secrets): fine
# for this stand-in in the user's own 0700 folder. Remove it to start with no accounts.
SIGNING_KEY_FILE="$RUN_DIR/account-service-signing-key"
if [ ! -s "$SIGNING_KEY_FILE" ]; then
  (umask 077 && openssl rand -hex 32 >"$SIGNING_KEY_FILE")
fi
export QUORVAN_ACCOUNT_SERVICE_LOG="$SERVICE_LOG"
"$SERVICE_BIN" --port 0 --signing-key-file "$SIGNING_KEY_FILE" \
  --state-file "$RUN_DIR/account-service-state.json" >"$SERVICE_LOG" 2>&1 &
SERVICE_PID=$!
cleanup() {
  kill "$SERVICE_PID" 2>/dev/null || true
  [ -z "$MAIL_PID" ] || kill "$MAIL_PID" 2>/dev/null || true
  # Only this run's record: a later run may have written its own.
  [ "$(sed -n 2p "$ORIGIN_FILE" 2>/dev/null)" != "$SERVICE_PID" ] || rm -f "$ORIGIN_FILE"
  [ -z "${KEYRING_CONTROL:-}" ] || rm -rf "$KEYRING_CONTROL"
}
trap cleanup EXIT
ORIGIN=""
for _ in $(seq 1 200); do
  ORIGIN="$(grep -m1 '^http' "$SERVICE_LOG" || true)"
  [ -n "$ORIGIN" ] && break
  kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$SERVICE_LOG" >&2; exit 1; }
  sleep 0.05
done
[ -n "$ORIGIN" ] || { echo "The local account service did not start" >&2; exit 1; }
ORIGIN="${ORIGIN%/}"
echo "Local account service at $ORIGIN (mail log: $SERVICE_LOG)" >&2

printf '%s\n%s\n' "$ORIGIN" "$SERVICE_PID" >"$ORIGIN_FILE"
show_mail +1

# Not exec: the service is stopped when the program ends.
"$@" --account-service "$ORIGIN" --update-feed "$ORIGIN/updater/config-prod.json"
