# Shared settings for the project's own targets.

# Warnings are errors where we develop; a package builder's newer compiler may warn of things
# ours does not, and that must not stop the build of a package.
option(ORBIT_WERROR "Make our code's warnings errors" ON)
add_library(orbit_warnings INTERFACE)
target_compile_options(orbit_warnings INTERFACE "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra>")
if(ORBIT_WERROR)
  target_compile_options(orbit_warnings INTERFACE "$<$<COMPILE_LANGUAGE:C,CXX>:-Werror>")
endif()

add_library(orbit_sanitize INTERFACE)
# A sanitizer's report names files and lines: line tables at least, where the build type
# carries no debug information of its own.
if(ORBIT_SANITIZE OR ORBIT_TSAN)
  target_compile_options(orbit_sanitize INTERFACE
    "$<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<NOT:$<CONFIG:Debug,RelWithDebInfo>>>:-g1>")
endif()
if(ORBIT_SANITIZE)
  target_compile_options(orbit_sanitize INTERFACE
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=address,undefined;-fno-sanitize-recover=undefined;-fno-omit-frame-pointer>")
  target_link_options(orbit_sanitize INTERFACE -fsanitize=address,undefined)
  if(ORBIT_FUZZ)
    # Libraries get coverage instrumentation so the fuzzers can steer.
    target_compile_options(orbit_sanitize INTERFACE "$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>")
  endif()
elseif(ORBIT_TSAN)
  target_compile_options(orbit_sanitize INTERFACE "$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=thread;-fno-omit-frame-pointer>")
  target_link_options(orbit_sanitize INTERFACE -fsanitize=thread)
endif()

# A library of our own code: warnings are errors, sanitizers follow the build.
function(orbit_library name)
  cmake_parse_arguments(ARG "" "TYPE" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_TYPE)
    set(ARG_TYPE STATIC)
  endif()
  add_library(${name} ${ARG_TYPE} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} orbit_sanitize PRIVATE ${ARG_PRIVATE} orbit_warnings)
endfunction()

# An executable of our own code.
function(orbit_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} orbit_warnings orbit_sanitize)
  orbit_windows_manifest(${name})
endfunction()

# On Windows every program of ours carries the manifest (platform/windows).
function(orbit_windows_manifest name)
  if(WIN32)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:orbit_manifest>)
  endif()
endfunction()

# A GoogleTest binary whose cases CTest discovers when the tests run (not at build
# time, so binaries that need a display or a sanitizer runtime still build anywhere).
# WX: the cases run inside a wxWidgets GUI application (tests/support).
# MAIN names a source with its own main(); otherwise gtest_main is used.
# LABELS: CTest labels ("threaded" also puts the binary into the target threaded_tests, which
# the ThreadSanitizer build builds and runs).
# USB_EMULATION: the cases run under umockdev's preload (orbit_usb_emulation_preload).
function(orbit_test name)
  cmake_parse_arguments(ARG "WX;USB_EMULATION" "MAIN;LOCK;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ARG_WX)
    set(ARG_MAIN $<TARGET_OBJECTS:wx_test_main>)
    list(APPEND ARG_LIBS wx_test_support)
  endif()
  add_executable(${name} ${ARG_SOURCES} ${ARG_MAIN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  orbit_windows_manifest(${name})
  if(ARG_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock orbit_warnings orbit_sanitize)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock orbit_warnings orbit_sanitize)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if("threaded" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ORBIT_THREADED_TESTS ${name})
  endif()
  if(ARG_USB_EMULATION)
    orbit_usb_emulation_preload(preload)
    list(APPEND props ENVIRONMENT "LD_PRELOAD=${preload}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  _orbit_use_test_pch(${name})
endfunction()

# orbit_test_again(<test binary> <setting> <VARIABLE=value> [LOCK <lock>] [TIMEOUT <seconds>])
# The cases of a binary made by orbit_test once more, with one environment variable set: the
# same behaviour in another setting of the user's (a theme, a screen scale). Their names start
# with "<setting>.".
function(orbit_test_again name setting assignment)
  cmake_parse_arguments(ARG "" "LOCK;TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT ${assignment})
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX ${setting}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# Test sources spend much of their compile time in GoogleTest's headers, and in the toolkit's
# where they build against it. Every test target reuses one of two precompiled headers, each
# made once a tree: orbit_test_pch, or orbit_test_pch_wx for a target that builds against the
# toolkit (whose flags differ). Which one is known only once every target exists.
function(_orbit_use_test_pch name)
  get_property(tests GLOBAL PROPERTY ORBIT_PCH_TESTS)
  if(NOT tests)
    _orbit_test_pch(orbit_test_pch)
    _orbit_test_pch(orbit_test_pch_wx orbit_wx <wx/app.h> <wx/event.h> <wx/log.h> <wx/string.h> <wx/timer.h>)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _orbit_assign_test_pch)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORBIT_PCH_TESTS ${name})
endfunction()

# _orbit_test_pch(<name> [<library>] [<header>...]): the precompiled header of GoogleTest, the
# standard headers tests use most, and the given headers, built with the given library's flags.
function(_orbit_test_pch name)
  set(source ${PROJECT_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The translation unit that makes the precompiled header.\n")
  add_library(${name} OBJECT ${source})
  set(libs ${ARGN})
  set(headers ${ARGN})
  list(FILTER libs EXCLUDE REGEX "^<")
  list(FILTER headers INCLUDE REGEX "^<")
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock orbit_warnings orbit_sanitize)
  target_precompile_headers(${name} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <optional>
    <string> <thread> <vector>
    ${headers})
endfunction()

function(_orbit_assign_test_pch)
  get_property(tests GLOBAL PROPERTY ORBIT_PCH_TESTS)
  foreach(test IN LISTS tests)
    _orbit_links(${test} orbit_wx uses_wx)
    if(uses_wx)
      target_precompile_headers(${test} REUSE_FROM orbit_test_pch_wx)
    else()
      target_precompile_headers(${test} REUSE_FROM orbit_test_pch)
    endif()
  endforeach()
endfunction()

# Whether <target> links <library>, directly or through the libraries it links.
function(_orbit_links target library result)
  set(seen "")
  set(queue ${target})
  set(found FALSE)
  while(queue AND NOT found)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      # $<LINK_ONLY:x> is how a static library passes its private libraries on.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link STREQUAL library)
        set(found TRUE)
      endif()
      list(APPEND queue ${link})
    endforeach()
  endwhile()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# A Google Benchmark binary; built with the normal build, run by scripts/bench.sh.
function(orbit_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark orbit_warnings orbit_sanitize)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# A libFuzzer target; the test run feeds it a bounded number of inputs.
# SEEDS: a folder of seed inputs. The test run starts from them in a corpus folder of its own,
# made afresh each time (libFuzzer writes new inputs into its first folder). scripts/fuzz.sh
# runs every fuzzer for a given time, from the list in fuzzers.txt of the build tree.
function(orbit_fuzzer name)
  cmake_parse_arguments(ARG "" "RUNS;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 200000)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} orbit_warnings orbit_sanitize)
  set(command $<TARGET_FILE:${name}> -runs=${ARG_RUNS} -seed=1 -max_len=4096)
  if(ARG_SEEDS)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.test-corpus)
    add_test(NAME fuzz.${name} COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && shift && exec \"$@\""
             sh ${corpus} ${command} ${corpus} ${ARG_SEEDS})
  else()
    add_test(NAME fuzz.${name} COMMAND ${command})
  endif()
  # A fuzzer runs longer than most tests: it starts first so it does not end a run alone.
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600 COST 1000)
  set_property(GLOBAL APPEND PROPERTY ORBIT_FUZZERS "${name} $<TARGET_FILE:${name}> ${ARG_SEEDS}")
endfunction()

# The LD_PRELOAD under which a process sees the emulated usbfs of a umockdev test bed. gcc's
# sanitizer runtimes must come first in the list or they refuse to start; clang links its
# runtime into the program, and the plain preload does.
function(orbit_usb_emulation_preload out)
  set(preload libumockdev-preload.so.0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND (ORBIT_SANITIZE OR ORBIT_TSAN))
    if(ORBIT_SANITIZE)
      set(runtime libasan.so)
    else()
      set(runtime libtsan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(preload "${runtime_path}:${preload}")
  endif()
  set(${out} ${preload} PARENT_SCOPE)
endfunction()
