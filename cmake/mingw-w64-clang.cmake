# Cross-build for Windows with clang-19 targeting x86_64-w64-mingw32: lld links, mingw-w64's
# headers, CRT and libstdc++ (from Debian's mingw GCC) fill the runtime. Coroutine code is only
# ever compiled by clang, never by GCC 12.
#
# Qt and QCoro come from the cache scripts/bootstrap-windows fills. The toolchain folder is
# ZAVRIN_WINDOWS_TOOLCHAIN (CMake variable or environment), by default the newest one the script
# built: ${XDG_CACHE_HOME:-$HOME/.cache}/zavrin-windows-toolchain/current.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZAVRIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${ZAVRIN_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZAVRIN_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${ZAVRIN_MINGW_TRIPLE}-windres)

# Thread-local storage the way mingw GCC built libstdc++ and Qt: emulated, over winpthreads
# (clang's own default for mingw is native TLS, which does not meet GCC's __emutls variables).
# -pthread puts winpthreads inside the driver's group of runtime libraries, after libstdc++ and
# libgcc that need it. Fully static executables: no runtime DLLs to place beside them, under
# Wine or on a user's disk.
set(CMAKE_C_FLAGS_INIT "-femulated-tls -pthread")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls -pthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -static -pthread")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread")

if(NOT ZAVRIN_WINDOWS_TOOLCHAIN)
  if(DEFINED ENV{ZAVRIN_WINDOWS_TOOLCHAIN})
    set(ZAVRIN_WINDOWS_TOOLCHAIN "$ENV{ZAVRIN_WINDOWS_TOOLCHAIN}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(ZAVRIN_WINDOWS_TOOLCHAIN "$ENV{XDG_CACHE_HOME}/zavrin-windows-toolchain/current")
  else()
    set(ZAVRIN_WINDOWS_TOOLCHAIN "$ENV{HOME}/.cache/zavrin-windows-toolchain/current")
  endif()
endif()
# Try-compile projects see the toolchain file again; pass the choice on to them.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZAVRIN_WINDOWS_TOOLCHAIN ZAVRIN_WINDOWS_TOOLCHAIN_QT)

# While the toolchain itself is being built, QCoro finds Qt by its own prefix.
if(ZAVRIN_WINDOWS_TOOLCHAIN_QT)
  set(_zavrin_prefixes ${ZAVRIN_WINDOWS_TOOLCHAIN_QT})
else()
  get_filename_component(_zavrin_toolchain "${ZAVRIN_WINDOWS_TOOLCHAIN}" REALPATH)
  if(NOT EXISTS "${_zavrin_toolchain}/.complete")
    message(FATAL_ERROR "No Windows toolchain at ${ZAVRIN_WINDOWS_TOOLCHAIN}: "
                        "run scripts/bootstrap-windows first (it prints the folder it made)")
  endif()
  set(_zavrin_prefixes ${_zavrin_toolchain}/qt ${_zavrin_toolchain}/qcoro ${_zavrin_toolchain}/json)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${ZAVRIN_MINGW_TRIPLE} ${_zavrin_prefixes})
set(CMAKE_PREFIX_PATH ${_zavrin_prefixes})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The static Qt was cross-built against Debian's own Qt of the same version for moc, rcc, uic.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
# mingw-w64 ships zlib both as an import library and as a static one; take the static one.
set(ZLIB_USE_STATIC_LIBS ON)

find_program(ZAVRIN_WINE NAMES wine64 wine PATHS /usr/lib/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZAVRIN_WINE})
