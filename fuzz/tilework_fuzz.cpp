// Fuzzer for tilework.so's erosion in tiles: the cut that it plans for
// arguments at every extreme of their types, which must be sane and reached
// without overflow (the sanitized build stops at any), and small grids eroded
// in tiles, which must give the bits of one call of the same build's
// erosion export.
//
// Input layout (missing bytes read as zero):
//   what       even: plan only; odd: erode a small grid
//   plan       rows, columns, iterations, threads, then passes per round,
//              tile rows and tile columns: each a byte picking an edge value
//              of its type, or raw bytes
//   erosion    rows and columns 1..48, passes 1..24, threads 1..8, a layout
//              of small or extreme fields, a rate byte, then one byte per
//              cell: a small integer height (ties everywhere) or NaN
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <vector>

#include "byte_reader.h"
#include "exports.h"
#include "tilework.h"

namespace {

const testing_support::tilework_exports& tiles() { return testing_support::tilework_under_test(); }

const testing_support::slumpwork_exports& erosion() { return testing_support::slumpwork_under_test(); }

constexpr int64_t most_cells = INT64_MAX / 8;

int64_t pick_int64(byte_reader& in) {
  const int64_t edges[] = {0, 1, 2, 3, 10, 46340, 46341, INT32_MAX, int64_t{INT32_MAX} + 1,
                           int64_t{1} << 30, (int64_t{1} << 30) - 1, int64_t{1} << 40,
                           most_cells, most_cells + 1, INT64_MAX, -1, INT64_MIN};
  const uint8_t kind = in.byte();
  if (kind < 192) return edges[kind % (sizeof edges / sizeof edges[0])];
  return static_cast<int64_t>(in.u64());
}

int32_t pick_int32(byte_reader& in) {
  const int32_t edges[] = {0, 1, 2, 3, 4, 8, 12000, 760000000, INT32_MAX, INT32_MAX - 1, -1, INT32_MIN};
  const uint8_t kind = in.byte();
  if (kind < 192) return edges[kind % (sizeof edges / sizeof edges[0])];
  const uint32_t low = in.u16();
  return static_cast<int32_t>(low | in.u16() << 16);
}

[[noreturn]] void wrong(const char* what, int64_t rows, int64_t columns, int32_t iterations,
                        int32_t threads, const tilework_layout& layout, int64_t got) {
  fprintf(stderr,
          "%s: rows %lld columns %lld iterations %d threads %d layout {%d, %d, %d}: got %lld\n",
          what, static_cast<long long>(rows), static_cast<long long>(columns), iterations, threads,
          layout.passes_per_round, layout.tile_rows, layout.tile_columns,
          static_cast<long long>(got));
  abort();
}

// The threads told for any arguments: 0 exactly for arguments outside their
// ranges or a cut too large for one call, which the erosion refuses too
// without touching the grid; 1 when there is nothing to do; a grid too thin
// under its halo to be cut either way is one tile without a halo, refused
// only when it holds more cells than one call can index.
void check_plan(byte_reader& in) {
  const int64_t rows = pick_int64(in), columns = pick_int64(in);
  const int32_t iterations = pick_int32(in), threads = pick_int32(in);
  const tilework_layout layout{pick_int32(in), pick_int32(in), pick_int32(in)};
  const int32_t told = tiles().erode_threads(rows, columns, iterations, threads, &layout);
  auto fail = [&](const char* what) { wrong(what, rows, columns, iterations, threads, layout, told); };

  const bool outside = rows < 0 || columns < 0 || threads < 1 || layout.passes_per_round < 0 ||
                       layout.tile_rows < 0 || layout.tile_columns < 0 ||
                       (columns > 0 && rows > most_cells / columns);
  if (outside) {
    if (told != 0) fail("arguments outside their ranges were not refused");
  } else if (iterations <= 0 || rows == 0 || columns == 0) {
    if (told != 1) fail("nothing to do, yet not one thread");
  } else {
    if (told < 0 || told > threads) fail("more threads than asked for");
    const int64_t passes = layout.passes_per_round == 0 ? 4 : layout.passes_per_round;
    const int64_t halo = 2 * (passes < iterations ? passes : iterations);
    if (rows < 2 * halo && columns < 2 * halo) {
      const bool fits = rows * columns <= INT32_MAX;
      if (told != (fits ? 1 : 0)) fail("a grid that cannot be cut is not one call exactly when it fits");
    }
  }
  if (told == 0) {
    double cell = 5.0;
    const int status = tiles().erode(erosion().erode, &cell, rows, columns, 0.25, iterations, threads,
                                     &layout);
    if (status != EINVAL) fail("a refused cut is not refused by the erosion");
    if (cell != 5.0) fail("a refused erosion wrote the grid");
  }
}

int32_t pick_layout_field(byte_reader& in, int32_t small) {
  const uint8_t kind = in.byte();
  if (kind < 64) return 0;
  if (kind < 224) return 1 + kind % small;
  const int32_t extremes[] = {12000, 760000000, INT32_MAX};
  return extremes[kind % 3];
}

// A small grid eroded in tiles, against one call.
void check_erosion(byte_reader& in) {
  const int64_t rows = 1 + in.byte() % 48, columns = 1 + in.byte() % 48;
  const int32_t iterations = 1 + in.byte() % 24, threads = 1 + in.byte() % 8;
  const tilework_layout layout{pick_layout_field(in, 8), pick_layout_field(in, 16),
                               pick_layout_field(in, 16)};
  const double rates[] = {0.25, 0.5, 1.0, 0.0, -0.5, 2.0, std::numeric_limits<double>::quiet_NaN()};
  const double rate = rates[in.byte() % (sizeof rates / sizeof rates[0])];
  // Exactly the grid's cells on the heap, so that the sanitizer sees any
  // access past them.
  std::vector<double> start(static_cast<size_t>(rows * columns));
  for (double& cell : start) {
    const uint8_t b = in.byte();
    cell = b == 255 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(b % 6);
  }
  std::vector<double> want = start;
  erosion().erode(want.data(), static_cast<int32_t>(want.size()), rate, iterations,
                  static_cast<int32_t>(columns), static_cast<int32_t>(rows));
  std::vector<double> got = start;
  const int status =
      tiles().erode(erosion().erode, got.data(), rows, columns, rate, iterations, threads, &layout);
  if (status != 0) wrong("a small grid was not eroded", rows, columns, iterations, threads, layout, status);
  if (memcmp(got.data(), want.data(), got.size() * sizeof(double)) != 0)
    wrong("tiles differ from one call", rows, columns, iterations, threads, layout, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  byte_reader in(data, size);
  if (in.byte() % 2 == 0) {
    check_plan(in);
  } else {
    check_erosion(in);
  }
  return 0;
}
