#!/usr/bin/env bash
# Runs every fuzzer of the ASan+UBSan tree for SECONDS each, outside the test command, and
# prints how many inputs each ran and what it found. Builds the tree first (clang).
#
# Usage: scripts/fuzz.sh SECONDS [FUZZER...]
#   FUZZ_JOBS=N   fuzzers running at once (default 1); the machine is shared, mind its cores
#   FUZZ_NICE=N   their niceness (default 15)
# Each fuzzer keeps its corpus in build-asan/fuzz-corpus/NAME (starting from its seeds) and
# writes what it finds, with the log of its run, to build-asan/fuzz-findings/NAME (emptied at
# each run). A finding ends that fuzzer's run. Exits 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [FUZZER...]}
shift
jobs=${FUZZ_JOBS:-1}
niceness=${FUZZ_NICE:-15}
dir=build-asan

if [[ ! -f $dir/CMakeCache.txt ]] || ! grep -q '^ORBIT_FUZZ:BOOL=ON' "$dir/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORBIT_SANITIZE=ON -DORBIT_FUZZ=ON -DORBIT_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" --target fuzzers

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0

# One fuzzer: its corpus, its findings folder, its log; prints "NAME EXECUTIONS FINDINGS".
run_one() {
  local name=$1 path=$2 seeds=${3:-}
  local corpus=$dir/fuzz-corpus/$name findings=$dir/fuzz-findings/$name
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  # A finding ends that fuzzer's run: the input is kept and reported, the others go on.
  # shellcheck disable=SC2086 # no seeds, or one folder
  nice -n "$niceness" "$path" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" $seeds >"$findings/run.log" 2>&1 || true
  local execs found
  execs=$(grep -h 'stat::number_of_executed_units' "$findings/run.log" | tail -1 | awk '{print $2}')
  if [[ -z $execs ]]; then # cut short: the last progress line counts
    execs=$(grep -o '^#[0-9]*' "$findings/run.log" | tail -1 | tr -d '#')
  fi
  found=$(find "$findings" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  echo "$name ${execs:-0} $found"
}

mapfile -t lines <"$dir/fuzzers.txt"
selected=()
for line in "${lines[@]}"; do
  [[ -n $line ]] || continue
  name=${line%% *}
  if [[ $# -eq 0 ]] || [[ " $* " == *" $name "* ]]; then
    selected+=("$line")
  fi
done

results=$(mktemp)
trap 'rm -f "$results"' EXIT
running=0
for line in "${selected[@]}"; do
  # shellcheck disable=SC2086 # name, path and seeds are separate words
  run_one $line >>"$results" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

total=0
findings=0
printf '%-26s %14s %9s\n' fuzzer executions findings
while read -r name execs found; do
  printf '%-26s %14s %9s\n' "$name" "$execs" "$found"
  total=$((total + execs))
  findings=$((findings + found))
done < <(sort "$results")
printf '%-26s %14s %9s\n' total "$total" "$findings"
if ((findings > 0)); then
  echo "findings are in $dir/fuzz-findings/" >&2
  exit 1
fi
