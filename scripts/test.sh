#!/usr/bin/env bash
# Builds and runs every test.  Each build runs the suite against every vector
# unit (the shipped libraries and copies capped at SSE2, AVX2 and AVX-512).
#   sanitize  clang, AddressSanitizer + UndefinedBehaviorSanitizer over the
#             libraries and tests alike, plus the differential fuzzers
#   threads   gcc, ThreadSanitizer, the reentrancy tests
#   release   gcc, the libraries as shipped, with the build-hygiene checks
#   cross-aarch64, cross-riscv64, cross-s390x
#             Debian's cross compilers, Release: the GoogleTest suite and the
#             hygiene checks for AArch64 (NEON), RISC-V and big-endian s390x
#             (the portable unit), run under qemu-user against every unit
#             build
#   windows   Debian's mingw-w64, Release: the DLLs, the GoogleTest suite
#             under wine64 against every unit build, and the DLLs' hygiene
# Build folders: build/<name>.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
build() {
  local name=$1
  shift
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
}
run() {
  local name=$1
  shift
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure --no-label-summary "$@"
}

echo "== sanitized build: address, undefined, fuzzers (clang) =="
build sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DNUMERIC_SANITIZE=address,undefined -DNUMERIC_FUZZ=ON
run sanitize

echo "== thread-sanitized build: reentrancy =="
build threads -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUMERIC_SANITIZE=thread
if [ -n "$(ctest --test-dir build/threads -N -L threads | grep 'Test *#' || true)" ]; then
  run threads -L threads
fi

echo "== release build =="
build release
run release

# The Python tests need the build machine's interpreter and stay on the
# native builds; the cross builds run the native suite under the emulator.
for cpu in aarch64 riscv64 s390x; do
  echo "== cross build: $cpu, under qemu-$cpu =="
  build "cross-$cpu" --toolchain "cmake/toolchains/$cpu-linux-gnu.cmake"
  run "cross-$cpu" --timeout 600
done

echo "== Windows build: mingw-w64, under wine64 =="
build windows --toolchain cmake/toolchains/x86_64-w64-mingw32.cmake -DNUMERIC_BUILD_EXAMPLES=OFF
run windows --timeout 900
