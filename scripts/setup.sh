#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when they are present.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
  libwxgtk3.2-dev libgtk-3-dev libglib2.0-dev libx11-dev dbus-daemon xvfb xauth
  at-spi2-core libatspi2.0-dev
  clang libclang-rt-14-dev
  wx-common xdotool imagemagick
  libusb-1.0-0-dev libumockdev-dev umockdev
)

source "$(dirname "$0")/lib/packages.sh"
find_missing "${packages[@]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  install_missing
fi
