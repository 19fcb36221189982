# Cross-builds the Windows programs with MinGW-w64 (the POSIX-threads flavour, for std::thread).
# The dependencies come from scripts/win-deps.sh, which installs them into DDSTOOL_WIN_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_ASM_NASM_COMPILER nasm)

if(NOT DDSTOOL_WIN_PREFIX)
  if(DEFINED ENV{DDSTOOL_WIN_PREFIX})
    set(DDSTOOL_WIN_PREFIX "$ENV{DDSTOOL_WIN_PREFIX}")
  else()
    set(DDSTOOL_WIN_PREFIX "$ENV{HOME}/.cache/ddstool/win-deps")
  endif()
endif()
set(DDSTOOL_WIN_PREFIX "${DDSTOOL_WIN_PREFIX}" CACHE PATH "Prefix of the cross-built Windows dependencies")

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${DDSTOOL_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${DDSTOOL_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${DDSTOOL_WIN_PREFIX}/lib/pkgconfig:${DDSTOOL_WIN_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The programs take UTF-8 arguments from wmain; tests and programs run through Wine.
find_program(DDSTOOL_WINE wine)
if(DDSTOOL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DDSTOOL_WINE})
endif()
