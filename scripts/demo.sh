#!/usr/bin/env bash
# Builds the libraries and runs the demo host against them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target viewgate slumpwork host_example
build/release/examples/host_example build/release/lib "$@"
