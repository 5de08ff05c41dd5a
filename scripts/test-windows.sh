#!/usr/bin/env bash
# Cross-builds for 32-bit Windows (scripts/build-windows.sh) and runs every test of that build
# under Wine, in a 64-bit Wine prefix (a 32-bit program there runs emulated, as on 64-bit
# Windows), with GUI tests under one Xvfb. Exits non-zero on any failure.
# Usage: scripts/test-windows.sh [DIR [cmake options...]]   (DIR defaults to build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/xserver.sh
dir=${1:-build-windows}

scripts/build-windows.sh "$@"

export WINEPREFIX=$(cd "$dir" && pwd)/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== creating the Wine prefix $WINEPREFIX"
  WINEARCH=win64 wineboot --init
  # Its Wine server runs on a while without a display; programs that met it under the X
  # server below got no timer messages.
  wineserver --wait
fi

# A Wine server left from an earlier run may hold a display that has gone.
wineserver --kill 2>/dev/null || true

# One X server and one Wine server for the whole run; the Wine server ends before the display.
echo "== Windows tests under Wine"
on_xserver \
  bash -c 'ctest --test-dir "$1" --output-on-failure -j"$(nproc)"; status=$?; wineserver -k; exit $status' \
  _ "$dir"
