# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix-threads
# GCC, so std::thread and std::mutex work) into statically linked programs
# that need only Windows' own DLLs. The third-party libraries come from the
# prefix scripts/windows-deps builds:
#   cmake --preset windows -DVEMRA_WINDOWS_PREFIX="$(scripts/windows-deps | tail -n 1)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEMRA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEMRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEMRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VEMRA_MINGW_TRIPLET}-windres)
# CMake derives the binutils' prefix only from compiler names without the
# -posix suffix; the host's ar and ranlib cannot index PE objects.
set(CMAKE_AR ${VEMRA_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VEMRA_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# The toolchain file is read again for every try_compile project, which sees
# only the variables listed here.
if(NOT VEMRA_WINDOWS_PREFIX AND DEFINED ENV{VEMRA_WINDOWS_PREFIX})
  set(VEMRA_WINDOWS_PREFIX "$ENV{VEMRA_WINDOWS_PREFIX}")
endif()
if(NOT VEMRA_WINDOWS_PREFIX)
  message(FATAL_ERROR "Set VEMRA_WINDOWS_PREFIX to the prefix that scripts/windows-deps prints")
endif()
set(VEMRA_WINDOWS_PREFIX "${VEMRA_WINDOWS_PREFIX}" CACHE PATH "Windows third-party libraries built by scripts/windows-deps")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEMRA_WINDOWS_PREFIX)

# Headers, libraries and CMake packages only from the prefix and mingw's own
# tree, never the host's; programs (code generators, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH "${VEMRA_WINDOWS_PREFIX}" /usr/${VEMRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg_check_modules reads the prefix's .pc files instead of the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${VEMRA_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${VEMRA_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# mingw ships zlib both as a DLL import library and as a static archive; the
# find modules would take the import library first.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# One self-contained executable: no libgcc, libstdc++ or winpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
