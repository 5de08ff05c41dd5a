# Runs orbit_releases on one list, for the tests: cmake -DLIST=<file> -DVERSION=<version>
# -DCHANGELOG=<file> -DAPPSTREAM=<file> -P releases.cmake
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/../../cmake)
include(OrbitReleases)
orbit_releases(LIST ${LIST} VERSION ${VERSION} PACKAGE orbit-update MAINTAINER "Quelta <packages@quelta.example>"
  CHANGELOG ${CHANGELOG} APPSTREAM releases DATE date)
file(WRITE ${APPSTREAM} "${date}\n${releases}")
