#!/usr/bin/env bash
# The main job: installs what is missing, builds the libraries (Release) and
# runs the demo, which erodes a terrain with slumpwork, finds the points that
# a perspective and an orthographic camera see with viewgate, and those that
# the terrain hides from the perspective camera's eye with tilework, writes
# pictures (default: out/ in the repository) and prints a summary.
#   scripts/demo.sh [demo options]      scripts/demo.sh --help lists them
# Relative paths in the options are taken from the current folder.
# NUMERIC_BUILD_DIR picks another build folder (default build/release).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/install-deps.sh" demo
build=$repo/${NUMERIC_BUILD_DIR:-build/release}
# A new build folder is configured for the libraries alone, which needs no
# test toolchain; one that exists (scripts/test.sh makes build/release) keeps
# its configuration.
configure=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
fi
# The build's own output is shown only when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$repo" -B "$build" "${configure[@]}" &&
       cmake --build "$build" -j "$(nproc)" --target viewgate slumpwork tilework; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: building the libraries failed" >&2
  exit 1
fi
# Debian's interpreter carries python3-numpy; another python3 on PATH may not.
PYTHONPATH="$repo/python${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 -m terrainkit demo --library-dir "$build/lib" "$@"
