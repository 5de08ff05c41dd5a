#!/usr/bin/env bash
# Configures and builds one tree: all of it, or the targets named.
# Usage: scripts/build.sh DIR [--target NAME]... [cmake options...]
#
# The trees carry line tables, not full debug information: a failed check's report or a
# sanitizer's stack needs no more, and full debug information costs about a quarter of the
# compile time. Benchmarks are left out unless asked for (-DORBIT_BENCH=ON): only
# scripts/bench.sh and scripts/measure.sh run them. Every script's build of a tree uses these
# options, so a tree built by one script is not compiled again for another.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
targets=()
while (($#)) && [[ $1 == --target ]]; do
  targets+=(--target "$2")
  shift 2
done
options=(-DORBIT_BENCH=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
