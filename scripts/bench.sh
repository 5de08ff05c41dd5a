#!/usr/bin/env bash
# Builds the normal tree and runs every benchmark binary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
for b in build/bench/*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
