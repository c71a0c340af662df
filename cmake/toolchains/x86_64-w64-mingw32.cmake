# Cross build for 64-bit Windows (Debian's g++-mingw-w64-x86-64, the -posix
# compilers; tests under wine64):
#   cmake -S . -B DIR --toolchain cmake/toolchains/x86_64-w64-mingw32.cmake
# gives DIR/lib/viewgate.dll, slumpwork.dll and tilework.dll.  The DLLs link
# libgcc statically and start their threads with the Win32 API, so that they
# import KERNEL32.dll and the system's C runtime, msvcrt.dll, alone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(cross_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${cross_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${cross_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs are linked statically (libstdc++, libgcc, winpthreads), so
# that wine finds every DLL they need in Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Test programs run under wine64, in a prefix of the build's own (see
# tests/CMakeLists.txt).
find_program(NUMERIC_WINE NAMES wine64 wine)
if(NUMERIC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NUMERIC_WINE})
endif()
