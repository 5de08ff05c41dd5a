#!/usr/bin/env bash
# Builds what the Windows build links from outside the tree, for 32-bit (i686, the default) or
# 64-bit (x86_64) Windows with MinGW-w64, static: wxWidgets 3.2's MSW port from Debian's source
# package with expat, libpng and libjpeg (Debian strips the toolkit's bundled copies), and
# GoogleTest from Debian's libgtest-dev sources. Only the toolkit libraries and image formats
# the program uses are built.
#
# Each piece lands in its own folder under ${XDG_CACHE_HOME:-$HOME/.cache}/orbit/, named by its
# architecture, version and a key of its options, compiler and recipe, so a machine builds it
# once.
# Prints two lines, "wx PREFIX" and "gtest PREFIX".
#
# Usage: scripts/windows-toolkit.sh [i686|x86_64]   (under `nice -n 19` on a shared machine)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/wx-unity.sh

arch=${1:-i686}
case $arch in
  i686 | x86_64) ;;
  *) echo "windows-toolkit: unknown architecture $arch (i686 or x86_64)" >&2; exit 2 ;;
esac
host=$arch-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs=$(nproc)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/orbit
mkdir -p "$cache"

# The release's own versions (the only list asked): the security archive drops old ones.
release=bookworm
wx_package=wxwidgets3.2
gtest_source=/usr/src/googletest

# Everything that changes the built files goes into the key. The toolkit starts from nothing
# (--disable-all-features) and gets what the program and its tests use: half of its sources
# then compile to nothing, and a cold build takes half the time.
wx_features=(
  threads log cmdline datetime streams filesystem file ffile textfile textbuf timer stopwatch
  longlong dynlib dynamicloader exceptions fontmap intl stdpaths sysoptions printfposparam
  baseevtloop regkey
  controls button stattext statbmp gauge textctrl msgdlg commondlg display menus menubar accel
  validators ownerdrawn markup mousewheel uiactionsim
  # The update's progress on the task bar button (wxAppProgressIndicator).
  taskbarbutton
  image ico_cur xpm uxtheme wxdib dccache palette xrc
  # The text control (which events need) autocompletes through OLE, and OLE needs these two.
  ole dataobj variant
)
wx_configure=(
  --host=$host --build="$(gcc -dumpmachine)" --with-msw --disable-shared --enable-unicode
  --disable-all-features "${wx_features[@]/#/--enable-}" --disable-accessibility
  --with-zlib=sys --with-expat=sys --with-libpng=sys --with-libjpeg=sys --without-libtiff
  --without-liblzma --without-regex --without-opengl --without-libmspack --without-nanosvg
  --disable-tests
  # No precompiled headers (--enable-pch): each source then loads a header image of about
  # 200 MB, which cost a fifth more processor time than parsing the headers it needs (sampled),
  # and nothing less over the whole build.
)

# The 64-bit build exists only to run the tests where 32-bit programs cannot start (the program
# ships as 32-bit): its toolkit is compiled without optimisation, which takes less time.
if [[ $arch == x86_64 ]]; then wx_configure+=(--disable-optimise); fi

log() { echo "windows-toolkit ($arch): $*" >&2; }

# The key holds the compiler and the recipe (this script and its batching), without their
# comments: a change in how a piece is built builds it again, a change in what is said about it
# does not.
key_of() {
  printf '%s\n' "$@" "$($cxx --version | head -1)" \
    "$(cat "${BASH_SOURCE[0]}" scripts/lib/wx-unity.sh | grep -v '^[[:space:]]*#' | sha256sum)" |
    sha256sum | cut -c1-12
}

# Debian source packages, fetched with a private sources list (these machines have no deb-src
# entries, and /etc stays as it is). The lists and the sources are shared by the architectures,
# whose builds may run at once: one at a time changes them.
apt_private() { # apt-get|apt-cache ARGS...
  local tool=$1 dir=$cache/apt
  shift
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  echo "deb-src http://deb.debian.org/debian $release main" >"$dir/sources.list"
  $tool -qq -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User=root "$@"
}
source_version() { apt_private apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -1; }
fetch_source() { # PACKAGE VERSION DEST: unpacks the patched source into DEST
  local package=$1 version=$2 dest=$3 store=$cache/sources/$1_$2
  (
    flock 8
    if [[ ! -f $store/.complete ]]; then
      rm -rf "$store" && mkdir -p "$store"
      (cd "$store" && apt_private apt-get source --download-only "$package=$version" >&2)
      touch "$store/.complete"
    fi
  ) 8>"$cache/.sources.lock"
  rm -rf "$dest"
  dpkg-source --no-check -x "$store"/*.dsc "$dest" >/dev/null
}

# ---- wxWidgets with expat and libpng -----------------------------------------------------
# The source lists are read once and kept: a machine with the toolkit built needs no network.
(
  flock 8
  if [[ -z $(source_version $wx_package) ]]; then apt_private apt-get update >&2; fi
) 8>"$cache/.sources.lock"
wx_version=$(source_version $wx_package)
expat_version=$(source_version expat)
png_version=$(source_version libpng1.6)
jpeg_version=$(source_version libjpeg-turbo)
[[ -n $wx_version && -n $expat_version && -n $png_version && -n $jpeg_version ]] || {
  log "cannot find the $release source packages"
  exit 1
}
wx_prefix=$cache/$arch-wx-${wx_version%%+*}-$(key_of "$wx_version" "$expat_version" "$png_version" "$jpeg_version" "${wx_configure[@]}")

(
  flock 9
  if [[ -f $wx_prefix/.complete ]]; then exit 0; fi
  log "building wxWidgets $wx_version for $host into $wx_prefix (once per machine)"
  work=$cache/build-$arch-wx
  rm -rf "$work" "$wx_prefix"
  mkdir -p "$work"
  export PKG_CONFIG_LIBDIR=$wx_prefix/lib/pkgconfig
  start=$SECONDS

  fetch_source expat "$expat_version" "$work/expat"
  cmake -S "$work/expat/expat" -B "$work/expat-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc \
    -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_INSTALL_PREFIX="$wx_prefix" \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=ON >/dev/null
  # expat tests `#if XML_DTD == 1`, while CMake writes the macro without a value.
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$work/expat-build/expat_config.h"
  cmake --build "$work/expat-build" -j"$jobs" >/dev/null
  cmake --install "$work/expat-build" >/dev/null
  log "expat $expat_version built ($((SECONDS - start)) s)"

  fetch_source libpng1.6 "$png_version" "$work/libpng"
  # The library alone, against MinGW's zlib: its own configure script and programs took
  # minutes.
  cmake -S "$work/libpng" -B "$work/libpng-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=$arch -DCMAKE_C_COMPILER=$cc \
    -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_INSTALL_PREFIX="$wx_prefix" \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include \
    -DPNG_SHARED=OFF -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF -Dld-version-script=OFF >/dev/null
  cmake --build "$work/libpng-build" -j"$jobs" >/dev/null
  cmake --install "$work/libpng-build" >/dev/null
  log "libpng $png_version built ($((SECONDS - start)) s)"

  fetch_source libjpeg-turbo "$jpeg_version" "$work/jpeg"
  cmake -S "$work/jpeg" -B "$work/jpeg-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=$arch -DCMAKE_C_COMPILER=$cc \
    -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_INSTALL_PREFIX="$wx_prefix" \
    -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF -DWITH_JAVA=OFF -Wno-dev >/dev/null
  cmake --build "$work/jpeg-build" -j"$jobs" >/dev/null
  cmake --install "$work/jpeg-build" >/dev/null
  log "libjpeg $jpeg_version built ($((SECONDS - start)) s)"

  fetch_source $wx_package "$wx_version" "$work/wx"
  mkdir -p "$work/wx-build"
  (cd "$work/wx-build" && ../wx/configure --prefix="$wx_prefix" "${wx_configure[@]}" \
    CC=$cc CXX=$cxx CPPFLAGS="-I$wx_prefix/include" LDFLAGS="-L$wx_prefix/lib" >configure.log)
  log "wxWidgets configured ($((SECONDS - start)) s)"
  wx_unity "$work/wx-build"
  wx_make() { make -C "$work/wx-build" -f Makefile -f unity.mk "${wx_unity_overrides[@]}" "$@"; }
  wx_make -j"$jobs" >"$work/wx-build/make.log" 2>&1 || { tail -40 "$work/wx-build/make.log" >&2; exit 1; }
  grep '^unity_.*: compiled a source at a time$' "$work/wx-build/make.log" >&2 || true
  wx_make install >/dev/null
  log "wxWidgets built ($((SECONDS - start)) s)"

  touch "$wx_prefix/.complete"
  rm -rf "$work"
) 9>"$cache/.$arch-wx.lock"

# ---- GoogleTest --------------------------------------------------------------------------
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
gtest_prefix=$cache/$arch-gtest-${gtest_version%%-*}-$(key_of "$gtest_version")
(
  flock 9
  if [[ -f $gtest_prefix/.complete ]]; then exit 0; fi
  log "building GoogleTest $gtest_version for $host into $gtest_prefix"
  work=$cache/build-$arch-gtest
  rm -rf "$work" "$gtest_prefix"
  cmake -S "$gtest_source" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -Dgtest_disable_pthreads=ON -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$work" -j"$jobs" >/dev/null
  cmake --install "$work" >/dev/null
  touch "$gtest_prefix/.complete"
  rm -rf "$work"
) 9>"$cache/.$arch-gtest.lock"

echo "wx $wx_prefix"
echo "gtest $gtest_prefix"
