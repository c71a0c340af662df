#!/usr/bin/env bash
# Benchmarks of the host side (the Python package): builds the shipped
# libraries (build/release) and runs every python/benchmarks/bench_*.py in
# turn, each printing a Markdown table of ratios measured in the same run.
#   scripts/bench-host.sh [name ...]    e.g. scripts/bench-host.sh parallel
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/install-deps.sh"
build=$repo/build/release
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target viewgate slumpwork tilework >/dev/null
if [ $# -gt 0 ]; then
  scripts=()
  for name in "$@"; do scripts+=("$repo/python/benchmarks/bench_$name.py"); done
else
  scripts=("$repo"/python/benchmarks/bench_*.py)
fi
for script in "${scripts[@]}"; do
  NUMERIC_LIB_DIR="$build/lib" PYTHONPATH="$repo/python" /usr/bin/python3 "$script"
done
