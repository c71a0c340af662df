# What every cross build for a Linux CPU with Debian's cross compilers
# (g++-<cpu>-linux-gnu) shares.  The toolchain file of each CPU sets
# CMAKE_SYSTEM_PROCESSOR and includes this:
#   cmake -S . -B DIR --toolchain cmake/toolchains/<cpu>-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(cross_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)

set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)

# The target's own libraries and headers, never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under qemu-user, with the target's C library from
# /usr/<cpu>-linux-gnu; CTest and test discovery go through it.
find_program(NUMERIC_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(NUMERIC_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NUMERIC_QEMU} -L /usr/${cross_triple})
endif()
