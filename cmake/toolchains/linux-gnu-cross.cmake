# What every cross build for a Linux CPU with Debian's cross compilers
# (g++-<cpu>-linux-gnu) shares.  The toolchain file of each CPU sets
# CMAKE_SYSTEM_PROCESSOR and includes this:
#   cmake -S . -B DIR --toolchain cmake/toolchains/<cpu>-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(cross_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)

set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)

# The target's own libraries and headers, never the build machine's: the
# cross compiler's, and those of Debian's multiarch packages for the target
# (/usr/lib/<cpu>-linux-gnu, such as libbenchmark-dev:arm64), which CMake
# finds under "/" by the target's library architecture.
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under qemu-user; CTest and test discovery go through it.
# The target's dynamic loader and C library must be of one version: the
# multiarch ones where they are installed (the loader finds the multiarch
# C library through the host's loader cache, whatever prefix it runs from),
# else the cross compiler's, from /usr/<cpu>-linux-gnu.
find_program(NUMERIC_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(NUMERIC_QEMU AND EXISTS /usr/lib/${cross_triple}/libc.so.6)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NUMERIC_QEMU})
elseif(NUMERIC_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NUMERIC_QEMU} -L /usr/${cross_triple})
endif()
