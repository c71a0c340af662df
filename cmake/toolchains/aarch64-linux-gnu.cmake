# Cross build for aarch64 Linux (Debian's g++-aarch64-linux-gnu, tests under
# qemu-aarch64):
#   cmake -S . -B DIR --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
