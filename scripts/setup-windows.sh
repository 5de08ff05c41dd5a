#!/usr/bin/env bash
# Installs what the Windows builds and their Wine tests need: the MinGW-w64 cross compilers for
# the given architectures (i686, x86_64; default i686), zlib for them, and the Wine this machine
# can run. 32-bit Wine (Debian's i386 packages, so the i386 architecture is added once) only
# where 32-bit programs start; 64-bit Wine everywhere. Quick when they are present.
# Usage: scripts/setup-windows.sh [ARCH...]
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"
source "$(dirname "$0")/lib/runs32.sh"

packages=(mingw-w64-tools libz-mingw-w64-dev wine64 dpkg-dev make xvfb xauth)
for arch in "${@:-i686}"; do
  case $arch in
    i686) packages+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686) ;;
    x86_64) packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64) ;;
    *) echo "setup-windows: unknown architecture $arch (i686 or x86_64)" >&2; exit 2 ;;
  esac
done
runs32=0
if runs_32bit_programs; then
  runs32=1
  packages+=(wine wine32:i386)
fi

find_missing "${packages[@]}"
if ((${#missing[@]})); then
  echo "setup-windows: installing ${missing[*]}"
  if ((runs32)) && ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  install_missing
fi
