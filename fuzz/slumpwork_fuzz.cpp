// Differential fuzzer for slumpwork.so: every export against the scalar model
// (the erosion pass) or the documented direction table (the neighbour lookup),
// bit for bit.
//
// Input layout (missing bytes read as zero):
//   shape      width, height, and a flag byte choosing wide grids (past one
//              strip of the vector kernels), extra cells past the grid, or a
//              cell count too small for the grid
//   rate       a byte picking a rate of every kind, or 8 raw bytes
//   passes     1 to 3, sometimes 0 or negative
//   palette    up to 16 values of every kind; cells index into it, so grids
//              are full of ties and plateaus
//   cells      one byte per cell: palette index, or a small integer height
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <utility>
#include <vector>

#include "byte_reader.h"
#include "exports.h"
#include "model/slumpwork_model.h"
#include "slumpwork.h"

namespace {

const testing_support::slumpwork_exports& api() { return testing_support::slumpwork_under_test(); }

using testing_support::from_bits;

// Values that sit on the edges of the arithmetic: signed zeros, infinities,
// quiet and signalling NaNs with payloads, subnormals, the extremes, and the
// small integers that make ties.
const double special_values[] = {
    0.0, -0.0, 1.0, 2.0, 3.0, -1.0, 0.5, 9.0,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    from_bits(0x7ff8000000000000ull), from_bits(0xfff8000000000001ull),
    from_bits(0x7ff0000000000123ull),  // signalling
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
    from_bits(0x000fffffffffffffull), std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(), std::numeric_limits<double>::min(), 1e-300, 1e300,
    -2147483648.0, 2147483648.0, 0.1, 1.0 + std::numeric_limits<double>::epsilon(),
    1.0 - std::numeric_limits<double>::epsilon() / 2};
constexpr size_t special_count = sizeof special_values / sizeof special_values[0];

double pick_value(byte_reader& in) {
  const uint8_t kind = in.byte();
  if (kind < 160) return special_values[kind % special_count];
  if (kind < 224) return static_cast<double>(static_cast<int8_t>(in.byte())) / 4.0;
  return in.raw_double();
}

bool same_bits(const double* a, const double* b, size_t count) {
  return count == 0 || memcmp(a, b, count * sizeof(double)) == 0;
}

[[noreturn]] void mismatch(const char* what, int32_t width, int32_t height, int32_t cell_count,
                           double rate, int32_t passes, const double* got, const double* want,
                           size_t count) {
  fprintf(stderr, "%s: width %d height %d cell_count %d rate %a passes %d\n", what, width, height,
          cell_count, rate, passes);
  for (size_t i = 0; i < count; ++i) {
    uint64_t g, w;
    memcpy(&g, &got[i], 8);
    memcpy(&w, &want[i], 8);
    if (g != w) {
      fprintf(stderr, "  cell %zu: got %a (%016llx) want %a (%016llx)\n", i, got[i],
              static_cast<unsigned long long>(g), want[i], static_cast<unsigned long long>(w));
    }
  }
  abort();
}

void check_erosion(byte_reader& in) {
  const uint8_t shape = in.byte();
  int32_t width, height;
  if (shape & 1) {  // wide: one strip of the vector kernels or more
    width = 1 + static_cast<int32_t>(in.u16() % 700);
    height = 1 + in.byte() % 4;
  } else {
    width = 1 + in.byte() % 40;
    height = 1 + in.byte() % 40;
  }
  if (shape & 2) std::swap(width, height);
  const int32_t grid_cells = width * height;
  int32_t cell_count = grid_cells;
  if (shape & 4) cell_count += 1 + in.byte() % 5;                // guard values past the grid
  if ((shape & 0x18) == 0x18) cell_count -= 1 + in.byte() % grid_cells;  // too small: no change

  double rate;
  const uint8_t rate_kind = in.byte();
  if (rate_kind >= 240) {
    rate = in.raw_double();
  } else {
    const double rates[] = {0.5, 0.25, 1.0, 0.0, -0.0, 0.1, 2.0, -0.5, 0.125, 1.5,
                            std::numeric_limits<double>::quiet_NaN(), from_bits(0x7ff4000000000001ull),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::denorm_min(), 1e300, 0.3};
    rate = rates[rate_kind % (sizeof rates / sizeof rates[0])];
  }
  const uint8_t pass_kind = in.byte();
  const int32_t passes = pass_kind >= 250 ? -static_cast<int32_t>(pass_kind % 3) : 1 + pass_kind % 3;

  double palette[16];
  const int palette_size = 1 + in.byte() % 16;
  for (int i = 0; i < palette_size; ++i) palette[i] = pick_value(in);

  std::vector<double> start(static_cast<size_t>(cell_count));
  for (int32_t i = 0; i < cell_count; ++i) {
    const uint8_t b = in.byte();
    start[i] = b < 128 ? palette[b % palette_size] : static_cast<double>(b % 8);
  }

  // Exactly cell_count doubles on the heap, so that the sanitizer sees any
  // access past them.
  std::vector<double> got = start;
  api().erode(got.data(), cell_count, rate, passes, width, height);
  std::vector<double> want = start;
  if (cell_count >= grid_cells) model::slumpwork(want.data(), cell_count, rate, passes, width, height);
  if (!same_bits(got.data(), want.data(), want.size()))
    mismatch("slumpwork differs from the model", width, height, cell_count, rate, passes, got.data(),
             want.data(), want.size());

  double* copy = api().copy(start.data(), cell_count);
  if (!same_bits(copy, start.data(), start.size()))
    mismatch("make_copy changed bits", width, height, cell_count, rate, passes, copy, start.data(),
             start.size());
  free(copy);
}

// The documented direction table; the lookup must add exactly these, wrapping.
constexpr int32_t table_dx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int32_t table_dy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

int32_t edge_coordinate(byte_reader& in) {
  const uint8_t kind = in.byte();
  const int32_t edges[] = {0, 1, -1, 2147483647, -2147483647 - 1, 2147483646, -2147483647};
  if (kind < 128) return edges[kind % 7];
  return static_cast<int32_t>(static_cast<uint32_t>(in.u16()) | static_cast<uint32_t>(in.u16()) << 16);
}

void check_lookup(byte_reader& in) {
  const grid_point previous{edge_coordinate(in), edge_coordinate(in)};
  const int32_t y = edge_coordinate(in), x = edge_coordinate(in);
  const int32_t width = edge_coordinate(in);
  for (int32_t direction = 0; direction < 8; ++direction) {
    const grid_point p = api().surrounding(previous, y, x, direction, width);
    const int32_t want_x = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(table_dx[direction]));
    const int32_t want_y = static_cast<int32_t>(static_cast<uint32_t>(y) + static_cast<uint32_t>(table_dy[direction]));
    if (p.x != want_x || p.y != want_y) {
      fprintf(stderr, "get_surrounding_ind(y %d, x %d, direction %d) gave (%d, %d), want (%d, %d)\n",
              y, x, direction, p.x, p.y, want_x, want_y);
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  byte_reader in(data, size);
  const uint8_t what = in.byte();
  if (what % 8 == 7) {
    check_lookup(in);
  } else {
    check_erosion(in);
  }
  return 0;
}
