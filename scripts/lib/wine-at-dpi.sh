#!/usr/bin/env bash
# Runs a Windows program under Wine on a screen of DPI dots per inch, in the Wine prefix PREFIX,
# which it makes the first time (about a quarter of a minute). Wine sets the screen's density
# for a whole prefix, so a program at another density needs a prefix of its own.
# Usage: scripts/lib/wine-at-dpi.sh DPI PREFIX WINE PROGRAM [ARGUMENTS...]
#   WINE: the loader for the program's architecture (scripts/lib/wine.sh)
set -euo pipefail
source "$(dirname "$0")/wine.sh"
dpi=$1 prefix=$2 wine=$3
shift 3
case $wine in
  */wine64) wine_for x86_64 ;;
  *) wine_for i686 ;;
esac
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
made=$prefix/.made-at-$dpi-dpi
if [[ ! -f $made ]]; then
  rm -rf "$prefix"
  WINEARCH=win64 "$wine" wineboot --init
  "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
  "$wineserver" --wait
  touch "$made"
fi
status=0
# The program may ask which density it was started for.
ORBIT_SCREEN_DPI=$dpi "$wine" "$@" || status=$?
# This prefix's Wine server ends with the test, before the display does.
"$wineserver" --kill 2>/dev/null || true
exit $status
