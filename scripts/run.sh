#!/usr/bin/env bash
# Sets up the machine, builds Quorvan and starts it with a local account service on loopback
# (and, without a desktop session, a private keyring): see scripts/local_services.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh quorvan quorvan-account-service
exec scripts/local_services.sh "${QUORVAN_BUILD_DIR:-build}/quorvan" "$@"
