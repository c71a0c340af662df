# Cross build for riscv64 Linux (Debian's g++-riscv64-linux-gnu, tests under
# qemu-riscv64):
#   cmake -S . -B DIR --toolchain cmake/toolchains/riscv64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
