# Cross-compiling for AArch64 Linux (the router's architecture) with Debian's
# cross compiler and the arm64 multiarch libraries (libfoo-dev:arm64), which
# install beside the amd64 ones under /usr/lib/aarch64-linux-gnu.
#
#   cmake -S . -B build-cross-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Test programs run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so
# `ctest` works on an x86-64 machine; scripts/cross-aarch64.sh does it all.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KETCTL_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KETCTL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KETCTL_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${KETCTL_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KETCTL_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${KETCTL_CROSS_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE ${KETCTL_CROSS_TRIPLE})

# The cross toolchain's own root, then the multiarch tree of the machine:
# "/" re-rooted is the plain system, where the search looks only in
# lib/aarch64-linux-gnu (CMAKE_LIBRARY_ARCHITECTURE), never at amd64 files.
set(CMAKE_FIND_ROOT_PATH /usr/${KETCTL_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the arm64 .pc files only (plus arch-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KETCTL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# qemu's library prefix is "/", not the cross toolchain's /usr/aarch64-linux-gnu:
# the programs need the multiarch libraries (libcurl:arm64 and the rest),
# which come with the multiarch libc6:arm64, and the loader must be that
# libc's own. With the cross toolchain's prefix qemu takes its loader from
# there and libc.so.6 from the multiarch tree; a loader and libc of
# different builds hang in the first pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
