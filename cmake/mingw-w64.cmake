# Cross-compiling Corvala for 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64.cmake \
#         -DCORVALA_WINDOWS_DEPS=<folder of the static dependencies>
# scripts/windows-build builds that folder and runs this. Test programs run under wine, both when
# gtest_discover_tests lists them and under CTest, with the cross-built ffmpeg.exe on their PATH.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The -posix variants: the default -win32 runtime of GCC 12 has no std::thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Toolchain files are read again for every try_compile project, which sees only the environment.
if(CORVALA_WINDOWS_DEPS)
  set(ENV{CORVALA_WINDOWS_DEPS} "${CORVALA_WINDOWS_DEPS}")
else()
  set(CORVALA_WINDOWS_DEPS "$ENV{CORVALA_WINDOWS_DEPS}")
endif()
if(NOT IS_DIRECTORY "${CORVALA_WINDOWS_DEPS}/lib")
  message(FATAL_ERROR "CORVALA_WINDOWS_DEPS must name the dependency folder that "
                      "'scripts/windows-build --deps-only' prints")
endif()
set(CORVALA_WINDOWS_DEPS "${CORVALA_WINDOWS_DEPS}" CACHE PATH "Cross-built static dependencies")

set(CMAKE_FIND_ROOT_PATH "${CORVALA_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the cross-built .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${CORVALA_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# -O2 as on Linux. CMake's Release default, -O3, costs the test programs' build a tenth more time
# for no gain that matters here, and with it GCC 12 gives false -Wrestrict warnings on std::string
# concatenation. (A _INIT value would only be put before CMake's own -O3.)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build" FORCE)

# Users get one .exe: the C and C++ runtimes and winpthreads are linked in, no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# wine runs the test programs: no debug channel noise, a prefix of our own (created by
# scripts/windows-build), no Mono or Gecko prompts, the cross-built FFmpeg on the PATH, and a
# UTF-8 locale, through which wine maps command lines and file names.
if(NOT CORVALA_WINEPREFIX)
  if(DEFINED ENV{CORVALA_WINEPREFIX})
    set(CORVALA_WINEPREFIX "$ENV{CORVALA_WINEPREFIX}")
  elseif(DEFINED ENV{CORVALA_WINDOWS_CACHE})
    set(CORVALA_WINEPREFIX "$ENV{CORVALA_WINDOWS_CACHE}/wine")
  else()
    set(CORVALA_WINEPREFIX "$ENV{HOME}/.cache/corvala-windows/wine")
  endif()
endif()
set(CORVALA_WINEPREFIX "${CORVALA_WINEPREFIX}" CACHE PATH "wine prefix of the test runs")
# WINEPATH takes Windows paths (a Unix one would be read on the current drive); Z: is the root.
string(REPLACE "/" "\\" CORVALA_WINE_FFMPEG_FOLDER "Z:${CORVALA_WINDOWS_DEPS}/bin")
set(CMAKE_CROSSCOMPILING_EMULATOR
  env WINEDEBUG=-all "WINEPREFIX=${CORVALA_WINEPREFIX}" "WINEDLLOVERRIDES=mscoree,mshtml="
      "WINEPATH=${CORVALA_WINE_FFMPEG_FOLDER}" LC_ALL=C.UTF-8 wine)
