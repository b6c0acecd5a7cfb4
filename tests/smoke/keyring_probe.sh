#!/usr/bin/env bash
# Stands for the application under scripts/local_services.sh: asks its session's Secret Service
# for the default collection, which process holds the service and where its control socket is, writes that to
# $PROBE_DIR/<name>.first, waits until $PROBE_DIR/stop appears, then asks again into
# $PROBE_DIR/<name>.last. The arguments local_services.sh adds are ignored.
set -uo pipefail
name="$1"
ask() {
  local owner pid alias locked
  owner="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets 2>/dev/null | sed -n 's/.*string "\(.*\)"/\1/p')"
  pid="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID "string:$owner" 2>/dev/null | sed -n 's/.*uint32 //p')"
  alias="$(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | sed -n 's/.*object path "\(.*\)"/\1/p')"
  locked="$(dbus-send --session --print-reply --dest=org.freedesktop.secrets "${alias:-/none}" \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
    sed -n 's/.*boolean //p')"
  local control=none
  [ -S "${GNOME_KEYRING_CONTROL:-/none}/control" ] && control="$GNOME_KEYRING_CONTROL"
  echo "daemon=${pid:-none} default=${alias:-none} locked=${locked:-unknown} control=$control"
}
ask >"$PROBE_DIR/$name.first"
for _ in $(seq 1 1200); do
  [ -e "$PROBE_DIR/stop" ] && break
  sleep 0.05
done
ask >"$PROBE_DIR/$name.last"
