#!/usr/bin/env bash
# Finding and pressing the update dialog of a running program on an X display, with xdotool
# and ImageMagick's import. Sourced by scripts/run.sh; the tests run it as a command:
#   scripts/lib/dialog.sh window PID           the dialog's window id (fails while not shown)
#   scripts/lib/dialog.sh click WINDOW         press the dialog's one button
#   scripts/lib/dialog.sh shoot WINDOW FILE    save a screenshot of the window
#   scripts/lib/dialog.sh box PID TITLE        the id of the program's message box with that title
#   scripts/lib/dialog.sh answer BOX yes|no|ok answer a message box: its default button (Yes, OK)
#                                              or the one before it (No)

dialog_title='^Kelo Orbit 3 OS Update$'

# The first visible window of process PID whose title matches TITLE.
dialog_find() {
  local pid=$1 title=$2 id
  for id in $(xdotool search --all --onlyvisible --pid "$pid" --name "$title" 2>/dev/null); do
    echo "$id"
    return 0
  done
  return 1
}

dialog_window() { dialog_find "$1" "$dialog_title"; }

dialog_box() { dialog_find "$1" "^$2\$"; }

# The button is the first thing that is not the panel's red, looking up from the bottom
# edge along the dialog's middle column (the build label sits at the right).
dialog_click() {
  local window=$1 X Y WIDTH HEIGHT SCREEN WINDOW row
  eval "$(xdotool getwindowgeometry --shell "$window")"
  row=$(import -window "$window" -crop "1x${HEIGHT}+$((WIDTH / 2))+0" -depth 8 txt:- 2>/dev/null |
    awk -F'[(),: ]+' 'NR > 1 { d = ($3 - 179)^2 + ($4 - 21)^2 + ($5 - 21)^2; if (d > 3600) red[$2] = 0; else red[$2] = 1; n = $2 }
      END { y = n; while (y >= 0 && red[y]) y--; b = y; while (y >= 0 && !red[y]) y--; if (b >= 0) print int((y + 1 + b) / 2) }')
  [[ -n $row ]] || return 1
  xdotool mousemove $((X + WIDTH / 2)) $((Y + row)) click 1
}

dialog_shoot() { import -window "$1" "$2" 2>/dev/null; }

dialog_answer() {
  local box=$1
  xdotool windowfocus --sync "$box" || return 1
  case $2 in
    yes | ok) xdotool key --window "$box" Return ;;
    no) xdotool key --window "$box" shift+Tab space ;;
    *) return 2 ;;
  esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  command=${1:-}
  shift || true
  case $command in
    window | click | shoot | box | answer) "dialog_$command" "$@" ;;
    *) echo "usage: $0 window PID | click WINDOW | shoot WINDOW FILE | box PID TITLE | answer BOX yes|no|ok" >&2; exit 2 ;;
  esac
fi
