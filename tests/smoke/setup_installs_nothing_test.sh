#!/usr/bin/env bash
# On a machine already set up (the suite runs after scripts/setup.sh), the setup step must find
# every package installed: a name dpkg does not know as installed (a virtual one) would send every
# start to the network and ask a normal user for the sudo password each time.
set -uo pipefail
cd "$(dirname "$0")/../.."
STUBS="$(mktemp -d)"
trap 'rm -rf "$STUBS"' EXIT
for tool in apt-get apt sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$STUBS" >"$STUBS/$tool"
  chmod +x "$STUBS/$tool"
done
PATH="$STUBS:$PATH" scripts/setup.sh
status=$?
if [ -s "$STUBS/called" ]; then
  echo "setup on a set-up machine called a package manager:" >&2
  cat "$STUBS/called" >&2
  exit 1
fi
[ "$status" -eq 0 ] || { echo "setup on a set-up machine ended with $status" >&2; exit 1; }
echo "setup on a set-up machine called no package manager"
