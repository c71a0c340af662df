# Cross build for s390x Linux, a big-endian CPU (Debian's
# g++-s390x-linux-gnu, tests under qemu-s390x):
#   cmake -S . -B DIR --toolchain cmake/toolchains/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
