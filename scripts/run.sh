#!/usr/bin/env bash
# The program's main job. Sets up and builds what it runs, finds the instrument and runs the
# updater against it: a Kelo Orbit 3 on USB when one is plugged in, else the instrument on the
# bus, else a virtual instrument it plugs into the bus. With a display you press the buttons.
# Without one it runs the program under Xvfb, presses "Update" whenever the program offers it
# (an instrument left without an OS by an interrupted update included), saves a screenshot at
# each stage and presses "Done". It ends at once, with the program's words, when the program
# says its work ended in a failure or opens a message box (the instrument is held by another
# application, say). Either way it exits 0 only when the update was verified, else 1.
#
# Options (mostly for the tests; "--option=value" works too):
#   --no-build         use the build as it is
#   --build-dir DIR    the build to use (default build)
#   --program FILE     the program to run instead of the build's (an installed one, say); the
#                      virtual instrument still comes from the build
#   --auto             press the buttons even when there is a display
#   --shots DIR        where the screenshots go (default build/screenshots/<date>-<time>-<4 random
#                      characters>, one folder a run)
#   --state FILE       the virtual instrument's state file (default build/orbit3.state)
#   --limit SECONDS    bound on the program's run, 1 to 86400 (default 300)
#   --usb              the instrument as a USB device on an emulated usbfs (umockdev), reached by
#                      the program through libusb; the virtual bus stays empty
#   -h, --help         this text
# A word it does not know, or a value it cannot use, stops it before anything starts, with the
# reason (status 2). So does a bus folder that is not private, or a bus that another run is
# using (status 1).
set -euo pipefail
source "$(dirname "$0")/lib/options.sh"
cd "$(dirname "$0")/.."

build_dir=build
do_build=1
auto=0
shots=
state=
program=
limit=300
usb=0
while (($#)); do
  split_word "$1"
  set -- "${split[@]}" "${@:2}"
  case $1 in
    -h | --help) no_value "$1"; usage; exit 0 ;;
    --no-build) no_value "$1"; do_build=0 ;;
    --build-dir) take_value "$@"; build_dir=$value; shift ;;
    --program) take_value "$@"; program=$value; shift ;;
    --auto) no_value "$1"; auto=1 ;;
    --shots) take_value "$@"; shots=$value; shift ;;
    --state) take_value "$@"; state=$value; shift ;;
    --limit) take_value "$@"; limit=$value; shift ;;
    --usb) no_value "$1"; usb=1 ;;
    -*) refuse "unknown option $1" ;;
    *) refuse "unexpected word $1" ;;
  esac
  shift
done
check_folder --build-dir "$build_dir"
check_folder --shots "$shots"
check_file --state "$state"
check_number --limit "$limit" 1 86400
check_program --program "$program"
build_dir=$(realpath -m "$build_dir")
state_given=$state
state=${state:-$build_dir/orbit3.state}
instrument=$build_dir/tools/virtual_instrument/orbit_virtual_instrument

source scripts/lib/dialog.sh
say() { printf '[run] %s\n' "$*"; }
# Ends the run before anything has started, in words, with status 1.
cannot_run() {
  printf '%s: %s\n' "${script_file##*/}" "$*" >&2
  exit 1
}

# ---- which instrument ------------------------------------------------------------------------
# The program is given an empty bus of its own when the instrument is on USB, so that what it
# verifies is that instrument and no other.
if ((usb)); then
  reach=emulated
elif find_usb_instrument; then
  reach=usb
else
  reach=bus
  check_bus && bus_status=0 || bus_status=$?
  ((bus_status != 1)) || cannot_run "$bus_fault; it must be a folder of your own that neither its group nor others may write to, and not a symbolic link (QUELTA_USB_BUS names it)"
  ((bus_status != 2)) || cannot_run "$bus_fault"
  lock_bus || cannot_run "another run is using the bus $bus: wait for it to end, or give this one a bus of its own (QUELTA_USB_BUS)"
fi

built=()
targets=()
if [[ -n $program ]]; then
  program=$(realpath "$program")
else
  program=$build_dir/app/orbit-update
  built+=("$program") targets+=(--target orbit_update)
fi
if [[ $reach != usb ]]; then
  built+=("$instrument") targets+=(--target orbit_virtual_instrument)
fi
if ((do_build)) && ((${#targets[@]})); then
  scripts/setup.sh run
  scripts/build.sh "$build_dir" "${targets[@]}"
fi
check_built "${built[@]}"

export NO_AT_BRIDGE=1 GDK_BACKEND=x11
work=$(mktemp -d /tmp/orbit-run-XXXXXX)
program_pid= instrument_pid= xvfb_pid=
program_env=(env)
cleanup() {
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null || true
  stop_instrument
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Ctrl-C or a stop request ends the run, also when it comes to this shell alone while it waits
# for a command (bash would otherwise go on when that command ended by itself).
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- the instrument --------------------------------------------------------------------------
# A state file names a virtual instrument's memory; one that is plugged in already has its own.
unused_state() {
  [[ -z $state_given ]] || say "--state $state_given is not used: $*"
}
case $reach in
  emulated)
    say "plugging in the virtual instrument as an emulated USB device (state $state)"
    mkdir -p "$(dirname "$state")"
    start_usb_instrument --state "$state" || { say "the virtual instrument did not start on USB"; exit 1; }
    say "the program reaches it through libusb in the test bed $UMOCKDEV_DIR"
    # The program alone runs under the preload: it finds the instrument on USB or not at all.
    mkdir -m 700 "$work/bus"
    program_env+=(LD_PRELOAD="$usb_preload" QUELTA_USB_BUS="$work/bus")
    ;;
  usb)
    say "using the Kelo Orbit 3 on USB ($usb_instrument); nothing is plugged into the bus"
    unused_state "the instrument on USB keeps its own OS"
    mkdir -m 700 "$work/bus"
    program_env+=(QUELTA_USB_BUS="$work/bus")
    ;;
  bus)
    if on_bus; then
      say "using the instrument already on the bus ($bus)"
      unused_state "the instrument already on the bus keeps its own state"
    else
      say "plugging in the virtual instrument (state $state)"
      mkdir -p "$(dirname "$state")"
      start_instrument --state "$state" && started=0 || started=$?
      ((started != 1)) || { say "the virtual instrument did not start"; exit 1; }
      ((started != 2)) || { say "the virtual instrument is not on the bus"; exit 1; }
    fi
    ;;
esac

# ---- the display -----------------------------------------------------------------------------
if [[ -z ${DISPLAY:-} ]]; then
  start_xvfb || { say "Xvfb did not start"; exit 1; }
  auto=1
  say "no display: running on Xvfb $DISPLAY and pressing the buttons"
fi

# ---- the program -----------------------------------------------------------------------------
# --verbose is the toolkit's own switch: the dialog's lines then go to stderr, which comes
# through a pipe so that each is told as it comes. The log keeps them for the failure's words.
# Pressing the buttons goes by the program's English words: it speaks English then (LC_ALL=C).
if ((auto)); then program_env+=(LC_ALL=C); fi
log=$work/program.log
mkfifo "$work/program.pipe"
"${program_env[@]}" "$program" --verbose 2>"$work/program.pipe" &
program_pid=$!
exec {from_program}<"$work/program.pipe"

# Lines the dialog logs: "Status: ...", "Version: ...", "Button: Update, enabled", "Progress: 40%",
# "Box: <title>: <text>", and the end line (scripts/lib/dialog.sh).
status= button= progress=0 verified=0 ended= ended_words= box_title= box_text=
take_line() {
  local kind text
  printf '%s\n' "$1" >>"$log"
  if end_line "$1"; then
    # The last end counts: a person may press "Update" again after a failure.
    verified=0
    [[ $ended == "done" ]] && verified=1
    return 0
  fi
  [[ $1 =~ (^|: )(Status|Version|Button|Progress|Box):\ (.*)$ ]] || return 0
  kind=${BASH_REMATCH[2]} text=${BASH_REMATCH[3]}
  case $kind in
    Status)
      [[ $text == "$status" ]] || say "status: $text"
      status=$text ;;
    Version) say "the program installs OS $text" ;;
    Button) button=$text ;;
    Progress)
      text=${text%\%}
      if ((text / 10 != progress / 10)); then say "progress: $text%"; fi
      progress=$text ;;
    Box)
      box_title=${text%%: *} box_text=${text#*: }
      # Pressing the buttons, the run ends with the box's words.
      ((auto)) || say "the program shows the box \"$box_title\": $box_text" ;;
  esac
}

# Takes what the program says within $1 seconds, one line or the rest of a line begun before;
# sets closed once its stderr has closed (it ended).
closed=0 partial=
read_program() {
  local part read_status=0
  IFS= read -r -t "$1" -u "$from_program" part || read_status=$?
  if ((read_status == 0)); then
    take_line "$partial$part"
    partial=
    return 0
  fi
  partial+=$part
  ((read_status > 128)) && return 0 # nothing more within the time
  [[ -z $partial ]] || take_line "$partial"
  partial= closed=1
}

# Takes what the program says within $1 seconds and whatever follows it at once, so that the
# run acts on what the dialog shows, not on half of a change.
read_program_lines() {
  read_program "$1"
  while ((!closed)) && read -r -t 0 -u "$from_program"; do read_program 1; done
}

running() { kill -0 "$program_pid" 2>/dev/null; }

if ((!auto)); then
  say "the dialog is open: press \"Update\" when it is enabled, \"Done\" at the end"
  until ((closed)); do read_program_lines 1; done
  wait "$program_pid" && code=0 || code=$?
  program_pid=
  if ((verified)); then
    say "update verified"
    exit 0
  elif [[ $ended == failed ]]; then
    say "the program ended after a failure: $ended_words"
  else
    say "the program ended (exit $code) without a verified update"
  fi
  exit 1
fi

# Each run's screenshots go to a folder of its own, made with the first of them.
shot_count=0
shoot() {
  sleep 0.3 # the toolkit paints a change a moment after it is logged
  if [[ -z $shots ]]; then
    mkdir -p "$build_dir/screenshots"
    shots=$(mktemp -d "$build_dir/screenshots/$(date +%Y%m%d-%H%M%S)-XXXX")
  fi
  mkdir -p "$shots"
  if save_program_area "$shots/$1.png"; then
    say "screenshot $shots/$1.png"
    shot_count=$((shot_count + 1))
  else
    say "no screenshot of the $1 stage"
  fi
}
tell_shots() {
  ((shot_count == 0)) || say "screenshots in $shots"
}

fail() {
  say "FAILED: $*"
  [[ -n $window ]] && shoot failure
  if running; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  program_pid=
  # What the program itself said besides its dialog's lines tells why it ended.
  grep -Ev '(^|: )(Status|Version|Button|Progress|Box|Ended): ' "$log" | tail -n 20 | sed 's/^/[program] /' || true
  tell_shots
  exit 1
}

# A message box waits for a person, and none is here: the run ends with the box's words, and
# its picture once it is on the screen.
box_shown() {
  local box _
  for _ in $(seq 50); do
    find_box "$box_title" && return 0
    running || return 1
    sleep 0.1
  done
  return 1
}

window=
deadline=$((SECONDS + limit))
stage=found
last_click=0
pressed_status=
while :; do
  ((closed)) || read_program_lines 0.2
  [[ $ended == failed ]] && fail "$ended_words"
  if ((closed)) || ! running; then
    wait "$program_pid" && code=0 || code=$?
    program_pid=
    if [[ $stage == closing && $code == 0 ]]; then
      say "update verified; the program closed with \"Done\""
      tell_shots
      exit 0
    fi
    fail "the program ended (exit $code) before the update was verified"
  fi
  if [[ -n $box_title ]]; then
    [[ -n $window ]] || find_window || true
    box_shown || true
    fail "the program shows the box \"$box_title\", which waits for a person: $box_text"
  fi
  ((SECONDS < deadline)) || fail "no verified update within $limit s (last status: $status)"
  [[ -n $window ]] || find_window || continue

  case $stage in
    found)
      # Whatever the status line says: an instrument left without an OS by an interrupted
      # update is offered the update too ("Connected, but unable to get OS version and build.").
      if [[ $button == "Update, enabled" ]]; then
        shoot 1-found
        click_button || fail "cannot find the \"Update\" button"
        last_click=$SECONDS pressed_status=$status stage=pressed
      fi ;;
    pressed)
      if [[ $button == "Update, enabled" ]] && ((SECONDS - last_click >= 5)); then
        click_button && last_click=$SECONDS # the click did not land: once more
      elif [[ $button != "Update, enabled" ]]; then
        stage=running
      fi ;;
    running)
      if [[ $status != "$pressed_status" ]]; then
        shoot 2-running
        stage=sending
      fi ;;&
    running | sending)
      if ((verified)) && [[ $button == "Done, enabled" ]]; then
        shoot 3-done
        click_button || fail "cannot find the \"Done\" button"
        last_click=$SECONDS stage=closing
      fi ;;
    closing)
      if ((SECONDS - last_click >= 5)); then
        click_button && last_click=$SECONDS
      fi ;;
  esac
done
