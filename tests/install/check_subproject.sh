#!/usr/bin/env bash
# The source tree as another project meets it, with GoogleTest and Google
# Benchmark hidden from find_package:
#   1. a parent project that uses add_subdirectory (and CTest itself) builds
#      exactly the three libraries, registers none of our tests, and links a C
#      host against numeric::viewgate and numeric::slumpwork;
#   2. a top-level configure with -DBUILD_TESTING=OFF succeeds and registers
#      no tests.
#   check_subproject.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER GENERATOR
set -euo pipefail
source_dir=$1 work=$2 cc=$3 cxx=$4 generator=$5

rm -rf "$work"
mkdir -p "$work/parent"
trap 'rm -rf "$work"' EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  trap - EXIT
  exit 1
}
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
no_tests() { ctest --test-dir "$1" -N | grep -qx 'Total Tests: 0'; }

cat >"$work/parent/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES C CXX)
include(CTest)
add_subdirectory("$source_dir" numeric)
add_executable(installed_host "$source_dir/examples/installed_host/installed_host.c")
target_link_libraries(installed_host PRIVATE numeric::viewgate numeric::slumpwork)
EOF

step "add_subdirectory from a parent project"
cmake -S "$work/parent" -B "$work/parent/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${hidden[@]}" >"$work/parent.log" 2>&1 ||
  { cat "$work/parent.log"; fail "configure the parent"; }
cmake --build "$work/parent/build" >>"$work/parent.log" 2>&1 ||
  { cat "$work/parent.log"; fail "build the parent"; }
libraries=$(cd "$work/parent/build" && find . -name '*.so*' | sort | tr '\n' ' ')
[ "$libraries" = "./numeric/lib/slumpwork.so ./numeric/lib/tilework.so ./numeric/lib/viewgate.so " ] ||
  fail "the parent's build holds: $libraries"
no_tests "$work/parent/build" || fail "the parent's build registers tests of ours"
"$work/parent/build/installed_host" >"$work/host.out" || fail "the host exited with $?"
diff -u "$source_dir/examples/installed_host/expected_output.txt" "$work/host.out" ||
  fail "the host printed something else"

step "top-level configure with -DBUILD_TESTING=OFF"
cmake -S "$source_dir" -B "$work/libraries" -G "$generator" -DBUILD_TESTING=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${hidden[@]}" >"$work/libraries.log" 2>&1 ||
  { cat "$work/libraries.log"; fail "configure the libraries alone"; }
no_tests "$work/libraries" || fail "BUILD_TESTING=OFF still registers tests"

echo "ok: a parent gets the two libraries alone, and neither needs the test toolchain"
