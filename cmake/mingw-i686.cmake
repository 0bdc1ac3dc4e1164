# mingw-i686.cmake - cross toolchain for the 32-bit Windows build (Quendal.dll).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# Uses Debian's i686-w64-mingw32 compilers in their -posix flavour (std::thread
# and friends for the tests).  CTest runs the cross-built test programs under
# wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUENDAL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${QUENDAL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENDAL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${QUENDAL_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${QUENDAL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       ${QUENDAL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP      ${QUENDAL_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Headers and libraries come from the cross toolchain only; programs that run
# during the build (python3, objdump) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUENDAL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs are linked statically, so that they need no DLL of the
# toolchain (libstdc++, libgcc, winpthread) beside them under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)  # the retain test's reference CRC, from libz-mingw-w64-dev

find_program(QUENDAL_WINE wine)
if(QUENDAL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENDAL_WINE})
endif()
