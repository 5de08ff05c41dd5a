# Windows with Debian's MinGW-w64 (the POSIX-threads variant: std::thread needs it), for the
# CMAKE_SYSTEM_PROCESSOR the including toolchain file sets. Executables link statically, so
# they need nothing but the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(ORBIT_MINGW_HOST ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${ORBIT_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORBIT_MINGW_HOST}-g++-posix)
set(CMAKE_ASM_COMPILER ${ORBIT_MINGW_HOST}-gcc-posix)
set(CMAKE_RC_COMPILER ${ORBIT_MINGW_HOST}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Libraries and headers come from the MinGW tree and the prefixes the build adds; programs
# (wx-config, our build tools) from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ORBIT_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

