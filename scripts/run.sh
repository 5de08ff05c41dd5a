#!/usr/bin/env bash
# The program's main job. Sets up and builds, plugs in the virtual instrument when no
# instrument is on the bus, and runs the updater. With a display you press the buttons.
# Without one it runs the program under Xvfb, presses "Update" once the instrument's OS is
# shown, saves a screenshot at each stage, presses "Done", and exits 0 only when the update
# was verified; once the program says the update (or the reading of the instrument) ended in
# a failure, it closes the program and exits 1 with the failure's words.
#
# Options (mostly for the tests):
#   --no-build         use the build as it is
#   --build-dir DIR    the build to use (default build)
#   --program FILE     the program to run instead of the build's (an installed one, say); the
#                      virtual instrument still comes from the build
#   --auto             press the buttons even when there is a display
#   --shots DIR        where the screenshots go (default build/screenshots/<time>)
#   --state FILE       the virtual instrument's state file (default build/orbit3.state)
#   --limit SECONDS    bound on the program's run, 1 to 86400 (default 300)
#   --usb              the instrument as a USB device on an emulated usbfs (umockdev), reached by
#                      the program through libusb; the virtual bus stays empty
#   -h, --help         this text
# A word it does not take is refused (status 2) before anything starts.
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
  case $1 in
    -h | --help) usage; exit 0 ;;
    --no-build) do_build=0 ;;
    --build-dir) take_value "$@"; build_dir=$value; shift ;;
    --program) take_value "$@"; program=$value; shift ;;
    --auto) auto=1 ;;
    --shots) take_value "$@"; shots=$value; shift ;;
    --state) take_value "$@"; state=$value; shift ;;
    --limit) take_value "$@"; limit=$value; shift ;;
    --usb) usb=1 ;;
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
state=${state:-$build_dir/orbit3.state}
shots=${shots:-$build_dir/screenshots/$(date +%Y%m%d-%H%M%S)}
instrument=$build_dir/tools/virtual_instrument/orbit_virtual_instrument
built=()
if [[ -n $program ]]; then
  program=$(realpath "$program")
else
  program=$build_dir/app/orbit-update
  built+=("$program")
fi
built+=("$instrument")

if ((do_build)); then
  scripts/setup.sh
  scripts/build.sh "$build_dir"
fi
check_built "${built[@]}"

source scripts/lib/dialog.sh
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

say() { printf '[run] %s\n' "$*"; }

# ---- the instrument --------------------------------------------------------------------------
if ((usb)); then
  say "plugging in the virtual instrument as an emulated USB device (state $state)"
  mkdir -p "$(dirname "$state")"
  start_usb_instrument --state "$state" || { say "the virtual instrument did not start on USB"; exit 1; }
  say "the program reaches it through libusb in the test bed $UMOCKDEV_DIR"
  # The program alone runs under the preload, with an empty bus: it finds the instrument on
  # USB or not at all.
  mkdir -m 700 "$work/bus"
  program_env+=(LD_PRELOAD="$usb_preload" QUELTA_USB_BUS="$work/bus")
elif on_bus; then
  say "using the instrument already on the bus ($bus)"
else
  say "plugging in the virtual instrument (state $state)"
  mkdir -p "$(dirname "$state")"
  start_instrument --state "$state" && started=0 || started=$?
  ((started != 1)) || { say "the virtual instrument did not start"; exit 1; }
  ((started != 2)) || { say "the virtual instrument is not on the bus"; exit 1; }
fi

# ---- the display -----------------------------------------------------------------------------
if [[ -z ${DISPLAY:-} ]]; then
  start_xvfb || { say "Xvfb did not start"; exit 1; }
  auto=1
  say "no display: running on Xvfb $DISPLAY and pressing the buttons"
fi

# ---- the program -----------------------------------------------------------------------------
# --verbose is the toolkit's own switch: the dialog's status lines then go to stderr. Pressing
# the buttons goes by the program's English words: it speaks English then (LC_ALL=C).
if ((auto)); then program_env+=(LC_ALL=C); fi
log=$work/program.log
"${program_env[@]}" "$program" --verbose 2>"$log" &
program_pid=$!

# Lines the dialog logs: "Status: ...", "Version: ...", "Button: Update, enabled", "Progress: 40%",
# and the end line (scripts/lib/dialog.sh).
seen=0
status= button= progress=0 verified=0 ended= ended_words=
read_log() {
  local line kind text
  while IFS= read -r line; do
    seen=$((seen + 1))
    if end_line "$line"; then
      [[ $ended == "done" ]] && verified=1
      continue
    fi
    [[ $line =~ (^|: )(Status|Version|Button|Progress):\ (.*)$ ]] || continue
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
    esac
  done < <(tail -n +"$((seen + 1))" "$log")
  return 0
}

running() { kill -0 "$program_pid" 2>/dev/null; }

if ((!auto)); then
  say "the dialog is open: press \"Update\" once your instrument's OS is shown, \"Done\" at the end"
  while running; do
    read_log
    sleep 0.2
  done
  read_log
  wait "$program_pid" && code=0 || code=$?
  program_pid=
  if ((verified)); then
    say "update verified"
  elif [[ $ended == failed ]]; then
    say "the program ended after a failure: $ended_words"
  else
    say "the program ended without a verified update"
  fi
  exit "$code"
fi

mkdir -p "$shots"
window=
shoot() {
  sleep 0.3 # the toolkit paints a change a moment after it is logged
  if import -window "$window" "$shots/$1.png" 2>/dev/null; then
    say "screenshot $shots/$1.png"
  else
    say "no screenshot of the $1 stage"
  fi
}

fail() {
  say "FAILED: $*"
  [[ -n $window ]] && shoot failure
  if running; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  program_pid=
  # What the program itself said besides its status lines tells why it ended.
  grep -Ev '(^|: )(Status|Version|Button|Progress|Ended): ' "$log" | tail -n 20 | sed 's/^/[program] /' || true
  say "screenshots in $shots"
  exit 1
}

deadline=$((SECONDS + limit))
stage=found
last_click=0
pressed_status=
while :; do
  read_log
  if ! running; then
    wait "$program_pid" && code=0 || code=$?
    program_pid=
    if [[ $stage == closing && $code == 0 ]]; then
      say "update verified; the program closed with \"Done\""
      say "screenshots in $shots"
      exit 0
    fi
    fail "the program ended (exit $code) before the update was verified"
  fi
  [[ $ended == failed ]] && fail "$ended_words"
  ((SECONDS < deadline)) || fail "no verified update within $limit s (last status: $status)"
  [[ -n $window ]] || find_window || { sleep 0.2; continue; }

  case $stage in
    found)
      if [[ $status == "Your current OS is "* && $button == "Update, enabled" ]]; then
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
  sleep 0.2
done
