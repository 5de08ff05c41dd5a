#!/usr/bin/env bash
# Installs what the Windows build and its Wine tests need: the 32-bit MinGW-w64 cross compiler,
# zlib for it, and 32-bit Wine (Debian's i386 packages, so the i386 architecture is added once).
# Quick when they are present.
set -euo pipefail

packages=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-tools
  libz-mingw-w64-dev
  wine wine32:i386 wine64
  dpkg-dev make xvfb xauth
)

source "$(dirname "$0")/lib/packages.sh"
find_missing "${packages[@]}"
if ((${#missing[@]})); then
  echo "setup-windows: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  install_missing
fi
