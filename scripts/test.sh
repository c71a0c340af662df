#!/usr/bin/env bash
# Builds and runs every test: a sanitized build (AddressSanitizer and
# UndefinedBehaviorSanitizer over the libraries and the tests alike), then the
# Release build whose libraries are the ones shipped.  Each build runs the
# whole suite against every vector unit.  Build folders: build/<name>.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
build() {
  local name=$1
  shift
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
}
run() {
  local name=$1
  shift
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure "$@"
}

echo "== sanitized build (address, undefined) =="
build sanitize -DNUMERIC_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
run sanitize

echo "== release build =="
build release
run release
