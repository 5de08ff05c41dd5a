#!/usr/bin/env bash
# Builds the normal tree and runs every benchmark binary.
set -euo pipefail
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/lib/xserver.sh
scripts/build.sh build -DORBIT_BENCH=ON
for b in build/bench/*; do
  [[ -f $b && -x $b ]] || continue # not the build's folders, nor measure/ (scripts/measure.sh's)
  echo "== $(basename "$b")"
  # Some benchmarks drive the GUI toolkit's event loop: give them a display. Those over libusb
  # need umockdev's preload; without a test bed of their own it passes everything through.
  on_xserver env LD_PRELOAD=libumockdev-preload.so.0 "$b" "$@"
done
