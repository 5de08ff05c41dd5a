#!/usr/bin/env bash
# Cross-builds for Windows and runs every test of a Windows build under Wine, in a 64-bit Wine
# prefix, with GUI tests under one Xvfb. Exits non-zero on any failure, and when no test ran.
#
# Which build's tests run depends on whether this machine starts 32-bit programs (tried, see
# scripts/lib/runs32.sh):
# - it does: the 32-bit build (DIR), the program's own, runs emulated as on 64-bit Windows;
# - it does not: the same tree built for 64-bit Windows (DIR64) runs under 64-bit Wine, and its
#   test of the 32-bit program's emulated event handle reports itself skipped; the 32-bit
#   program (DIR) is still cross-built, compiled and linked, but not run (its tests, which
#   could not run, are not built).
#
# Usage: scripts/test-windows.sh [DIR [cmake options...]]   (DIR defaults to build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/xserver.sh
source scripts/lib/runs32.sh
source scripts/lib/wine.sh
dir=${1:-build-windows}
shift || true

cross_built=
if runs_32bit_programs; then
  echo "== this machine starts 32-bit programs: the 32-bit build's tests run under Wine"
  arch=i686 tested=$dir
  ORBIT_WINDOWS_ARCH=$arch scripts/build-windows.sh "$tested" "$@"
else
  echo "== this machine cannot start 32-bit programs ($probe32_said):"
  echo "   the 32-bit build is cross-built but not run; the 64-bit build's tests run under 64-bit Wine"
  arch=x86_64 tested=${dir}64
  ORBIT_WINDOWS_ARCH=$arch scripts/build-windows.sh "$tested" "$@"
  # The tests mostly wait on Wine and the X server: the 32-bit build compiles meanwhile, at
  # the lowest priority.
  mkdir -p "$dir"
  cross_log=$PWD/$dir/cross-build.log
  ORBIT_WINDOWS_ARCH=i686 ORBIT_WINDOWS_TARGETS=orbit_update nice -n 19 scripts/build-windows.sh "$dir" "$@" \
    >"$cross_log" 2>&1 &
  cross_built=$!
fi
wine_for "$arch"

export WINEPREFIX=$(cd "$tested" && pwd)/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== creating the Wine prefix $WINEPREFIX"
  WINEARCH=win64 "$wine" wineboot --init
  # Its Wine server runs on a while without a display; programs that met it under the X
  # server below got no timer messages.
  "$wineserver" --wait
fi

# A Wine server left from an earlier run may hold a display that has gone.
"$wineserver" --kill 2>/dev/null || true

# One X server for the whole run; the Wine server ends before the display.
run_tests() { # CTEST_OPTIONS...: the tests' output goes to the terminal and to $tests_log
  on_xserver \
    bash -c 'ctest --test-dir "$1" --output-on-failure --no-tests=error "${@:3}" 2>&1 | tee "$tests_log"
      status=${PIPESTATUS[0]}; "$2" -k; exit $status' \
    _ "$tested" "$wineserver" "$@"
}
export tests_log=$tested/wine-tests.log
echo "== Windows tests ($arch) under Wine"
status=0
run_tests -j"$(nproc)" || status=$?
# Wine's server ends a moment after its last client, and a test program that connects just then
# is cut off before it runs a test ("wine client error: ... Connection reset by peer"). That
# says nothing of the tests: after such a loss the failed tests run once more, one at a time.
if ((status)) && grep -q "^wine client error:" "$tests_log"; then
  echo "== a test program lost its Wine server connection: the failed tests run once more"
  status=0
  run_tests --rerun-failed -j1 || status=$?
fi

if [[ -n $cross_built ]]; then
  echo "== the 32-bit build, cross-built beside the tests (log in $cross_log)"
  if ! wait "$cross_built"; then
    tail -40 "$cross_log"
    echo "the 32-bit Windows build failed"
    exit 1
  fi
  echo "built: $dir/app/orbit-update.exe"
fi
exit $status
