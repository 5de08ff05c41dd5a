# The Windows build (cmake/toolchains/mingw-w64-*.cmake): where the toolkit and GoogleTest
# built for Windows live, the host headers it may share, and how its tests run here (Wine).
# scripts/build-windows.sh sets all of this up.

set(ORBIT_WX_PREFIX "" CACHE PATH "wxWidgets for Windows (scripts/windows-toolkit.sh)")
set(ORBIT_GTEST_PREFIX "" CACHE PATH "GoogleTest for Windows (scripts/windows-toolkit.sh)")
set(ORBIT_WINEPREFIX "${PROJECT_BINARY_DIR}/wine" CACHE PATH "The Wine prefix the tests run in")
set(ORBIT_WINE wine CACHE STRING "The Wine loader that runs this build's programs (scripts/lib/wine.sh)")
if(NOT EXISTS "${ORBIT_WX_PREFIX}/bin/wx-config" OR NOT IS_DIRECTORY "${ORBIT_GTEST_PREFIX}")
  message(FATAL_ERROR "Set ORBIT_WX_PREFIX and ORBIT_GTEST_PREFIX to what scripts/windows-toolkit.sh prints")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${ORBIT_WX_PREFIX} ${ORBIT_GTEST_PREFIX})
# GoogleTest as the prefix given now has it: a tree configured before with another prefix
# (a toolkit rebuilt under a new key) would otherwise keep the one it found then.
set(GTest_DIR ${ORBIT_GTEST_PREFIX}/lib/cmake/GTest CACHE PATH "" FORCE)

# The toolkit's static libraries, through its own wx-config.
set(wxWidgets_CONFIG_EXECUTABLE ${ORBIT_WX_PREFIX}/bin/wx-config CACHE FILEPATH "" FORCE)
set(wxWidgets_USE_STATIC ON)

# Boost is used for its headers alone, which are the same for every system: give the compiler
# those and nothing else of the host's include folder.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/host-headers)
file(CREATE_LINK /usr/include/boost ${PROJECT_BINARY_DIR}/host-headers/boost SYMBOLIC)
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${PROJECT_BINARY_DIR}/host-headers CACHE PATH "" FORCE)

# Test programs run under Wine: CTest lists and runs them through this.
set(CMAKE_CROSSCOMPILING_EMULATOR
  env WINEPREFIX=${ORBIT_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${ORBIT_WINE})

# orbit_wine_at_dpi(<test binary> <dpi>)
# The binary's cases once more, as one test, on a screen of <dpi> dots per inch: Wine sets the
# density for a whole prefix, so they run in a prefix of their own beside the tests' one
# (scripts/lib/wine-at-dpi.sh makes it once).
function(orbit_wine_at_dpi name dpi)
  add_test(NAME ${name}.at_${dpi}_dpi
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/lib/wine-at-dpi.sh ${dpi} ${ORBIT_WINEPREFIX}-${dpi}dpi ${ORBIT_WINE}
      $<TARGET_FILE:${name}>)
  set_tests_properties(${name}.at_${dpi}_dpi PROPERTIES TIMEOUT 300 RESOURCE_LOCK gui)
endfunction()
