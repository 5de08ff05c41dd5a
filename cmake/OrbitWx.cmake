# wxWidgets from Debian. `orbit_wx` is the GUI toolkit (core + base), which the
# program and everything it links uses; tests built on it run under Xvfb.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
if(WIN32)
  # Test programs are console programs, whose output reaches the terminal; the program
  # chooses the GUI subsystem for itself.
  list(FILTER wxWidgets_LIBRARIES EXCLUDE REGEX "^(-mwindows|-Wl,--subsystem,windows)$")
endif()
add_library(orbit_wx INTERFACE)
target_include_directories(orbit_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(orbit_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(orbit_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(orbit_wx INTERFACE ${wxWidgets_LIBRARIES})
