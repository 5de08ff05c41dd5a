#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the normal build, then the Debian
# packages as users build them (scripts/test-package.sh), then the ASan+UBSan build (with the
# fuzzers when clang is there), then the threaded tests under ThreadSanitizer, then the Windows
# build's tests under Wine (scripts/test-windows.sh).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/xserver.sh
source scripts/lib/runs32.sh
archs=$(windows_archs)
scripts/setup.sh
scripts/setup-windows.sh $archs

# The Windows toolkit is needed last: it builds at the lowest priority beside the Linux
# trees, whose tests leave the processors idle much of the time, one architecture after the
# other, the one whose tests run first. The Windows build waits for the architecture it needs
# (the toolkit script takes a lock per architecture), while the next one goes on building.
# It runs in a session of its own, to be ended as a whole; where the kernel groups a session's
# processes for scheduling, the group's own priority must be lowered too, or it takes half of
# the processors from the tests whatever their nice value.
mkdir -p build
toolkit_log=$PWD/build/windows-toolkit.log
setsid bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null
  for arch in "$@"; do nice -n 19 scripts/windows-toolkit.sh "$arch" || exit; done' \
  _ $archs >"$toolkit_log" 2>&1 &
toolkit_group=$!
trap 'kill -- -$toolkit_group 2>/dev/null || true' EXIT

# Each part's heading says how long the run has taken so far.
stage() { printf '== %s (at %dm%02ds)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }

export NO_AT_BRIDGE=1 GDK_BACKEND=x11
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan.supp
export LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0

# One X server for the whole run; GUI tests hold a resource lock among themselves.
run_ctest() {
  local dir=$1; shift
  on_xserver \
    ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
}

# The fault matrix's rows mostly wait for the instrument, each on an X server of its own: four
# at once, after the other tests. They meet the instrument in time as a user's program would:
# the toolkit's build beside them stops while they run.
run_faults() {
  local status=0
  kill -STOP -- -"$toolkit_group" 2>/dev/null || true
  ctest --test-dir "$1" --output-on-failure -j4 -L faults || status=$?
  kill -CONT -- -"$toolkit_group" 2>/dev/null || true
  return $status
}

stage "normal build"
scripts/build.sh build
run_ctest build -LE faults
run_faults build

# The Debian packages users build (scripts/package.sh, a tree of their own with Debian's
# flags): checked, installed, hardening checked, run to "Done", removed.
stage "Debian packages"
scripts/test-package.sh

if command -v clang++ >/dev/null; then
  stage "ASan+UBSan build (clang, with fuzzers)"
  CC=clang CXX=clang++ scripts/build.sh build-asan -DORBIT_SANITIZE=ON -DORBIT_FUZZ=ON
else
  stage "ASan+UBSan build (gcc, no fuzzers)"
  scripts/build.sh build-asan -DORBIT_SANITIZE=ON
fi
run_ctest build-asan -LE faults
run_faults build-asan

# Only the test binaries labelled "threaded" are built with ThreadSanitizer, and only they run.
stage "ThreadSanitizer build (tests labelled threaded)"
scripts/build.sh build-tsan --target threaded_tests -DORBIT_TSAN=ON
run_ctest build-tsan -L threaded

stage "Windows build and tests (the toolkit built meanwhile, log in $toolkit_log)"
scripts/test-windows.sh
stage "all tests passed"
