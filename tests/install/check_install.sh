#!/usr/bin/env bash
# Installs a build into a scratch prefix and consumes it as an outside project
# would, once through the CMake package and once through pkg-config; both
# programs must print exactly the expected output.
#   check_install.sh BUILD_DIR CONFIG WORK_DIR HOST_SOURCE_DIR C_COMPILER GENERATOR
set -euo pipefail
build_dir=$1 config=$2 work=$3 host_source=$4 cc=$5 generator=$6

prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  exit 1
}

step "install into $prefix"
cmake --install "$build_dir" --config "$config" --prefix "$prefix" >"$work/install.log"

step "installed files"
for file in include/viewgate.h include/slumpwork.h include/tilework.h \
  lib/viewgate.so lib/slumpwork.so lib/tilework.so lib/pkgconfig/tilework.pc \
  lib/cmake/numeric_libraries/numeric_librariesConfig.cmake \
  lib/cmake/numeric_libraries/numeric_librariesConfigVersion.cmake \
  lib/pkgconfig/viewgate.pc lib/pkgconfig/slumpwork.pc; do
  [ -f "$prefix/$file" ] || fail "missing $file"
done
# Only the shipped libraries: the per-vector-unit test copies share the file
# names and must never land anywhere in the prefix.
libraries=$(cd "$prefix" && find . -name '*.so*' | sort | tr '\n' ' ')
[ "$libraries" = "./lib/slumpwork.so ./lib/tilework.so ./lib/viewgate.so " ] ||
  fail "unexpected libraries: $libraries"
for name in viewgate slumpwork tilework; do
  soname=$(readelf -d "$prefix/lib/$name.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$name.so" ] || fail "$name.so has soname '$soname'"
done

expected=$host_source/expected_output.txt
check_output() {
  local program=$1
  "$program" >"$program.out" || fail "$program exited with $?"
  diff -u "$expected" "$program.out" || fail "$program printed something else"
  # The run path must lead to the installed files, not the build tree.
  for name in viewgate slumpwork; do
    local resolved
    resolved=$(ldd "$program" | awk -v so="$name.so" '$1 == so {print $3}')
    [ "$(realpath "$resolved")" = "$(realpath "$prefix/lib/$name.so")" ] ||
      fail "$program loads $name.so from '$resolved'"
  done
}

step "find_package(numeric_libraries CONFIG REQUIRED)"
cmake -S "$host_source" -B "$work/cmake_host" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake_host.log" ||
  { cat "$work/cmake_host.log"; fail "configure against the package"; }
cmake --build "$work/cmake_host" >>"$work/cmake_host.log" ||
  { cat "$work/cmake_host.log"; fail "build against the package"; }
check_output "$work/cmake_host/installed_host"

step "pkg-config viewgate slumpwork"
command -v pkg-config >/dev/null || fail "pkg-config is not installed"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs viewgate slumpwork)
libdir=$(realpath "$(pkg-config --variable=libdir viewgate)")
echo "pkg-config --cflags --libs viewgate slumpwork: $flags"
# pkg-config gives no run path; the program records the lib folder itself.
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$host_source/installed_host.c" -o "$work/pkgconfig_host" \
  $flags -Wl,-rpath,"$libdir"
check_output "$work/pkgconfig_host"

echo "ok: both consumers print the expected output"
