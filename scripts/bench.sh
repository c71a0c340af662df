#!/usr/bin/env bash
# Builds the benchmark program (build/bench: Release, gcc) and runs it: every
# export of the shipped libraries and of the copies capped at each vector unit
# this CPU has, loaded with dlopen, against the scalar model compiled -O2 and
# against the machine's limits (streaming the same bytes, the divider), all in
# one run of one to two minutes.
#
# The running results go to standard error; the Markdown table, the one in
# docs/performance.md, goes to standard output and to build/bench/bench-table.md.  Every
# library result is compared with the model's; a difference is named in the
# table and makes the script fail.  Further
# arguments go to the benchmark program, e.g.
#   scripts/bench.sh --benchmark_filter='perspective_typical/100000'
#   scripts/bench.sh --benchmark_repetitions=3   (the table then shows medians)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DNUMERIC_BUILD_TESTS=OFF -DNUMERIC_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/bench --target numeric_bench -j "${BENCH_BUILD_JOBS:-4}" >/dev/null

build/bench/bench/numeric_bench "$@" | tee build/bench/bench-table.md
