#!/usr/bin/env bash
# Cross-builds the program and its tests for Windows with MinGW-w64, static: 32-bit (i686, the
# program's own target) unless ORBIT_WINDOWS_ARCH says x86_64.
# Usage: scripts/build-windows.sh [DIR [cmake options...]]   (DIR defaults to build-windows)
# ORBIT_WINDOWS_TARGETS names the targets to build (default: all).
#
# The toolkit and GoogleTest for Windows come from scripts/windows-toolkit.sh (built once per
# machine). The tools the build runs (they draw the icon, make the container) are the native
# build's, from the folder $ORBIT_HOST_BUILD (default build), whose tool targets are built first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/wine.sh
dir=${1:-build-windows}
shift || true
host=${ORBIT_HOST_BUILD:-build}
arch=${ORBIT_WINDOWS_ARCH:-i686}
wine_for "$arch"

scripts/setup.sh
scripts/setup-windows.sh "$arch"

toolkit=$(scripts/windows-toolkit.sh "$arch")
wx_prefix=$(sed -n 's/^wx //p' <<<"$toolkit")
gtest_prefix=$(sed -n 's/^gtest //p' <<<"$toolkit")

scripts/build.sh "$host" --target orbit_build_tools

# No debug information: the static executables link several times faster without it, and the
# tests' failures are read from their output, not in a debugger. The 64-bit build serves only
# the tests (the program ships as 32-bit): not optimised, it compiles in less time.
optimise=-O2
if [[ $arch == x86_64 ]]; then optimise=-O0; fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$optimise -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-$arch.cmake" \
  -DORBIT_WX_PREFIX="$wx_prefix" -DORBIT_GTEST_PREFIX="$gtest_prefix" -DORBIT_WINE="$wine" \
  -DORBIT_BUILD_TOOLS="$(cd "$host" && pwd)/OrbitBuildTools.cmake" -DORBIT_BENCH=OFF -DORBIT_FUZZ=OFF \
  "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${ORBIT_WINDOWS_TARGETS:+--target $ORBIT_WINDOWS_TARGETS}
