#!/usr/bin/env bash
# Checks that the Debian packages are reproducible: runs scripts/package.sh twice on the same
# commit, in two fresh clones in folders of different names, one after the other (so at two
# times), each compiling everything itself (no ccache) under another umask, time zone and
# locale, and compares the packages byte for byte. Says so when they are identical; otherwise
# shows where they differ (with diffoscope when it is installed) and exits 1. It takes two whole
# builds, so it is not part of the test command.
# Usage: scripts/reproducible.sh [COMMIT]   (default HEAD; what is not committed is not built)
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")
work=$(mktemp -d /tmp/orbit-reproducible-XXXXXX)
trap 'rm -rf "$work"' EXIT

# build NAME UMASK TZ LOCALE: the packages of $commit, built in $work/NAME.
build() {
  local clone=$work/$1
  git clone -q --no-checkout "$PWD" "$clone"
  git -C "$clone" checkout -q "$commit"
  echo "== building $commit in $clone (umask $2, TZ=$3, LC_ALL=$4)"
  (
    cd "$clone"
    umask "$2"
    env -u SOURCE_DATE_EPOCH CCACHE_DISABLE=1 TZ="$3" LC_ALL="$4" scripts/package.sh >"$work/$1.list" 2>"$work/$1.log"
  ) || { tail -n 30 "$work/$1.log" >&2; echo "reproducible: the build in $clone failed" >&2; exit 1; }
}
build first 022 UTC C.UTF-8
build second-of-two 002 Pacific/Kiritimati C

same=1
while IFS= read -r deb; do
  name=${deb##*/}
  other=$(grep -F "/$name" "$work/second-of-two.list") ||
    { echo "reproducible: the second build made no $name" >&2; same=0; continue; }
  if cmp -s "$deb" "$other"; then
    echo "same: $name ($(sha256sum <"$deb" | cut -c1-16)...)"
    continue
  fi
  same=0
  echo "DIFFERENT: $name"
  if command -v diffoscope >/dev/null; then
    diffoscope "$deb" "$other" || true
  else
    # Without diffoscope: the listings, the control files and which files' contents differ.
    diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$other") || true
    diff <(dpkg-deb -I "$deb") <(dpkg-deb -I "$other") || true
    mkdir -p "$work/x1/$name" "$work/x2/$name"
    dpkg-deb -R "$deb" "$work/x1/$name"
    dpkg-deb -R "$other" "$work/x2/$name"
    diff -r --brief "$work/x1/$name" "$work/x2/$name" || true
    echo "(diffoscope, when installed, shows the differences inside the files)"
  fi
done <"$work/first.list"
[[ -s $work/first.list ]] || { echo "reproducible: the first build made no package" >&2; exit 1; }

if ((same)); then
  echo "reproducible: the packages of $commit are identical in both builds"
else
  echo "reproducible: the packages of $commit differ between the builds" >&2
  exit 1
fi
