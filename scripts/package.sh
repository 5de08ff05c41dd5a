#!/usr/bin/env bash
# Builds the Debian packages as Debian builds its own: the program (orbit-update) and the
# virtual instrument to try it with (orbit-update-demo), in a tree of their own (DIR, default
# build-package) with Debian's flags (dpkg-buildflags: -O2 and hardening, nothing added by
# CMake), then checks them with lintian, desktop-file-validate and appstreamcli. The same
# commit gives the same packages, byte for byte, in any folder at any time: dates come from the
# commit (SOURCE_DATE_EPOCH) and the folders' paths are mapped away (scripts/reproducible.sh
# checks it). Prints the packages' paths on stdout, one a line; everything else goes to stderr.
# Usage: scripts/package.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
dir=${1:-build-package}
# A development tree (the test command's build, say) is never reconfigured into a package's.
# The packages' trees are of build type None (Release before).
if [[ -f $dir/CMakeCache.txt ]] && ! grep -Eqx 'CMAKE_BUILD_TYPE:STRING=(None|Release)' "$dir/CMakeCache.txt"; then
  echo "package: $dir is a development tree; the packages are built in a tree of their own (leave out DIR, or name a new folder)" >&2
  exit 2
fi

# The archive's members take the mode the files were made with, as dpkg-buildpackage's do.
umask 022

scripts/setup.sh >&2
find_missing dpkg-dev file lintian desktop-file-utils appstream
if ((${#missing[@]})); then
  echo "package: installing ${missing[*]}" >&2
  install_missing >&2
fi

# Every date in the packages is the commit's; outside a git checkout, the caller's
# SOURCE_DATE_EPOCH, or noon of the newest release's day.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    SOURCE_DATE_EPOCH=$(date -u -d "$(awk '/^[0-9]/ { print $2; exit }' dist/linux/releases.txt) 12:00" +%s)
fi
export SOURCE_DATE_EPOCH

# Debian's flags as they are. dpkg-buildflags maps this folder to "." in what the compiler
# records; the build folder, wherever it is, is mapped to one name too. NDEBUG as in the trees
# the tests run: without it the toolkit's failed checks open boxes a musician cannot answer.
mkdir -p "$dir"
dir=$(realpath "$dir")
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
map="-ffile-prefix-map=$dir=build-package"
cppflags="$(flags CPPFLAGS) -DNDEBUG"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DORBIT_WERROR=OFF \
  -DORBIT_BENCH=OFF -DORBIT_FAULT_TESTS=OFF \
  -DCMAKE_C_FLAGS="$cppflags $(flags CFLAGS) $map" \
  -DCMAKE_CXX_FLAGS="$cppflags $(flags CXXFLAGS) $map" \
  -DCMAKE_ASM_FLAGS="$(flags ASFLAGS) $map" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target orbit_install_files >&2
rm -rf "$dir/package"
(cd "$dir" && cpack -G DEB -B "$dir/package") >&2
mapfile -t debs < <(find "$dir/package" -maxdepth 1 -name '*.deb' | sort)
((${#debs[@]} == 2)) || { echo "package: cpack made ${#debs[@]} packages, not 2" >&2; exit 1; }

# The checks see the files as installed.
lintian --fail-on error,warning --display-info "${debs[@]}" >&2
shopt -s nullglob
for deb in "${debs[@]}"; do
  unpacked=$dir/package/unpacked/$(dpkg-deb -f "$deb" Package)
  mkdir -p "$unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  for entry in "$unpacked"/usr/share/applications/*.desktop; do
    desktop-file-validate "$entry" >&2
  done
  for metainfo in "$unpacked"/usr/share/metainfo/*.metainfo.xml; do
    appstreamcli validate --no-net --pedantic "$metainfo" >&2
  done
done
shopt -u nullglob
echo "package: ${debs[*]##*/} pass lintian, desktop-file-validate and appstreamcli validate" >&2
printf '%s\n' "${debs[@]}"
