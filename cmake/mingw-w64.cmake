# CMake toolchain for the 64-bit Windows cross-build with Debian's MinGW-w64 (the posix thread
# variant: the win32 one lacks std::shared_mutex). Programs are linked statically, so a built
# .exe needs no MinGW DLLs, and the unit tests run under Wine.
#
# Libraries: set VELK_WIN_OPENSSL, VELK_WIN_SODIUM and VELK_WIN_ARGON2 to the prefixes that
# scripts/windows/deps prints (scripts/windows/build-and-test does this); header-only libraries
# come from Debian's /usr/include through a private include folder (see cmake/Dependencies.cmake).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_velk_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_velk_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_velk_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_velk_host}-windres)
set(CMAKE_AR ${_velk_host}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_velk_host}-gcc-ranlib-posix CACHE FILEPATH "")

# Static C and C++ runtimes and winpthread.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Look for libraries and headers only in the MinGW sysroot and our own static builds, never
# in the Linux system folders; programs (pkg-config, perl, ...) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_velk_host})
foreach(_velk_var VELK_WIN_OPENSSL VELK_WIN_SODIUM VELK_WIN_ARGON2)
  if(DEFINED ${_velk_var})
    list(APPEND CMAKE_FIND_ROOT_PATH ${${_velk_var}})
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELK_WIN_OPENSSL VELK_WIN_SODIUM VELK_WIN_ARGON2)

# Wine runs the test programs (test discovery and ctest). Debian's wine64 package puts the
# loader in /usr/lib/wine; newer ones have a wine64 or wine command on PATH.
find_program(VELK_WINE NAMES wine64 wine
  PATHS /usr/lib/wine /usr/lib64/wine /usr/lib/x86_64-linux-gnu/wine
  NO_CMAKE_FIND_ROOT_PATH)
if(VELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELK_WINE})
endif()
