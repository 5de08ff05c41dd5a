#!/usr/bin/env bash
# Tests the Debian packages users get: builds and checks them with scripts/package.sh, installs
# both with apt as the README says, checks the installed programs' hardening (hardening-check),
# runs the installed program's whole update against the installed virtual instrument to "Done"
# as scripts/run.sh does (headless when there is no display, on a bus of its own), then removes
# the packages and checks that none of their files remain. Installing and removing must print
# nothing of the packages' own (no udev daemon runs here). It changes the system's packages,
# so it runs as root, or through sudo; the packages must not be installed already. Exits
# non-zero on any failure.
# Usage: scripts/test-package.sh [DIR]   (DIR: the packages' build folder, as scripts/package.sh
# takes it; default build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
dir=${1:-build-package}

find_missing devscripts
if ((${#missing[@]})); then
  echo "test-package: installing ${missing[*]} (hardening-check)"
  install_missing
fi

mapfile -t debs < <(scripts/package.sh "$dir")
((${#debs[@]})) || { echo "test-package: scripts/package.sh made no package" >&2; exit 1; }
names=()
for deb in "${debs[@]}"; do
  names+=("$(dpkg-deb -f "$deb" Package)")
  if dpkg-query -W -f='${Status}' "${names[-1]}" 2>/dev/null | grep -q "install ok installed"; then
    echo "test-package: ${names[-1]} is installed already; this test installs and removes it (remove it first)" >&2
    exit 1
  fi
done

# A bus of its own: no other instrument, and no other host, meets this test's.
work=$(mktemp -d /tmp/orbit-package-XXXXXX)
mkdir -m 700 "$work/bus"
export QUELTA_USB_BUS=$work/bus
source scripts/lib/dialog.sh
installed=
# apt's words, kept; what the packages' scripts said would be among them.
apt() {
  local log=$work/apt.log
  if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@" >"$log" 2>&1; then
    cat "$log" >&2
    return 1
  fi
  if grep -Eq 'udevadm|Failed to|Running in chroot|ignoring request' "$log"; then
    echo "test-package: apt-get $1 printed what the packages' scripts said:" >&2
    cat "$log" >&2
    return 1
  fi
}
remove() {
  [[ -n $installed ]] || return 0
  installed=
  apt remove --purge "${names[@]}"
}
trap 'stop_instrument; remove || true; rm -rf "$work"' EXIT

echo "== installing ${debs[*]##*/}"
installed=1
apt install --no-install-recommends "${debs[@]}"
files=$(dpkg -L "${names[@]}")
program=$(command -v orbit-update) || { echo "test-package: no orbit-update on the PATH" >&2; exit 1; }
instrument=$(command -v orbit_virtual_instrument) ||
  { echo "test-package: no orbit_virtual_instrument on the PATH" >&2; exit 1; }

echo "== hardening of the installed programs"
# Debian 12's flags do not ask for control-flow protection; everything else is required.
hardening-check --nocfprotection "$program" "$instrument"

echo "== the installed $program updates the installed $instrument"
start_instrument --state "$work/orbit3.state" >"$work/instrument.log" 2>&1 ||
  { cat "$work/instrument.log" >&2; echo "test-package: the installed virtual instrument did not plug in" >&2; exit 1; }
scripts/run.sh --no-build --build-dir "$dir" --program "$program" --shots "$dir/package/screenshots"
stop_instrument

echo "== removing ${names[*]}"
remove
left=()
while IFS= read -r path; do
  # Folders the system shares (/usr/share/applications, say) stay; the packages' own go.
  if [[ -e $path && ! -d $path ]]; then left+=("$path"); fi
  for name in "${names[@]}"; do
    if [[ -d $path && $path == */$name ]]; then left+=("$path"); fi
  done
done <<<"$files"
if ((${#left[@]})); then
  echo "test-package: left after removal: ${left[*]}" >&2
  exit 1
fi
echo "== ${names[*]} installed quietly, hardened, updated the virtual instrument to \"Done\" and were removed without a trace"
