#!/usr/bin/env bash
# Takes the pictures of the dialog that the README and software centres show, in one run: the
# program's whole update against a fresh virtual instrument, as scripts/run.sh runs it without
# a display (an X server and a bus of its own), pictured after the verified update. Writes
#   docs/dialog.png       the dialog as it is, for the README
#   docs/screenshot.png   the same picture in the middle of a plain 16:9 background, 640 by 360
#                         (software centres want 16:9, at least 620 pixels wide); the AppStream
#                         metadata names it, with its size, and the home page publishes it
# Run it again after a change to the dialog and commit the pictures it wrote.
#
# Options:
#   --no-build         use the build as it is
#   --build-dir DIR    the build to use (default build)
#   --out DIR          where the pictures go (default docs)
#   -h, --help         this text
set -euo pipefail
source "$(dirname "$0")/lib/options.sh"
cd "$(dirname "$0")/.."

build_dir=build
do_build=1
out=docs
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --no-build) do_build=0 ;;
    --build-dir) take_value "$@"; build_dir=$value; shift ;;
    --out) take_value "$@"; out=$value; shift ;;
    -*) refuse "unknown option $1" ;;
    *) refuse "unexpected word $1" ;;
  esac
  shift
done
check_folder --build-dir "$build_dir"
check_folder --out "$out"
canvas=640x360
background='#ececec'

if ((do_build)); then
  scripts/setup.sh run
  scripts/build.sh "$build_dir" --target orbit_update --target orbit_virtual_instrument
fi
check_built "$build_dir/app/orbit-update" "$build_dir/tools/virtual_instrument/orbit_virtual_instrument"

# A bus of its own and a fresh instrument: the same pictures every time, whatever else runs.
work=$(mktemp -d /tmp/orbit-screenshots-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/bus"
env -u DISPLAY QUELTA_USB_BUS="$work/bus" scripts/run.sh --no-build --build-dir "$build_dir" \
  --state "$work/orbit3.state" --shots "$work/shots"

# Without the time stamps ImageMagick would write, an unchanged dialog gives unchanged files.
png() { convert "$@" -strip -define png:exclude-chunks=date,time "$work/picture.png"; }
mkdir -p "$out"
png "$work/shots/3-done.png"
mv "$work/picture.png" "$out/dialog.png"
png -size "$canvas" "xc:$background" "$out/dialog.png" -gravity center -composite
mv "$work/picture.png" "$out/screenshot.png"
echo "screenshots: $out/dialog.png ($(identify -format %wx%h "$out/dialog.png")), $out/screenshot.png ($canvas)"
