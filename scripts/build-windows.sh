#!/usr/bin/env bash
# Cross-builds the program and its tests for 32-bit Windows (i686 MinGW-w64, static).
# Usage: scripts/build-windows.sh [DIR [cmake options...]]   (DIR defaults to build-windows)
#
# The toolkit and GoogleTest for Windows come from scripts/windows-toolkit.sh (built once per
# machine). The tools the build runs (they draw the icon, make the container) are the native
# build's, from the folder $ORBIT_HOST_BUILD (default build), whose tool targets are built first.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
shift || true
host=${ORBIT_HOST_BUILD:-build}

scripts/setup.sh
scripts/setup-windows.sh

toolkit=$(scripts/windows-toolkit.sh)
wx_prefix=$(sed -n 's/^wx //p' <<<"$toolkit")
gtest_prefix=$(sed -n 's/^gtest //p' <<<"$toolkit")

if [[ ! -f $host/CMakeCache.txt ]]; then
  cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$host" -j"$(nproc)" --target orbit_build_tools

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-i686.cmake" \
  -DORBIT_WX_PREFIX="$wx_prefix" -DORBIT_GTEST_PREFIX="$gtest_prefix" \
  -DORBIT_BUILD_TOOLS="$(cd "$host" && pwd)/OrbitBuildTools.cmake" -DORBIT_BENCH=OFF -DORBIT_FUZZ=OFF \
  "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
