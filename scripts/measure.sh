#!/usr/bin/env bash
# How fast and lean the program is, each figure beside its baseline from the same run. Not part
# of the test command. On a private bus and an X server of its own, each round runs:
#   - the program with no instrument, to its first status line (the start-up's baseline);
#   - per reboot delay, the program with a fresh virtual instrument: start to "Your current OS
#     is ...", a real click on "Update", the press to "Done", the program's CPU time and peak
#     resident memory over the update, and the floor (the instrument's two absences while it
#     reboots, plus two 250 ms refresh waits);
#   - per reboot delay, the same update sent stop-and-wait over the bare bus (bench/BareUpdate.cpp),
#     noticing the instrument's return at once and, as the bus promises a host, 250 ms later.
# Then the CRC-16 beside the usual table-driven library's. It prints medians with the spread
# (min–max) of the rounds, with the machine and its load.
#
# Options:
#   --no-build         use the build as it is
#   --build-dir DIR    the build to use (default build)
#   --rounds N         rounds of every measurement, 1 to 1000 (default 7)
#   --delays "MS..."   the instrument's reboot delays, each 0 to 600000 (default "0 2000")
#   --keep DIR         keep the raw figures and the logs in DIR
#   -h, --help         this text
# A value can follow its option after a space or after "=". A word it does not know, or a value
# it cannot use, stops it before anything starts, with the reason (status 2).
set -euo pipefail
source "$(dirname "$0")/lib/options.sh"
cd "$(dirname "$0")/.."

build_dir=build
do_build=1
rounds=7
delays="0 2000"
keep=
while (($#)); do
  split_word "$1"
  set -- "${split[@]}" "${@:2}"
  case $1 in
    -h | --help) no_value "$1"; usage; exit 0 ;;
    --no-build) no_value "$1"; do_build=0 ;;
    --build-dir) take_value "$@"; build_dir=$value; shift ;;
    --rounds) take_value "$@"; rounds=$value; shift ;;
    --delays) take_value "$@"; delays=$value; shift ;;
    --keep) take_value "$@"; keep=$value; shift ;;
    -*) refuse "unknown option $1" ;;
    *) refuse "unexpected word $1" ;;
  esac
  shift
done
check_folder --build-dir "$build_dir"
check_number --rounds "$rounds" 1 1000
read -ra delay_list <<<"$delays"
((${#delay_list[@]})) || refuse "--delays needs a value"
for delay in "${delay_list[@]}"; do check_number --delays "$delay" 0 600000; done
check_folder --keep "$keep"
build_dir=$(realpath -m "$build_dir")
program=$build_dir/app/orbit-update
instrument=$build_dir/tools/virtual_instrument/orbit_virtual_instrument
bare=$build_dir/bench/measure/bare_update
container=$build_dir/resources/orbit_os.cab
crc_bench=$build_dir/bench/message_layer_bench

if ((do_build)); then
  scripts/setup.sh
  scripts/build.sh "$build_dir" -DORBIT_BENCH=ON
fi
check_built "$program" "$instrument" "$bare" "$container" "$crc_bench"

source scripts/lib/dialog.sh
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
work=$(mktemp -d /tmp/orbit-measure-XXXXXX)
bus=$work/bus
export QUELTA_USB_BUS=$bus
mkdir -m 700 "$bus"
program_pid= instrument_pid= xvfb_pid= window=
cleanup() {
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null || true
  stop_instrument
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  if [[ -n $keep ]]; then
    mkdir -p "$keep" && cp -r "$work"/. "$keep"/ && rm -rf "$keep/bus"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '[measure] %s\n' "$*" >&2; }
die() {
  say "FAILED: $*"
  printf '%s\n' "$*" >>"$work/failures"
  exit 1
}

figures=$work/figures.tsv # key, value: one line per measurement of a round
record() { printf '%s\t%s\n' "$1" "$2" >>"$figures"; }

# Waits of the design in every update: two refreshes 250 ms after the instrument left or came
# back, and three of 50 ms (the open's start window after each return, the settle after the erase).
refresh_waits=0.5
design_waits=0.15

# ---- the program's side ----------------------------------------------------------------------
# While the program is measured, this shell forks nothing: it would take a processor from it.
exec {nap_fd}<> <(:)
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }

# Each line of the program's stderr gets the wall-clock time it arrived at.
stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# The program's log as read so far: log_lines, and a line still being written in log_partial.
read_log() {
  local line
  while IFS= read -r -u "$log_fd" line; do
    log_lines+=("$log_partial$line")
    log_partial=
  done
  log_partial+=$line
}

# Sets `at` to the time of the first line of the log after line $2 that matches $1; waits up to
# $3 seconds and fails then. Stops the measurement when the program says it ended in a failure
# (its end line) or when it ended.
time_of() {
  local pattern=$1 i=$2 deadline=$((SECONDS + $3)) ended ended_words
  while :; do
    read_log
    for (( ; i < ${#log_lines[@]}; i++)); do
      end_line "${log_lines[i]}" && [[ $ended == failed ]] && die "the program says: $ended_words"
      if [[ ${log_lines[i]} =~ $pattern ]]; then
        at=${log_lines[i]%% *}
        return 0
      fi
    done
    kill -0 "$program_pid" 2>/dev/null || die "the program ended while waiting for \"$pattern\""
    ((SECONDS < deadline)) || return 1
    nap 0.005
  done
}

# Nanoseconds on a processor, all of the program's threads together.
cpu_ns() {
  cat /proc/"$program_pid"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f", n }'
}
threads() { ls /proc/"$program_pid"/task | wc -l; }
status_kb() { awk -v k="$1:" '$1 == k { print $2 }' /proc/"$program_pid"/status; }

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }

start_program() {
  log=$work/program-$1.log
  : >"$log"
  exec {log_fd}<"$log"
  log_lines=() log_partial=
  started_at=$EPOCHREALTIME
  LC_ALL=C "$program" --verbose 2> >(stamp >"$log") & # its English words are read
  program_pid=$!
}

end_program() {
  local _
  for _ in $(seq 500); do
    kill -0 "$program_pid" 2>/dev/null || break
    nap 0.01
  done
  kill "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  program_pid=
  exec {log_fd}<&-
}

# The program with nothing on the bus, to its first status line.
startup_baseline() {
  start_program "$1-empty"
  time_of '^[0-9.]+ [0-9:]+: Status: ' 0 60 || die "the program showed no status"
  record startup.no_instrument "$(seconds "$started_at" "$at")"
  kill "$program_pid"
  end_program
}

# The instrument's absences while rebooting: from each "back in" to its "back on the bus", the
# n-th with the n-th (a return without delay may be logged first, with the same time).
absences() {
  awk -F'[][]' '/: back in [0-9]+ ms as / { s -= $2; n++ } /back on the bus/ { s += $2; m++ }
    END { if (n != m) exit 1; printf "%.4f", s }' "$1"
}

program_update() {
  local round=$1 delay=$2 pressed= done_at lines cpu0 cpu1 threads0 idle_kb from stage _
  start_instrument --reboot-delay "$delay" >"$work/instrument-$round-$delay.log" ||
    die "the instrument did not come onto the bus"
  start_program "$round-$delay"
  time_of 'Status: Your current OS is ' 0 60 || die "the program did not read the instrument's OS"
  record startup.instrument "$(seconds "$started_at" "$at")"
  time_of 'Button: Update, enabled' 0 10 || die "the button was not enabled"
  window=
  for _ in $(seq 100); do find_window && break; sleep 0.05; done
  [[ -n $window ]] || die "the dialog is not shown"
  cpu0=$(cpu_ns) threads0=$(threads) idle_kb=$(status_kb VmHWM)
  lines=${#log_lines[@]}
  # The press as the program took it: it disables the button before anything else. A click
  # that came before the button was painted is made again.
  for _ in 1 2 3; do
    click_button || die "cannot find the \"Update\" button"
    time_of 'Button: Update, disabled' "$lines" 5 && pressed=$at && break
  done
  [[ -n $pressed ]] || die "the click on \"Update\" did not land"
  time_of 'Status: Update completed successfully\.' "$lines" 120 || die "no verified update"
  time_of 'Button: Done, enabled' "$lines" 10 || die "no \"Done\""
  done_at=$at
  cpu1=$(cpu_ns)
  [[ $(threads) == "$threads0" ]] || say "the program's threads changed during the update: CPU time may miss some"
  record "update.program.$delay" "$(seconds "$pressed" "$done_at")"
  record "cpu_ms_per_mb.program.$delay" "$(awk -v c=$((cpu1 - cpu0)) -v b="$(stat -c %s "$container")" 'BEGIN { printf "%.3f", c / 1e6 / (b / 1048576) }')"
  record "peak_kb.program.$delay" "$(status_kb VmHWM)"
  record "peak_kb.program_idle.$delay" "$idle_kb"
  # Where the time went, between the status lines the update shows.
  from=$pressed
  for stage in reboot:'Rebooting to update mode\.\.\.' return:'Freeing space for update\.\.\.' \
    erase:'Sending update\.\.\.' data:'Restarting\.\.\.' restart:'Waiting for reboot to complete\.\.\.' \
    verify:'Update completed successfully\.'; do
    time_of "Status: ${stage#*:}\$" "$lines" 0 || die "no status line \"${stage#*:}\""
    record "phase.${stage%%:*}.$delay" "$(seconds "$from" "$at")"
    from=$at
  done
  time_of 'Status: Freeing space for update\.\.\.' "$lines" 0 && from=$at
  time_of 'Status: Restarting\.\.\.' "$lines" 0 &&
    record "transfer.program.$delay" "$(awk -v a="$from" -v b="$at" 'BEGIN { printf "%.4f", b - a - 0.05 }')"
  click_button || die "cannot find the \"Done\" button"
  end_program
  stop_instrument
  local away
  away=$(absences "$work/instrument-$round-$delay.log") || die "the instrument's log does not pair its reboots"
  record "update.floor.$delay" "$(awk -v a="$away" -v r="$refresh_waits" 'BEGIN { printf "%.4f", a + r }')"
  record "work.program.$delay" "$(awk -v u="$(seconds "$pressed" "$done_at")" -v a="$away" -v r="$refresh_waits" -v w="$design_waits" 'BEGIN { printf "%.4f", u - a - r - w }')"
}

# A failed update is reported and made again, at most three times in a row: a shared machine
# can make one fail (the words go into the report).
measured_update() {
  local _
  for _ in 1 2 3; do
    (
      trap '[[ -z $program_pid ]] || kill "$program_pid" 2>/dev/null || true; stop_instrument' EXIT
      program_update "$@"
    ) && return 0
  done
  die "three updates in a row failed"
}

# ---- the bare bus ------------------------------------------------------------------------------
bare_update() {
  local round=$1 delay=$2 settle=$3 out instrument_log
  instrument_log=$work/instrument-bare-$round-$delay-$settle.log
  start_instrument --reboot-delay "$delay" >"$instrument_log" || die "the instrument did not come onto the bus"
  out=$("$bare" "$container" --settle "$settle") || die "the bare-bus update failed"
  stop_instrument
  local kv key value
  for kv in $out; do
    key=${kv%%=*} value=${kv#*=}
    case $key in
      whole_ms)
        record "update.bare_settle$settle.$delay" "$(awk -v v="$value" 'BEGIN { printf "%.4f", v / 1e3 }')"
        ((settle > 0)) || record "work.bare.$delay" "$(awk -v v="$value" -v a="$(absences "$instrument_log")" 'BEGIN { printf "%.4f", v / 1e3 - a }')" ;;
      transfer_ms) record "transfer.bare.$delay" "$(awk -v v="$value" 'BEGIN { printf "%.4f", v / 1e3 }')" ;;
      cpu_ms) record "cpu_ms_per_mb.bare_settle$settle.$delay" "$(awk -v v="$value" -v b="$(stat -c %s "$container")" 'BEGIN { printf "%.3f", v / (b / 1048576) }')" ;;
      max_rss_kb) record "peak_kb.bare_settle$settle.$delay" "$value" ;;
    esac
  done
}

# ---- the run -----------------------------------------------------------------------------------
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
start_xvfb || die "Xvfb did not start"
rounds_text="$rounds rounds"
((rounds > 1)) || rounds_text="1 round"
say "X server $DISPLAY, bus $bus; $rounds_text, reboot delays $delays ms"
for round in $(seq "$rounds"); do
  say "round $round of $rounds (load $(cut -d' ' -f1 /proc/loadavg))"
  startup_baseline "$round"
  for delay in $delays; do measured_update "$round" "$delay"; done
  for delay in $delays; do
    bare_update "$round" "$delay" 0
    bare_update "$round" "$delay" 250
  done
done
say "the CRC-16 beside the table-driven library's"
"$crc_bench" --benchmark_filter='^BM_(Crc16|BoostCrc16)/' --benchmark_repetitions=$((rounds < 3 ? 3 : rounds)) \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$work/crc.csv"
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the report --------------------------------------------------------------------------------
# key → median, min, max over the rounds.
summary=$work/summary.tsv
sort -t$'\t' -k1,1 -k2,2g "$figures" | awk -F'\t' '
  function flush() { if (n) printf "%s\t%s\t%s\t%s\t%d\n", key, (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2), v[1], v[n], n }
  $1 != key { flush(); key = $1; n = 0 }
  { v[++n] = $2 }
  END { flush() }' >"$summary"
median() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$summary"; }
# A row: label, key, scale to the unit shown, unit, decimals, and a note.
row() {
  awk -F'\t' -v k="$2" -v label="$1" -v scale="$3" -v unit="$4" -v d="$5" -v note="${6:-}" '$1 == k {
    f = "%." d "f"
    printf "    %-48s %8s %-3s %-15s %s\n", label, sprintf(f, $2 * scale), unit, sprintf(f "-" f, $3 * scale, $4 * scale), note }' "$summary"
}
# "a / b" with the goal's verdict.
ratio() {
  awk -v a="$(median "$1")" -v b="$(median "$2")" -v goal="${3:-}" 'BEGIN {
    printf "program %.2f×", a / b; if (goal != "") printf " (goal ≤ %s×: %s)", goal, a / b <= goal ? "met" : "missed" }'
}
over_floor() {
  awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN {
    printf "program − floor %.0f ms (goal ≤ 500 ms: %s)", (a - b) * 1e3, a - b <= 0.5 ? "met" : "missed" }'
}

echo
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(uname -sr)"
echo "Load average (1, 5, 15 min): $load_start at the start, $load_end at the end"
echo "Median and min-max of $rounds_text; the update container is $(stat -c %s "$container") bytes"
if [[ -s $work/failures ]]; then
  echo "Failed updates, each made again: $(wc -l <"$work/failures")"
  sort "$work/failures" | uniq -c | sed 's/^/  /'
fi
echo
echo "  Start to the dialog with the instrument's OS read"
row "program, to \"Your current OS is ...\"" startup.instrument 1e3 ms 0
row "program, no instrument, to its first status" startup.no_instrument 1e3 ms 0
for delay in $delays; do
  echo
  echo "  Reboot delay $delay ms: the whole update, press of \"Update\" to \"Done\""
  row "program, clicked" "update.program.$delay" 1e3 ms 0
  row "floor: the absences + two 250 ms refreshes" "update.floor.$delay" 1e3 ms 0 "$(over_floor "update.program.$delay" "update.floor.$delay")"
  row "bare bus, stop-and-wait" "update.bare_settle0.$delay" 1e3 ms 0 "$(ratio "update.program.$delay" "update.bare_settle0.$delay" 1.5)"
  row "bare bus, return seen 250 ms later" "update.bare_settle250.$delay" 1e3 ms 0 "$(ratio "update.program.$delay" "update.bare_settle250.$delay" 1.5)"
  row "program, less absences and the design's waits" "work.program.$delay" 1e3 ms 0
  row "bare bus, stop-and-wait, less absences" "work.bare.$delay" 1e3 ms 0 "$(ratio "work.program.$delay" "work.bare.$delay" 1.5)"
  row "the transfer (erase, data), program less 50 ms" "transfer.program.$delay" 1e3 ms 0
  row "the transfer, bare bus" "transfer.bare.$delay" 1e3 ms 0 "$(ratio "transfer.program.$delay" "transfer.bare.$delay")"
  echo "    the program's time between its status lines:"
  row "  to \"Rebooting to update mode...\"" "phase.reboot.$delay" 1e3 ms 0 "refresh sees it gone"
  row "  to \"Freeing space for update...\"" "phase.return.$delay" 1e3 ms 0 "back; the open's 50 ms start window"
  row "  to \"Sending update...\"" "phase.erase.$delay" 1e3 ms 0 "erase; the 50 ms settle after it"
  row "  to \"Restarting...\"" "phase.data.$delay" 1e3 ms 0 "data"
  row "  to \"Waiting for reboot to complete...\"" "phase.restart.$delay" 1e3 ms 0 "refresh sees it gone"
  row "  to \"Update completed successfully.\"" "phase.verify.$delay" 1e3 ms 0 "back; the open's 50 ms start window"
  echo "    processor time per MiB sent, over the update:"
  row "  program, all threads" "cpu_ms_per_mb.program.$delay" 1 ms 1
  row "  bare bus, without its looks for the instrument" "cpu_ms_per_mb.bare_settle0.$delay" 1 ms 1
  echo "    peak resident memory:"
  row "  program, at \"Done\"" "peak_kb.program.$delay" "$(awk 'BEGIN { print 1 / 1024 }')" MiB 1
  row "  program, before \"Update\"" "peak_kb.program_idle.$delay" "$(awk 'BEGIN { print 1 / 1024 }')" MiB 1
  row "  bare bus" "peak_kb.bare_settle0.$delay" "$(awk 'BEGIN { print 1 / 1024 }')" MiB 1
done
echo
echo "  CRC-16, processor time per call (median of $((rounds < 3 ? 3 : rounds)) repetitions)"
awk -F, '$1 ~ /_median"?$/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); split($1, p, "/"); t[p[1], p[2]] = $4; sizes[p[2]] = 1 }
  END { for (s in sizes) printf "    %5d bytes: ours %8.1f ns, the table-driven library %9.1f ns: %5.1f× faster\n", s, t["BM_Crc16", s], t["BM_BoostCrc16", s], t["BM_BoostCrc16", s] / t["BM_Crc16", s] }' \
  "$work/crc.csv" | sort -k1,1n
