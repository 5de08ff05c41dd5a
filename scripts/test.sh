#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the normal build,
# then the ASan+UBSan build (with the fuzzers when clang is there), then the
# threaded tests under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/lib/xserver.sh

export NO_AT_BRIDGE=1 GDK_BACKEND=x11
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0

# One X server for the whole run; GUI tests hold a resource lock among themselves.
run_ctest() {
  local dir=$1; shift
  on_xserver \
    ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
}

# The fault matrix's rows mostly wait for the instrument, each on an X server of its own: four
# at once, after the other tests.
run_faults() {
  ctest --test-dir "$1" --output-on-failure -j4 -L faults
}

echo "== normal build"
scripts/build.sh build
run_ctest build -LE faults
run_faults build

if command -v clang++ >/dev/null; then
  echo "== ASan+UBSan build (clang, with fuzzers)"
  CC=clang CXX=clang++ scripts/build.sh build-asan -DORBIT_SANITIZE=ON -DORBIT_FUZZ=ON -DORBIT_BENCH=OFF
else
  echo "== ASan+UBSan build (gcc, no fuzzers)"
  scripts/build.sh build-asan -DORBIT_SANITIZE=ON -DORBIT_BENCH=OFF
fi
run_ctest build-asan -LE faults
run_faults build-asan

# Only the test binaries labelled "threaded" are built with ThreadSanitizer, and only they run.
echo "== ThreadSanitizer build (tests labelled threaded)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBIT_TSAN=ON -DORBIT_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$(nproc)" --target threaded_tests
run_ctest build-tsan -L threaded
echo "all tests passed"
