// tilework.so against the exports it drives: erosion in tiles and masks on
// threads give the bits of one call of the same build's export, for grids
// and point layouts chosen to meet every cut, edge and conversion.  Loaded
// with dlopen, as a host does; the erosion and mask exports come from the
// build under test (NUMERIC_LIB_DIR), so every vector unit's bits are
// checked.  Built with ThreadSanitizer, the same runs show that the threads
// of a call share no memory they write.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <vector>

#include "exports.h"
#include "tilework.h"

namespace {

using testing_support::bits_of;

const testing_support::tilework_exports& tiles() { return testing_support::tilework_under_test(); }

using testing_support::mix;
using testing_support::unit_value;

enum class terrain { random, stripes, ties, holes };

// Terrains that make the moves cross every cut: random heights, stripes of
// two heights (every cell has equal steepest neighbours), large plateaus
// (ties everywhere) and random heights with NaN cells, which no height
// crosses.
std::vector<double> make_terrain(terrain kind, int64_t rows, int64_t columns) {
  std::vector<double> grid(static_cast<size_t>(rows * columns));
  for (int64_t y = 0; y < rows; ++y) {
    for (int64_t x = 0; x < columns; ++x) {
      const size_t i = static_cast<size_t>(y * columns + x);
      switch (kind) {
        case terrain::random: grid[i] = 100.0 * unit_value(1, i); break;
        case terrain::stripes: grid[i] = (x / 3 + y / 2) % 2 == 0 ? 10.0 : 4.0; break;
        case terrain::ties: grid[i] = static_cast<double>((x / 9 + 2 * (y / 7)) % 3); break;
        case terrain::holes:
          grid[i] = unit_value(2, i) < 0.03 ? std::nan("") : 50.0 * unit_value(3, i);
          break;
      }
    }
  }
  return grid;
}

void expect_same_bits(const std::vector<double>& expected, const std::vector<double>& actual,
                      const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    if (bits_of(expected[i]) != bits_of(actual[i])) {
      FAIL() << what << ": cell " << i << " differs: " << expected[i] << " vs " << actual[i];
    }
  }
}

struct erosion_case {
  const char* name;
  terrain kind;
  int64_t rows, columns;
  int32_t iterations, threads;
  tilework_layout layout;  // zeros: the default cut
};

TEST(TileworkErode, SameBitsAsOneCall) {
  const auto& erosion = testing_support::slumpwork_under_test();
  const erosion_case cases[] = {
      // Tiles far smaller than the grid: every kind of cut, corner and edge,
      // a last round with fewer passes, tiles as thin as their halo.
      {"random, small tiles", terrain::random, 97, 131, 13, 4, {3, 9, 11}},
      {"stripes, small tiles", terrain::stripes, 64, 80, 9, 3, {2, 5, 6}},
      {"ties, small tiles", terrain::ties, 70, 90, 11, 5, {4, 8, 8}},
      {"NaN cells, small tiles", terrain::holes, 81, 77, 10, 2, {5, 12, 10}},
      {"one pass per round", terrain::random, 40, 50, 7, 3, {1, 2, 2}},
      {"one thread, many tiles", terrain::random, 60, 70, 12, 1, {3, 10, 10}},
      // The default cut, on grids larger than one tile.
      {"default cut, threads", terrain::random, 700, 650, 20, 4, {0, 0, 0}},
      {"default cut, one thread", terrain::holes, 600, 300, 17, 1, {0, 0, 0}},
      // Grids that the halo does not fit in: one row, one column, tiny.
      {"one row", terrain::random, 1, 1000, 9, 4, {2, 4, 16}},
      {"one column", terrain::random, 1000, 1, 9, 4, {2, 16, 4}},
      {"tiny", terrain::random, 3, 3, 5, 8, {0, 0, 0}},
      {"more passes per round than passes", terrain::ties, 90, 90, 3, 3, {50, 20, 20}},
      // A halo only where the grid is cut: none around a grid of one tile,
      // however many passes a round has, and one side's around two tiles
      // (their buffers are sized to that, so ASan sees a halo too many).
      {"10x10 at 12000 passes per round", terrain::random, 10, 10, 12000, 4, {12000, 0, 0}},
      {"two tile rows", terrain::random, 40, 30, 5, 1, {5, 20, 0}},
      {"two tile columns", terrain::stripes, 30, 40, 5, 1, {5, 0, 20}},
  };
  for (const erosion_case& c : cases) {
    const std::vector<double> start = make_terrain(c.kind, c.rows, c.columns);
    std::vector<double> expected = start;
    erosion.erode(expected.data(), static_cast<int32_t>(expected.size()), 0.25, c.iterations,
                  static_cast<int32_t>(c.columns), static_cast<int32_t>(c.rows));
    std::vector<double> actual = start;
    const bool default_cut = c.layout.passes_per_round == 0 && c.layout.tile_rows == 0;
    ASSERT_EQ(0, tiles().erode(erosion.erode, actual.data(), c.rows, c.columns, 0.25, c.iterations,
                               c.threads, default_cut ? nullptr : &c.layout))
        << c.name;
    expect_same_bits(expected, actual, c.name);
  }
}

TEST(TileworkErode, RefusesBadArgumentsAndLeavesTheGrid) {
  const auto& erosion = testing_support::slumpwork_under_test();
  std::vector<double> grid = make_terrain(terrain::random, 20, 20);
  const std::vector<double> start = grid;
  const tilework_layout negative{-1, 0, 0};
  const tilework_layout huge_tiles{1, 4, 1 << 30};
  struct {
    const char* what;
    tilework_erode_fn erode;
    int64_t rows, columns;
    int32_t threads;
    const tilework_layout* layout;
  } cases[] = {
      {"no export", nullptr, 20, 20, 2, nullptr},
      {"negative rows", erosion.erode, -1, 20, 2, nullptr},
      {"negative columns", erosion.erode, 20, -5, 2, nullptr},
      {"no thread", erosion.erode, 20, 20, 0, nullptr},
      {"negative layout", erosion.erode, 20, 20, 2, &negative},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EINVAL, tiles().erode(c.erode, grid.data(), c.rows, c.columns, 0.25, 4, c.threads,
                                    c.layout))
        << c.what;
  }
  // A tile beyond what one call can index is refused before the grid is
  // read (the grid named here is far larger than the memory behind it).
  EXPECT_EQ(EINVAL, tiles().erode(erosion.erode, grid.data(), 4, int64_t{1} << 30, 0.25, 4, 1,
                                  &huge_tiles));
  // Nothing to do is not an error.
  EXPECT_EQ(0, tiles().erode(erosion.erode, grid.data(), 20, 20, 0.25, 0, 2, nullptr));
  EXPECT_EQ(0, tiles().erode(erosion.erode, nullptr, 0, 20, 0.25, 5, 2, nullptr));
  expect_same_bits(start, grid, "refused calls");
}

// What a host is told of the threads is what the call does: a grid in one
// tile, or too small to share, is one thread; a large one gets what it asks
// for; refused arguments give 0.
TEST(TileworkErode, TellsTheThreadsItErodesOn) {
  const tilework_layout small_tiles{2, 8, 8};
  const tilework_layout negative{-1, 0, 0};
  struct {
    const char* what;
    int64_t rows, columns;
    int32_t iterations, threads;
    const tilework_layout* layout;
    int32_t expected;
  } cases[] = {
      {"tiny grid", 3, 3, 5, 8, nullptr, 1},
      {"one tile", 64, 64, 5, 8, nullptr, 1},
      {"no passes", 4096, 4096, 0, 8, nullptr, 1},
      {"one thread asked for", 4096, 4096, 10, 1, nullptr, 1},
      {"large grid", 4096, 4096, 10, 4, nullptr, 4},
      {"below a thread's share of cells", 256, 256, 10, 8, &small_tiles, 1},
      {"two threads' share of cells", 512, 512, 10, 8, &small_tiles, 2},
      {"no thread", 100, 100, 5, 0, nullptr, 0},
      {"negative layout", 100, 100, 5, 2, &negative, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, tiles().erode_threads(c.rows, c.columns, c.iterations, c.threads, c.layout))
        << c.what;
  }
}

// The cut for every extreme of the arguments, under UBSan in the sanitized
// build: a grid that is not cut has no halo and is refused only when it
// holds more than INT32_MAX cells; a cut is refused only when its largest
// tile with its halo does; arguments outside their ranges give 0; nothing
// overflows on the way (sizes that pass INT64_MAX once passes per round
// reach about 7.6e8).  A refused cut is refused by the erosion too, before
// the grid is touched.
TEST(TileworkErode, PlansEveryExtremeWithoutOverflow) {
  constexpr int32_t most = INT32_MAX;
  constexpr int64_t most_cells = INT64_MAX / 8;
  const tilework_layout most_passes{most, 0, 0};
  const tilework_layout passes_12000{12000, 0, 0};
  const tilework_layout passes_8e8{800000000, 0, 0};
  const tilework_layout every_extreme{most, most, most};
  const tilework_layout whole_grid_tiles{10, 4096, 4096};
  const tilework_layout one_cell_tiles{1, 1, 1};
  const tilework_layout huge_tiles{1, most, most};
  const tilework_layout negative_passes{-1, 0, 0};
  const tilework_layout negative_columns{0, 0, INT32_MIN};
  struct {
    const char* what;
    int64_t rows, columns;
    int32_t iterations, threads;
    const tilework_layout* layout;
    int32_t low, high;  // the threads told, 0 for a refusal
  } cases[] = {
      // Not cut: no halo, one call.
      {"10x10 at 12000 passes per round", 10, 10, 12000, 4, &passes_12000, 1, 1},
      {"10x10 at INT32_MAX passes per round", 10, 10, most, 4, &most_passes, 1, 1},
      {"1x1 with every extreme", 1, 1, most, most, &every_extreme, 1, 1},
      {"10000x10000 at 8e8 passes per round", 10000, 10000, 800000000, 8, &passes_8e8, 1, 1},
      {"one row of INT32_MAX cells", 1, most, most, 8, &most_passes, 1, 1},
      {"46340x46340, the largest square call", 46340, 46340, most, 8, &most_passes, 1, 1},
      {"tiles as large as the grid, one thread", 4096, 4096, 10, 1, &whole_grid_tiles, 1, 1},
      // Too large for one call and too thin to cut under its halo.
      {"one row of INT32_MAX + 1 cells", 1, int64_t{most} + 1, most, 8, &most_passes, 0, 0},
      {"46341x46341", 46341, 46341, most, 8, &most_passes, 0, 0},
      {"2^30 x (2^30 - 1) at INT32_MAX passes per round", int64_t{1} << 30, (int64_t{1} << 30) - 1,
       most, most, &most_passes, 0, 0},
      {"a cut into tiles too large for one call", 65536, 65536, 10, 8, &huge_tiles, 0, 0},
      {"a column of the most cells at INT32_MAX passes", most_cells, 1, most, most, &most_passes, 0, 0},
      // Cut: the threads asked for, or fewer for a small grid.
      {"tiles of one cell", 1000, 1000, 10, 8, &one_cell_tiles, 2, 8},
      {"a column of the most cells", most_cells, 1, 4, most, nullptr, 2, most},
      {"a row of the most cells", 1, most_cells, 4, most, nullptr, 1, 1},
      {"2^30 x (2^30 - 1), INT32_MAX passes and threads", int64_t{1} << 30, (int64_t{1} << 30) - 1,
       most, most, nullptr, 2, most},
      {"a small grid on INT32_MAX threads", 100, 100, most, most, nullptr, 1, 1},
      // Nothing to do.
      {"no rows, the most columns", 0, INT64_MAX, 5, 8, nullptr, 1, 1},
      {"no passes on the most cells", most_cells, 1, 0, 8, nullptr, 1, 1},
      {"INT32_MIN passes", 100, 100, INT32_MIN, 8, nullptr, 1, 1},
      // Outside the ranges.
      {"more than INT64_MAX / 8 cells", int64_t{1} << 30, int64_t{1} << 30, 5, 8, nullptr, 0, 0},
      {"INT64_MAX x INT64_MAX", INT64_MAX, INT64_MAX, 5, 8, nullptr, 0, 0},
      {"INT64_MIN rows", INT64_MIN, 10, 5, 8, nullptr, 0, 0},
      {"negative columns", 10, -1, 5, 8, nullptr, 0, 0},
      {"INT32_MIN threads", 10, 10, 5, INT32_MIN, nullptr, 0, 0},
      {"negative passes per round", 10, 10, 5, 8, &negative_passes, 0, 0},
      {"INT32_MIN tile columns", 10, 10, 5, 8, &negative_columns, 0, 0},
  };
  const auto& erosion = testing_support::slumpwork_under_test();
  double cell = 7.0;
  for (const auto& c : cases) {
    const int32_t told = tiles().erode_threads(c.rows, c.columns, c.iterations, c.threads, c.layout);
    EXPECT_GE(told, c.low) << c.what;
    EXPECT_LE(told, c.high) << c.what;
    if (told == 0) {
      EXPECT_EQ(EINVAL, tiles().erode(erosion.erode, &cell, c.rows, c.columns, 0.25, c.iterations,
                                      c.threads, c.layout))
          << c.what;
    }
  }
  EXPECT_EQ(7.0, cell);
}

// --- Masks -------------------------------------------------------------------

struct cloud {
  std::vector<double> rows;  // float64 (x, y, z, w), the reference's input
  std::vector<double> frame{1, 1, -1, 1, -1, -1, -1, -1, -1};
  std::vector<double> world_to_camera{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// Points around the view's edges and the camera's plane, with values that
// float32 holds exactly so that every layout means the same points.
cloud make_cloud(int64_t count, bool with_w) {
  cloud c;
  c.rows.resize(static_cast<size_t>(4 * count));
  for (int64_t i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) {
      const double v = std::ldexp(std::floor(unit_value(7 + k, i) * 4096.0) - 2048.0, -9);
      c.rows[4 * i + k] = k == 2 ? v - 1.0 : v;
    }
    c.rows[4 * i + 3] = with_w ? std::ldexp(std::floor(unit_value(11, i) * 8.0) + 1.0, -2) : 1.0;
  }
  return c;
}

struct layout_case {
  const char* name;
  bool single;     // float32 coordinates
  int columns;     // 3 (w = 1) or 4
  bool fortran;    // columns stored one after another
  bool bytes_out;  // uint8 mask
};

TEST(TileworkMask, EveryLayoutGivesOneCallsMask) {
  const auto& camera = testing_support::viewgate_under_test();
  const layout_case layouts[] = {
      {"float64 rows of 4", false, 4, false, false},
      {"float64 rows of 4, bytes out", false, 4, false, true},
      {"float64 rows of 3", false, 3, false, false},
      {"float32 rows of 3", true, 3, false, false},
      {"float32 rows of 4, bytes out", true, 4, false, true},
      {"float32 columns of 3", true, 3, true, true},
      {"float64 columns of 4", false, 4, true, false},
  };
  // Clouds that end inside a vector step (a widening step must not read
  // past the last point), less than a piece, a piece and a few points, and
  // enough for several threads with several pieces each and a shorter last
  // one.
  const int64_t counts[] = {1, 2, 3, 5, 255, 387, 300007};
  for (const layout_case& layout : layouts) {
    for (int64_t count : counts) {
      const cloud c = make_cloud(count, layout.columns == 4);
      for (auto* export_fn : {camera.perspective, camera.ortho}) {
        std::vector<double> expected(static_cast<size_t>(count));
        export_fn(expected.data(), c.rows.data(), static_cast<int32_t>(count), c.frame.data(),
                  c.world_to_camera.data());
        // The same points in the layout under test.
        const size_t value_size = layout.single ? sizeof(float) : sizeof(double);
        std::vector<unsigned char> points(static_cast<size_t>(count) * layout.columns * value_size);
        const int64_t row_stride = layout.fortran ? value_size : layout.columns * value_size;
        const int64_t column_stride = layout.fortran ? count * value_size : value_size;
        for (int64_t i = 0; i < count; ++i) {
          for (int k = 0; k < layout.columns; ++k) {
            unsigned char* at = points.data() + i * row_stride + k * column_stride;
            const double v = c.rows[4 * i + k];
            const float f = static_cast<float>(v);
            if (layout.single) memcpy(at, &f, sizeof f);
            else memcpy(at, &v, sizeof v);
          }
        }
        for (int32_t threads : {1, 4}) {
          const std::string what = std::string(layout.name) + ", " + std::to_string(count) +
                                   " points, " + std::to_string(threads) + " threads";
          std::vector<double> mask(static_cast<size_t>(count), -1.0);
          std::vector<unsigned char> bytes(static_cast<size_t>(count), 7);
          void* out = layout.bytes_out ? static_cast<void*>(bytes.data()) : mask.data();
          ASSERT_EQ(0, tiles().mask(export_fn, out,
                                    layout.bytes_out ? TILEWORK_UINT8 : TILEWORK_FLOAT64,
                                    points.data(), layout.single ? TILEWORK_FLOAT32 : TILEWORK_FLOAT64,
                                    count, layout.columns, row_stride, column_stride, c.frame.data(),
                                    c.world_to_camera.data(), threads))
              << what;
          if (layout.bytes_out) {
            for (int64_t i = 0; i < count; ++i) mask[i] = bytes[i] == 1 ? 1.0 : bytes[i] == 0 ? 0.0 : -1.0;
          }
          expect_same_bits(expected, mask, what);
        }
      }
    }
  }
}

TEST(TileworkMask, RefusesBadArguments) {
  const auto& camera = testing_support::viewgate_under_test();
  const cloud c = make_cloud(10, true);
  std::vector<double> mask(10, -1.0);
  struct {
    const char* what;
    tilework_mask_fn fn;
    int32_t out_type, point_type, columns, threads;
    int64_t count;
  } cases[] = {
      {"no export", nullptr, TILEWORK_FLOAT64, TILEWORK_FLOAT64, 4, 1, 10},
      {"mask of floats", camera.ortho, TILEWORK_FLOAT32, TILEWORK_FLOAT64, 4, 1, 10},
      {"points of bytes", camera.ortho, TILEWORK_FLOAT64, TILEWORK_UINT8, 4, 1, 10},
      {"two columns", camera.ortho, TILEWORK_FLOAT64, TILEWORK_FLOAT64, 2, 1, 10},
      {"no thread", camera.ortho, TILEWORK_FLOAT64, TILEWORK_FLOAT64, 4, 0, 10},
      {"negative count", camera.ortho, TILEWORK_FLOAT64, TILEWORK_FLOAT64, 4, 1, -1},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(EINVAL, tiles().mask(k.fn, mask.data(), k.out_type, c.rows.data(), k.point_type,
                                   k.count, k.columns, 32, 8, c.frame.data(),
                                   c.world_to_camera.data(), k.threads))
        << k.what;
  }
  for (double m : mask) EXPECT_EQ(-1.0, m);
}

}  // namespace
