// tilework_line_of_sight against the brute-force model
// (harness/model/line_of_sight_model.h): every cell equal, for terrains and
// eyes chosen to meet exact ties (heights on a coarse lattice, flat ground,
// targets exactly on a wall's grazing line), near-ties that no floating-point
// filter decides, every position of the eye (on a centre, on a grid line,
// between centres, below the ground, outside the grid, over a cell without
// height), cells without height, float32 heights and a target height; on one
// thread and on many.  Loaded with dlopen, as a host does.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <cmath>
#include <string>
#include <vector>

#include "doubles.h"
#include "exports.h"
#include "model/line_of_sight_model.h"
#include "tilework.h"

namespace {

const testing_support::tilework_exports& library() { return testing_support::tilework_under_test(); }

using testing_support::mix;
using testing_support::unit_value;

enum class terrain { lattice, flat, wall, holes, near_ties, rough };

// lattice: heights k/4 in [0, 3], so that many sight lines pass exactly
//   through ridges and many crossings are exact ties;
// flat: one height everywhere;
// wall: flat ground with a wall two high along column 6: from an eye four
//   high at column 2 the grazing line reaches the ground at column 10;
// holes: lattice heights with NaN blocks and scattered NaN and infinite cells;
// near_ties: lattice heights moved by a few units of 2^-40, far inside any
//   floating-point filter's error bound, so that most decisions fall to the
//   exact arithmetic;
// rough: random heights of full precision (float32 when widened).
std::vector<double> make_terrain(terrain kind, int64_t rows, int64_t columns, uint64_t seed) {
  std::vector<double> grid(static_cast<size_t>(rows * columns));
  for (int64_t y = 0; y < rows; ++y) {
    for (int64_t x = 0; x < columns; ++x) {
      const size_t i = static_cast<size_t>(y * columns + x);
      const double lattice = std::floor(13 * unit_value(seed, i)) / 4;
      switch (kind) {
        case terrain::lattice: grid[i] = lattice; break;
        case terrain::flat: grid[i] = 1.5; break;
        case terrain::wall: grid[i] = x == 6 ? 2.0 : 0.0; break;
        case terrain::holes: {
          const bool block = y >= rows / 3 && y < rows / 3 + 3 && x >= 2 && x < 6;
          const double pick = unit_value(seed + 1, i);
          grid[i] = block || pick < 0.05 ? NAN : pick < 0.07 ? INFINITY : lattice;
          break;
        }
        case terrain::near_ties:
          grid[i] = lattice + std::ldexp(std::floor(5 * unit_value(seed + 2, i)) - 2, -40);
          break;
        case terrain::rough: grid[i] = 100 * unit_value(seed, i); break;
      }
    }
  }
  return grid;
}

std::vector<float> narrowed(const std::vector<double>& heights) {
  return std::vector<float>(heights.begin(), heights.end());
}

std::vector<double> widened(const std::vector<float>& heights) {
  return std::vector<double>(heights.begin(), heights.end());
}

std::vector<uint8_t> run(const void* heights, int32_t type, int64_t rows, int64_t columns, double ex,
                         double ey, double ez, double lift, int32_t threads) {
  std::vector<uint8_t> visible(static_cast<size_t>(rows * columns), 0xAB);
  const int status = library().line_of_sight(visible.data(), heights, type, rows, columns, ex, ey, ez,
                                             lift, threads);
  EXPECT_EQ(status, 0);
  return visible;
}

void expect_equal_cells(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual,
                        int64_t columns, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size());
  int64_t differing = 0;
  std::string first;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) {
      if (differing++ == 0) {
        first = "row " + std::to_string(i / columns) + " column " + std::to_string(i % columns) +
                ": expected " + std::to_string(expected[i]) + ", got " + std::to_string(actual[i]);
      }
    }
  }
  EXPECT_EQ(differing, 0) << what << ": first at " << first;
}

struct eye_case {
  const char* name;
  double ex, ey, dz;  // dz: eye height above the ground under it (or absolute if no ground)
};

// Eye positions, given for a grid of at least 20 x 16 cells.
const eye_case eyes[] = {
    {"on a centre", 7, 9, 1.25},
    {"on a grid line", 7, 9.5, 0.75},
    {"between centres", 7.25, 9.625, 0.5},
    {"below the ground", 8, 10, -2},
    {"outside the grid", -3.5, 22.25, 2},
    {"on a corner centre", 0, 0, 1},
    {"over the cell without height", 3, 6, 1},
};

double ground_under(const std::vector<double>& heights, int64_t rows, int64_t columns, double ex,
                    double ey) {
  const int64_t i = static_cast<int64_t>(std::floor(ey)), j = static_cast<int64_t>(std::floor(ex));
  if (i < 0 || j < 0 || i >= rows || j >= columns) return 1.0;
  const double h = heights[static_cast<size_t>(i * columns + j)];
  return std::isfinite(h) ? h : 1.0;
}

struct terrain_case {
  const char* name;
  terrain kind;
  bool single;  // float32 heights
  double lift;
};

const terrain_case terrains[] = {
    {"lattice", terrain::lattice, false, 0.0},
    {"lattice, target height", terrain::lattice, false, 0.5},
    {"flat", terrain::flat, false, 0.0},
    {"wall", terrain::wall, false, 0.0},
    {"holes", terrain::holes, false, 0.25},
    {"near ties", terrain::near_ties, false, 0.0},
    {"rough float32", terrain::rough, true, 0.0},
    {"lattice float32", terrain::lattice, true, 0.25},
};

// Every terrain from every eye, every cell against the exact model, on one
// thread and on five.
TEST(TileworkLineOfSight, EveryCellEqualsTheExactModel) {
  const int64_t rows = 20, columns = 17;
  for (const terrain_case& t : terrains) {
    std::vector<double> heights = make_terrain(t.kind, rows, columns, 7);
    std::vector<float> single = narrowed(heights);
    if (t.single) heights = widened(single);
    for (const eye_case& e : eyes) {
      const double ez = ground_under(heights, rows, columns, e.ex, e.ey) + e.dz;
      const std::vector<uint8_t> expected =
          model::line_of_sight(heights, rows, columns, e.ex, e.ey, ez, t.lift, true);
      for (int32_t threads : {1, 5}) {
        const std::string what = std::string(t.name) + " from " + e.name + " on " +
                                 std::to_string(threads) + " threads";
        const std::vector<uint8_t> actual =
            t.single ? run(single.data(), TILEWORK_FLOAT32, rows, columns, e.ex, e.ey, ez, t.lift, threads)
                     : run(heights.data(), TILEWORK_FLOAT64, rows, columns, e.ex, e.ey, ez, t.lift, threads);
        expect_equal_cells(expected, actual, columns, what);
      }
    }
  }
}

// The model itself on the wall: from (2, 5) four high over a wall two high
// at column 6, the sight line grazes the wall top exactly on the way to
// column 10 (visible, a tie); columns 7 to 9 are hidden, 11 on seen.
TEST(TileworkLineOfSight, GrazingLineOverAWall) {
  const int64_t rows = 11, columns = 16;
  const std::vector<double> heights = make_terrain(terrain::wall, rows, columns, 0);
  const std::vector<uint8_t> visible = run(heights.data(), TILEWORK_FLOAT64, rows, columns, 2, 5, 4, 0, 1);
  const uint8_t* row = &visible[5 * columns];
  for (int64_t x = 0; x < columns; ++x) {
    EXPECT_EQ(row[x], x >= 7 && x <= 9 ? 0 : 1) << "column " << x;
  }
  EXPECT_EQ(visible, model::line_of_sight(heights, rows, columns, 2, 5, 4, 0, true));
}

// Larger grids, where the fast path's shortcuts matter, against the brute
// force with the same crossing test; one thread against eight.
TEST(TileworkLineOfSight, LargerGridsEqualBruteForce) {
  const int64_t rows = 70, columns = 83;
  struct larger_case {
    terrain kind;
    double ex, ey, dz;
  };
  const larger_case cases[] = {
      {terrain::rough, 40.5, 30, 3},   {terrain::rough, 0, 0, 60},    {terrain::lattice, 41, 35, 0.5},
      {terrain::holes, 20.25, 50.5, 2}, {terrain::rough, 95, -10, 120}, {terrain::near_ties, 12, 60, 0.25},
  };
  for (const larger_case& c : cases) {
    const std::vector<double> heights = make_terrain(c.kind, rows, columns, 11);
    const double ez = ground_under(heights, rows, columns, c.ex, c.ey) + c.dz;
    const std::vector<uint8_t> expected = model::line_of_sight(heights, rows, columns, c.ex, c.ey, ez, 0.0, false);
    const std::string what = "eye (" + std::to_string(c.ex) + ", " + std::to_string(c.ey) + ")";
    expect_equal_cells(expected, run(heights.data(), TILEWORK_FLOAT64, rows, columns, c.ex, c.ey, ez, 0.0, 1),
                       columns, what + " on one thread");
    expect_equal_cells(expected, run(heights.data(), TILEWORK_FLOAT64, rows, columns, c.ex, c.ey, ez, 0.0, 8),
                       columns, what + " on eight threads");
  }
}

// An eye far away, and one far beyond the filters' range, where the exact
// arithmetic decides where every grid line is crossed and every comparison.
TEST(TileworkLineOfSight, FarEyes) {
  const int64_t rows = 14, columns = 12;
  const std::vector<double> heights = make_terrain(terrain::rough, rows, columns, 5);
  struct far_case {
    double ex, ey, ez;
    bool exact_model;  // the exact-only model's start from the rounded q holds
  };
  const far_case cases[] = {{1e6, 7.5, 5e4, true}, {-3e200, 1e199, 1e201, false}, {5.5, 1e300, -1e301, false}};
  for (const far_case& c : cases) {
    const std::vector<uint8_t> expected =
        model::line_of_sight(heights, rows, columns, c.ex, c.ey, c.ez, 0.0, c.exact_model);
    const std::string what = "eye (" + std::to_string(c.ex) + ", " + std::to_string(c.ey) + ")";
    for (int32_t threads : {1, 3}) {
      expect_equal_cells(expected,
                         run(heights.data(), TILEWORK_FLOAT64, rows, columns, c.ex, c.ey, c.ez, 0.0, threads),
                         columns, what);
    }
  }
}

// Far eyes and far heights over a grid large enough for the walk's block
// maxima to prune at several levels, where its bounds come from the
// target's end: every cell as the brute force decides it.  From (E, E) every
// crossing lies within about 1/E of a centre's row or column, and heights
// scaled by a power of two keep the lattice's exact ties.
TEST(TileworkLineOfSight, FarEyesAndHeightsOverLargerGrids) {
  const int64_t rows = 40, columns = 46;
  struct far_case {
    terrain kind;
    double scale;  // of the heights, and of ez
    double ex, ey, ez;
  };
  const far_case cases[] = {
      {terrain::near_ties, 1, 1e300, 1e300, 1.0},      {terrain::lattice, 1, -1e300, 1e300, 0.5},
      {terrain::lattice, 1, 0x1p70, 20, 2.0},           {terrain::rough, 1, -1e20, 1e20, 1e20},
      {terrain::near_ties, 0x1p300, 20.5, 17.25, 2.5}, {terrain::lattice, 0x1p-300, 1e300, 7, 1.25},
      {terrain::rough, 0x1p900, 10.5, 30, 200},
  };
  for (const far_case& c : cases) {
    std::vector<double> heights = make_terrain(c.kind, rows, columns, 17);
    for (double& h : heights) h *= c.scale;
    const double ez = c.ez * c.scale;
    const std::vector<uint8_t> expected = model::line_of_sight(heights, rows, columns, c.ex, c.ey, ez, 0.0, false);
    const std::string what = "eye (" + std::to_string(c.ex) + ", " + std::to_string(c.ey) + ", " +
                             std::to_string(ez) + ")";
    for (int32_t threads : {1, 3}) {
      expect_equal_cells(expected,
                         run(heights.data(), TILEWORK_FLOAT64, rows, columns, c.ex, c.ey, ez, 0.0, threads),
                         columns, what);
    }
  }
}

// The filtered crossing test decides as the exact arithmetic does, also on
// the near ties that it must hand over.
TEST(TileworkLineOfSight, FilteredModelEqualsExactModel) {
  const int64_t rows = 18, columns = 18;
  for (terrain kind : {terrain::near_ties, terrain::lattice, terrain::rough}) {
    const std::vector<double> heights = make_terrain(kind, rows, columns, 3);
    for (const eye_case& e : eyes) {
      const double ez = ground_under(heights, rows, columns, e.ex, e.ey) + e.dz;
      EXPECT_EQ(model::line_of_sight(heights, rows, columns, e.ex, e.ey, ez, 0.0, true),
                model::line_of_sight(heights, rows, columns, e.ex, e.ey, ez, 0.0, false))
          << e.name;
    }
  }
}

// Exact arithmetic on differences and products that __int128 holds.
TEST(TileworkLineOfSight, ExactNumbersMatchWideIntegers) {
  namespace los = line_of_sight;
  for (uint64_t i = 0; i < 2000; ++i) {
    // Doubles that are multiples of 2^-20 below 2^30.
    auto pick = [&](uint64_t salt) {
      const int64_t scaled = static_cast<int64_t>(mix(i * 8 + salt) >> 14) - (int64_t{1} << 49);
      return std::ldexp(static_cast<double>(scaled), -20);
    };
    const double a = pick(1), b = pick(2), c = pick(3), d = pick(4);
    los::exact_number ab, cd, product;
    los::exact_difference(a, b, &ab);
    los::exact_difference(c, d, &cd);
    los::exact_multiply(ab, cd, &product);
    const __int128 wide = static_cast<__int128>(static_cast<int64_t>(std::ldexp(a, 20)) -
                                                static_cast<int64_t>(std::ldexp(b, 20))) *
                          (static_cast<int64_t>(std::ldexp(c, 20)) - static_cast<int64_t>(std::ldexp(d, 20)));
    const int expected = wide > 0 ? 1 : wide < 0 ? -1 : 0;
    ASSERT_EQ(product.sign, expected) << a << " " << b << " " << c << " " << d;
    // The product's value, rebuilt from its limbs, is the wide integer's.
    if (product.sign != 0) {
      __int128 rebuilt = 0;
      for (int32_t l = product.count - 1; l >= 0; --l) rebuilt = (rebuilt << 32) + product.limb[l];
      const int32_t shift = product.exponent + 40;
      if (shift >= 0) {
        rebuilt <<= shift;
      } else {
        ASSERT_TRUE((rebuilt & ((static_cast<__int128>(1) << -shift) - 1)) == 0);
        rebuilt >>= -shift;
      }
      ASSERT_TRUE(rebuilt == (wide < 0 ? -wide : wide));
    }
  }
}

// Bad arguments: EINVAL and the output untouched.  An empty grid is no
// error and writes nothing.
TEST(TileworkLineOfSight, RefusesBadArgumentsWithoutWriting) {
  const std::vector<double> heights(12, 1.0);
  std::vector<uint8_t> visible(12, 0xAB);
  const std::vector<uint8_t> untouched = visible;
  struct bad_case {
    const char* name;
    int32_t type;
    int64_t rows, columns;
    double ex, ey, ez, lift;
    int32_t threads;
  };
  const bad_case cases[] = {
      {"NaN eye x", TILEWORK_FLOAT64, 3, 4, NAN, 1, 1, 0, 1},
      {"infinite eye y", TILEWORK_FLOAT64, 3, 4, 1, INFINITY, 1, 0, 1},
      {"NaN eye z", TILEWORK_FLOAT64, 3, 4, 1, 1, NAN, 0, 1},
      {"infinite target height", TILEWORK_FLOAT64, 3, 4, 1, 1, 1, -INFINITY, 1},
      {"unknown height type", TILEWORK_UINT8, 3, 4, 1, 1, 1, 0, 1},
      {"negative rows", TILEWORK_FLOAT64, -3, 4, 1, 1, 1, 0, 1},
      {"negative columns", TILEWORK_FLOAT64, 3, -4, 1, 1, 1, 0, 1},
      {"no thread", TILEWORK_FLOAT64, 3, 4, 1, 1, 1, 0, 0},
      {"overflowing size", TILEWORK_FLOAT64, INT64_MAX / 2, 4, 1, 1, 1, 0, 1},
  };
  for (const bad_case& c : cases) {
    EXPECT_EQ(library().line_of_sight(visible.data(), heights.data(), c.type, c.rows, c.columns, c.ex, c.ey,
                                      c.ez, c.lift, c.threads),
              EINVAL)
        << c.name;
    EXPECT_EQ(visible, untouched) << c.name;
  }
  EXPECT_EQ(library().line_of_sight(nullptr, heights.data(), TILEWORK_FLOAT64, 3, 4, 1, 1, 1, 0, 1), EINVAL);
  EXPECT_EQ(library().line_of_sight(visible.data(), heights.data(), TILEWORK_FLOAT64, 0, 4, 1, 1, 1, 0, 1), 0);
  EXPECT_EQ(library().line_of_sight(visible.data(), heights.data(), TILEWORK_FLOAT64, 3, 0, 1, 1, 1, 0, 1), 0);
  EXPECT_EQ(visible, untouched);
}

}  // namespace
