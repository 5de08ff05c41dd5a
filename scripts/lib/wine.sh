# The Wine that runs Windows programs of one architecture; sourced.

# Sets `wine` (the loader that starts a program) and `wineserver` for ARCH (i686 or x86_64).
# A 32-bit program needs Debian's wrapper, which picks the 32-bit loader. A 64-bit one gets
# the 64-bit loader itself: the wrapper takes the 32-bit loader whenever wine32 is installed,
# even where 32-bit programs cannot start.
wine_for() { # ARCH
  case $1 in
    i686) wine=wine wineserver=wineserver ;;
    x86_64) wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64 ;;
    *) echo "wine: unknown architecture $1 (i686 or x86_64)" >&2; return 2 ;;
  esac
}
