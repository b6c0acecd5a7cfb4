#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Quorvan needs.
# Quick when everything is already there: dpkg is asked first, apt only for what is missing.
set -euo pipefail

PACKAGES=(
  build-essential clang-14 clang-format-14 cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  qt6-httpserver-dev qt6-websockets-dev qt6-pdf-dev qt6-charts-dev qt6-multimedia-dev
  qt6-svg-dev libqt6opengl6-dev qt6-qpa-plugins
  qcoro-qt6-dev nlohmann-json3-dev
  libsqlite3-dev libssl-dev libargon2-dev
  libavahi-client-dev qtkeychain-qt6-dev
  libzip-dev zlib1g-dev libqrencode-dev libzxing-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-material-design-icons-iconfont fonts-noto-core
  xvfb xauth dbus dbus-x11 gnome-keyring openssl libharfbuzz-bin
  # The real-discovery test runs its own DNS-SD daemon inside a network namespace.
  avahi-daemon iproute2
  # The sanitizer runtimes: CI runs the whole suite under AddressSanitizer and UBSan.
  libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
