#!/usr/bin/env bash
# Builds and checks the Debian package (scripts/package.sh), installs it with apt, runs the
# installed program's whole update against the virtual instrument as scripts/run.sh does
# (headless when there is no display), then removes the package and checks that none of its
# files remain. It changes the system's packages, so it runs as root, or through sudo; the
# package must not be installed already. Exits non-zero on any failure.
# Usage: scripts/test-package.sh [DIR]   (DIR: the build to package and whose virtual
# instrument runs; default build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
dir=${1:-build-package}

deb=$(scripts/package.sh "$dir" | tail -n 1)
name=$(dpkg-deb -f "$deb" Package)
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
  echo "test-package: $name is installed already; this test installs and removes it (remove it first)" >&2
  exit 1
fi
cmake --build "$dir" -j"$(nproc)" --target orbit_virtual_instrument

echo "== installing $deb"
installed=
remove() {
  [[ -n $installed ]] || return 0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq "$name" >/dev/null
  installed=
}
trap remove EXIT
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$(realpath "$deb")" >/dev/null
installed=1
files=$(dpkg -L "$name")
program=$(grep -m1 '^/usr/bin/' <<<"$files")
[[ -x $program ]] || { echo "test-package: the package installed no program under /usr/bin" >&2; exit 1; }

echo "== the installed $program updates the virtual instrument"
scripts/run.sh --no-build --build-dir "$dir" --program "$program" --state "$dir/package/orbit3.state" \
  --shots "$dir/package/screenshots"

echo "== removing $name"
remove
left=()
while IFS= read -r path; do
  # Folders the system shares (/usr/share/applications, say) stay; the package's own go.
  if [[ -e $path && ! -d $path ]] || [[ -d $path && $path == */$name ]]; then left+=("$path"); fi
done <<<"$files"
if ((${#left[@]})); then
  echo "test-package: left after removal: ${left[*]}" >&2
  exit 1
fi
echo "== $name installed, updated the virtual instrument to \"Done\" and was removed without a trace"
