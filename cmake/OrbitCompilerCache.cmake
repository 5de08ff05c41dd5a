# Compiles through ccache when it is there: a test run on a clean clone then rebuilds its trees
# from the cache. The cache lives with the project's other build caches, so one folder holds
# everything a run can reuse. Clones in different folders share it: paths are made relative to
# the source tree, and the compiling folder is left out of the key (debug information then
# names the folder of the clone that first compiled the file).
option(ORBIT_CCACHE "Compile through ccache when it is installed" ON)
find_program(ORBIT_CCACHE_PROGRAM ccache)
if(ORBIT_CCACHE AND ORBIT_CCACHE_PROGRAM)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(orbit_cache_home "$ENV{XDG_CACHE_HOME}")
  else()
    set(orbit_cache_home "$ENV{HOME}/.cache")
  endif()
  set(orbit_launcher ${CMAKE_COMMAND} -E env
    "CCACHE_DIR=${orbit_cache_home}/orbit/ccache"
    "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
    "CCACHE_NOHASHDIR=true"
    "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
    "CCACHE_MAXSIZE=8G"
    ${ORBIT_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${orbit_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${orbit_launcher})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # A precompiled header that records its own time would never be found in the cache again.
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endif()
