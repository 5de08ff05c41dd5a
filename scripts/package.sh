#!/usr/bin/env bash
# Builds the program's Debian package and checks it with lintian, desktop-file-validate and
# appstreamcli. The package is made from the build folder DIR (default build-package, a Release
# build made here); a tree already built, such as the test command's, is packaged as it is.
# Prints the package's path on its last line.
# Usage: scripts/package.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
dir=${1:-build-package}

scripts/setup.sh
find_missing dpkg-dev file lintian desktop-file-utils appstream
if ((${#missing[@]})); then
  echo "package: installing ${missing[*]}" >&2
  install_missing >&2
fi

# A tree of its own is built as Debian builds its packages, hardened (dpkg-buildflags).
if [[ ! -f $dir/CMakeCache.txt ]]; then
  flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
  CFLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" LDFLAGS=$(flags LDFLAGS) \
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBIT_BENCH=OFF -DORBIT_FAULT_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" --target orbit_update orbit_install_files >&2
rm -rf "$dir/package"
(cd "$dir" && cpack -G DEB -B "$PWD/package") >&2
deb=$(find "$dir/package" -maxdepth 1 -name '*.deb')
[[ -n $deb ]] || { echo "package: cpack made no package" >&2; exit 1; }

# The checks see the files as installed.
unpacked=$dir/package/unpacked
dpkg-deb -x "$deb" "$unpacked"
lintian --fail-on error,warning --display-info "$deb" >&2
desktop-file-validate "$unpacked"/usr/share/applications/*.desktop >&2
appstreamcli validate --no-net --pedantic "$unpacked"/usr/share/metainfo/*.metainfo.xml >&2
echo "package: $deb passes lintian, desktop-file-validate and appstreamcli validate" >&2
realpath "$deb"
