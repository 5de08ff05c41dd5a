#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when they are present.
# Usage: scripts/setup.sh [run]   (run: only what building and running the program needs,
# for scripts/run.sh; without it, everything the tests, benchmarks and package checks need too)
set -euo pipefail

# Building and running the program beside the virtual instrument. The build's configuration
# reads the test libraries (GoogleTest, Boost, X11) whatever is built.
run_packages=(
  cmake g++ ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libboost-dev
  libwxgtk3.2-dev libgtk-3-dev libglib2.0-dev libx11-dev libatspi2.0-dev xvfb xauth
  wx-common xdotool imagemagick
  libusb-1.0-0-dev libumockdev-dev umockdev
  # The program's languages: its catalogs' tools, the locales its tests run in, the toolkit's
  # own catalogs and a font with the Japanese glyphs.
  gettext locales-all wx3.2-i18n fonts-ipafont-gothic
)
# The benchmarks, the message buses of the fault matrix's own logind and of the screen reader's
# tests with the accessibility registry, and the clang builds with sanitizers and fuzzers.
test_packages=(libbenchmark-dev dbus-daemon at-spi2-core clang libclang-rt-14-dev)

case ${1:-} in
  run) packages=("${run_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run]" >&2; exit 2 ;;
esac

source "$(dirname "$0")/lib/packages.sh"
find_missing "${packages[@]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  install_missing
fi
