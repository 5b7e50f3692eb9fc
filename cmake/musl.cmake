# Building against musl libc, the router's C library, with a prebuilt musl
# cross toolchain (GCC, libstdc++ and the libraries ketctl links, in its
# sysroot); scripts/musl.sh unpacks one and passes these:
#
#   -DKETCTL_MUSL_TOOLCHAIN=<dir with bin/ and TRIPLE/>
#   -DKETCTL_MUSL_TRIPLE=x86_64-linux-musl | aarch64-linux-musl
#   -DKETCTL_MUSL_LIBDIRS=<run path, first match wins> (optional)
#
# x86_64 programs run natively through Debian's musl loader
# (/lib/ld-musl-x86_64.so.1) with a run path into the sysroot; AArch64
# programs run under qemu-user with the sysroot as their root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  KETCTL_MUSL_TOOLCHAIN KETCTL_MUSL_TRIPLE KETCTL_MUSL_LIBDIRS)
if(NOT KETCTL_MUSL_TOOLCHAIN OR NOT KETCTL_MUSL_TRIPLE)
  message(FATAL_ERROR "cmake/musl.cmake needs KETCTL_MUSL_TOOLCHAIN and KETCTL_MUSL_TRIPLE")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${KETCTL_MUSL_TRIPLE}")
set(_bin ${KETCTL_MUSL_TOOLCHAIN}/bin/${KETCTL_MUSL_TRIPLE})
set(CMAKE_C_COMPILER ${_bin}-gcc)
set(CMAKE_CXX_COMPILER ${_bin}-g++)
set(CMAKE_AR ${_bin}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_bin}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${_bin}-strip CACHE FILEPATH "")

set(_root ${KETCTL_MUSL_TOOLCHAIN}/${KETCTL_MUSL_TRIPLE})
set(CMAKE_SYSROOT ${_root}/sysroot)
set(CMAKE_FIND_ROOT_PATH ${_root}/sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${_root}/sysroot/usr/lib/pkgconfig:${_root}/sysroot/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${_root}/sysroot)
set(ENV{PKG_CONFIG_PATH} "")

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  # Native: the build's programs (and the tests that exec ketctl) find the
  # sysroot's libraries and libstdc++ through their run path. An alternative
  # library directory given first (libcurl on mbedTLS) wins over the rest.
  set(CMAKE_BUILD_RPATH ${KETCTL_MUSL_LIBDIRS} ${_root}/sysroot/usr/lib ${_root}/lib)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L ${_root}/sysroot)
endif()
