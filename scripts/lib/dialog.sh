#!/usr/bin/env bash
# Pieces for running the program's dialog beside the virtual instrument and pressing its
# button with real X events; sourced by scripts/run.sh and scripts/measure.sh. The functions
# read and set the variables their comments name, and print nothing.
#
# The fault tests run it as a command, for a program already on the display:
#   scripts/lib/dialog.sh window PID            the dialog's window id (fails while not shown)
#   scripts/lib/dialog.sh click WINDOW          press the dialog's button
#   scripts/lib/dialog.sh box PID TITLE         the id of the program's message box with that title
#   scripts/lib/dialog.sh answer BOX yes|no|ok  answer a message box

source "$(dirname "${BASH_SOURCE[0]}")/xserver.sh"

# The bus folder both sides find: $QUELTA_USB_BUS when set and not empty, else the user's own.
bus=${QUELTA_USB_BUS:-/tmp/quelta-usb-$(id -u)}

# True while a device node is on the bus.
on_bus() { compgen -G "$bus/{*}#*" >/dev/null; }

# Makes the bus folder when it is missing, as both sides do, and judges it as they do: it must be
# a folder of the user's own that neither its group nor others may write to, not a symbolic link.
# Sets bus_fault to what is wrong, in the words the program and the instrument refuse it with:
# 1 when the folder is not private, 2 when it cannot be made.
check_bus() {
  local owner mode kind why
  bus_fault=
  if [[ ! -e $bus && ! -L $bus ]] && ! why=$(mkdir -m 700 "$bus" 2>&1) && [[ ! -e $bus ]]; then
    bus_fault="cannot create the bus folder $bus: ${why##*: }"
    return 2
  fi
  read -r owner mode kind < <(stat -c '%u %a %F' "$bus")
  if [[ -L $bus ]]; then
    bus_fault="the bus folder $bus is a symbolic link"
  elif [[ $kind != directory ]]; then
    bus_fault="the bus folder $bus is not a folder"
  elif ((owner != $(id -u))); then
    bus_fault="the bus folder $bus is owned by user $owner"
  else
    case $(((8#$mode & 8#022) >> 1)) in
      8) bus_fault="the bus folder $bus may be written by its group" ;;
      1) bus_fault="the bus folder $bus may be written by others" ;;
      9) bus_fault="the bus folder $bus may be written by its group and by others" ;;
    esac
  fi
  [[ -z $bus_fault ]]
}

# Takes the bus for this process and everything it starts, so that two runs never share an
# instrument; 1 when another run holds it. The lock goes with the last of them.
lock_bus() {
  exec {bus_lock}<"$bus" && flock -n "$bus_lock"
}

# The maker's USB vendor id and the Kelo Orbit 3's product id.
maker_vendor=$((0xF0A7)) instrument_product=$((0x0025))

# True when a Kelo Orbit 3 is on USB; sets usb_instrument to its place in sysfs (1-2.4). Reads
# the ids from each device's descriptors, which a kernel's sysfs and an emulated one both give.
find_usb_instrument() {
  local device vendor product
  usb_instrument=
  for device in /sys/bus/usb/devices/*; do
    [[ -f $device/descriptors ]] || continue
    read -r vendor product < <(od -An -tu2 -j8 -N4 --endian=little "$device/descriptors" 2>/dev/null) || continue
    if [[ $vendor == "$maker_vendor" && $product == "$instrument_product" ]]; then
      usb_instrument=${device##*/}
      return 0
    fi
  done
  return 1
}

# Starts $instrument with the given options (its output goes where the caller's does) and
# waits up to 10 s for its node; sets instrument_pid. 1: it ended, 2: no node came.
start_instrument() {
  "$instrument" "$@" &
  instrument_pid=$!
  local _
  for _ in $(seq 1000); do
    on_bus && return 0
    kill -0 "$instrument_pid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 2
}

# The preload under which a process sees an emulated usbfs (umockdev's test bed).
usb_preload=libumockdev-preload.so.0

# Starts $instrument as an emulated USB device with the given options, under the preload, and
# waits up to 10 s for its test bed; sets instrument_pid and exports UMOCKDEV_DIR (the folder
# a program under the preload sees as /sys and /dev). Uses the folder $work. 1: it failed.
start_usb_instrument() {
  LD_PRELOAD=$usb_preload "$instrument" --usb "$work/testbed" "$@" &
  instrument_pid=$!
  local _
  for _ in $(seq 1000); do
    if [[ -s $work/testbed ]]; then
      UMOCKDEV_DIR=$(<"$work/testbed")
      export UMOCKDEV_DIR
      return 0
    fi
    kill -0 "$instrument_pid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# Unplugs the instrument started above and waits for it to end.
stop_instrument() {
  [[ -n ${instrument_pid:-} ]] || return 0
  kill -INT "$instrument_pid" 2>/dev/null && wait "$instrument_pid" 2>/dev/null || true
  instrument_pid=
}

# Starts an X server of our own; sets xvfb_pid and exports DISPLAY. Uses the folder $work.
start_xvfb() {
  # shellcheck disable=SC2086 # the options are words
  Xvfb -displayfd 3 $xserver_options -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  local _
  for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  [[ -s $work/display ]] || return 1
  export DISPLAY=:$(<"$work/display")
}

# Prints the first shown window of the program $program_pid whose title matches $1.
program_window() {
  xdotool search --all --onlyvisible --pid "$program_pid" --name "$1" 2>/dev/null | head -n 1 || true
}

# The dialog of the program $program_pid once it is shown; sets window.
find_window() {
  window=$(program_window '^Kelo Orbit 3 OS Update$')
  [[ -n $window ]]
}

# Clicks the dialog's button in $window. The button is the first thing that is not the
# panel's red, looking up from the bottom edge along the dialog's middle column (the build
# label sits at the right).
click_button() {
  local X Y WIDTH HEIGHT SCREEN WINDOW row
  eval "$(xdotool getwindowgeometry --shell "$window")"
  row=$(import -window "$window" -crop "1x${HEIGHT}+$((WIDTH / 2))+0" -depth 8 txt:- 2>/dev/null |
    awk -F'[(),: ]+' 'NR > 1 { d = ($3 - 179)^2 + ($4 - 21)^2 + ($5 - 21)^2; if (d > 3600) red[$2] = 0; else red[$2] = 1; n = $2 }
      END { y = n; while (y >= 0 && red[y]) y--; b = y; while (y >= 0 && !red[y]) y--; if (b >= 0) print int((y + 1 + b) / 2) }')
  [[ -n $row ]] || return 1
  xdotool mousemove $((X + WIDTH / 2)) $((Y + row)) click 1
}

# The message box of the program $program_pid whose title is $1, once it is shown; sets box.
find_box() {
  box=$(program_window "^$1\$")
  [[ -n $box ]]
}

# Prints the part of the screen that the shown windows of the program $program_pid cover, as
# ImageMagick's geometry (WxH+X+Y); 1 while none is shown. A message box is a window of its
# own, over the dialog: a picture of the dialog's window alone shows a black band there.
program_area() {
  local id X Y WIDTH HEIGHT SCREEN WINDOW left=-1 top right bottom
  for id in $(xdotool search --all --onlyvisible --pid "$program_pid" --name '' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    if ((left < 0)); then
      left=$X top=$Y right=$((X + WIDTH)) bottom=$((Y + HEIGHT))
    else
      ((X < left)) && left=$X
      ((Y < top)) && top=$Y
      ((X + WIDTH > right)) && right=$((X + WIDTH))
      ((Y + HEIGHT > bottom)) && bottom=$((Y + HEIGHT))
    fi
  done
  ((left >= 0)) || return 1
  echo "$((right - left))x$((bottom - top))+$left+$top"
}

# Saves a picture of the program's shown windows, as the screen shows them, in the file $1.
save_program_area() {
  local area
  area=$(program_area) && import -window root -crop "$area" +repage "$1" 2>/dev/null
}

# Answers the message box $box with $1: ok presses its default button, yes and no their buttons
# by their Alt keys (the quit question's default is No). The Alt keys go to the focused box as
# typed keys: the box is gone before the key is let go.
answer_box() {
  xdotool windowfocus --sync "$box" || return 1
  case $1 in
    ok) xdotool key --window "$box" Return ;;
    yes) xdotool key alt+y ;;
    no) xdotool key alt+n ;;
    *) return 2 ;;
  esac
}

# True when the line $1 of the program's log (run with --verbose) is its end line, "Ended: done:
# <words>" or "Ended: failed: <words>", printed once each time the update, or the reading of the
# instrument before it, has ended; <words> are the status line's then. Sets ended (done or
# failed) and ended_words.
end_line() {
  [[ $1 =~ (^|: )Ended:\ (done|failed):\ (.*)$ ]] || return 1
  ended=${BASH_REMATCH[2]} ended_words=${BASH_REMATCH[3]}
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  case ${1:-} in
    window) program_pid=$2 && find_window && echo "$window" ;;
    click) window=$2 && click_button ;;
    box) program_pid=$2 && find_box "$3" && echo "$box" ;;
    answer) box=$2 && answer_box "$3" ;;
    *)
      echo "usage: $0 window PID | click WINDOW | box PID TITLE | answer BOX yes|no|ok" >&2
      exit 2
      ;;
  esac
fi
