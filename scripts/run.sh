#!/usr/bin/env bash
# Sets up the machine, builds Quorvan and starts it with a local account service on loopback
# (and, without a desktop session, a private keyring): see scripts/local_services.sh.
#   scripts/run.sh [ARGS...]                  the application; ARGS go to it
#   scripts/run.sh --instance NAME [ARGS...]  one more instance beside a running one: its own
#                                             vault, settings and keyring, the same account service
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--instance" ]; then
  [ -n "${2:-}" ] || { echo "usage: $0 --instance NAME [arguments...]" >&2; exit 2; }
  export QUORVAN_INSTANCE="$2"
  shift 2
fi
scripts/setup.sh
scripts/build.sh quorvan quorvan-account-service
exec scripts/local_services.sh "${QUORVAN_BUILD_DIR:-build}/quorvan" "$@"
