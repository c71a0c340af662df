// The erosion kernel's own shortcuts, checked against the scalar model bit for
// bit: the gather form (each cell's moves applied in visiting order), the
// vector widths with their overlapping last vector and narrow-grid lanes, the
// strips of at most 256 columns that keep working rows on the stack, and the
// NaN padding that stands for cells outside the grid.  Every test runs on
// every build (shipped and capped at each vector unit).
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <random>
#include <vector>

#include "exports.h"
#include "model/slumpwork_model.h"
#include "slumpwork.h"

namespace {

using erode_fn = decltype(&slumpwork);

erode_fn erode() { return testing_support::slumpwork_under_test().erode; }

using testing_support::bits_of;
using testing_support::from_bits;

// Runs the library and the model on the same grid and requires the same bits
// in every cell, guard cells past the grid included.
void expect_as_model(const std::vector<double>& start, double rate, int32_t passes, int32_t width,
                     int32_t height) {
  std::vector<double> got = start, want = start;
  const int32_t cell_count = static_cast<int32_t>(start.size());
  erode()(got.data(), cell_count, rate, passes, width, height);
  model::slumpwork(want.data(), cell_count, rate, passes, width, height);
  for (size_t i = 0; i < start.size(); ++i) {
    if (bits_of(got[i]) != bits_of(want[i])) {
      ADD_FAILURE() << "width " << width << " height " << height << " rate " << rate << " passes "
                    << passes << ": cell " << i << " (x " << i % width << ", y " << i / width
                    << ") is " << got[i] << " [" << std::hex << bits_of(got[i]) << "], model gives "
                    << want[i] << " [" << bits_of(want[i]) << std::dec << "]";
      return;
    }
  }
}

// Heights that sit on rounding edges: sums of a big and a small amount round
// to even, so applying one cell's moves in another order changes the bits.
std::vector<double> edge_grid(std::mt19937_64& rng, int64_t cells) {
  const double two53 = 9007199254740992.0;
  const double levels[] = {0.0, 1.0, 2.0, 3.0, two53, two53 + 2.0, two53 * 1.5, -1.0, 0.5, -0.0};
  std::uniform_int_distribution<int> pick(0, sizeof levels / sizeof levels[0] - 1);
  std::vector<double> grid(static_cast<size_t>(cells));
  for (double& v : grid) v = levels[pick(rng)];
  return grid;
}

std::vector<double> random_grid(std::mt19937_64& rng, int64_t cells) {
  std::uniform_real_distribution<double> height(-50.0, 50.0);
  std::vector<double> grid(static_cast<size_t>(cells));
  for (double& v : grid) v = height(rng);
  return grid;
}

// The order in which a cell's moves land decides the rounding: a centre at 0
// receives 2^53 from its top-left neighbour first and then 1 from each of the
// seven others, every 1 lost to rounding to even.  Taken in any other order
// the ones would add up first and survive.
TEST(SlumpworkKernel, MovesLandInVisitingOrder) {
  const double two53 = 9007199254740992.0;
  for (int32_t width : {3, 9, 20}) {
    std::vector<double> grid(static_cast<size_t>(width) * 3, 5.0);
    const int32_t centre_x = width / 2;
    grid[centre_x - 1] = two53;
    grid[width + centre_x] = 0.0;
    for (int32_t dy = 0; dy < 3; ++dy)
      for (int32_t dx = -1; dx <= 1; ++dx)
        if ((dy != 0 || dx != -1) && (dy != 1 || dx != 0)) grid[dy * width + centre_x + dx] = 1.0;
    std::vector<double> got = grid;
    erode()(got.data(), static_cast<int32_t>(got.size()), 1.0, 1, width, 3);
    EXPECT_EQ(got[width + centre_x], two53) << "width " << width;
    expect_as_model(grid, 1.0, 1, width, 3);
  }
}

// A cell gives after the moves of the cells before it and before those after
// it: every cell here both receives and gives, with amounts on rounding edges.
TEST(SlumpworkKernel, RoundingEdgesMatchTheModelOnEveryShape) {
  std::mt19937_64 rng(20240611);
  const double rates[] = {1.0, 0.5, 0.75, 1.5, -0.5};
  for (int32_t width = 1; width <= 21; ++width) {
    for (int32_t height = 1; height <= 6; ++height) {
      for (double rate : rates) expect_as_model(edge_grid(rng, width * height), rate, 2, width, height);
    }
  }
}

// Strips split wide grids into pieces of at most 256 columns; moves across a
// strip's edge must land exactly as within one.  Widths around one, two and
// three strips, with the grid's last row short of a whole vector, and guard
// cells past the grid.
TEST(SlumpworkKernel, WideGridsAcrossStripEdges) {
  std::mt19937_64 rng(7);
  for (int32_t width : {255, 256, 257, 258, 259, 300, 511, 512, 513, 515, 700, 769, 1031}) {
    for (int32_t height : {1, 2, 5}) {
      std::vector<double> grid = edge_grid(rng, static_cast<int64_t>(width) * height + 3);
      expect_as_model(grid, 0.5, 2, width, height);
      grid = random_grid(rng, static_cast<int64_t>(width) * height + 3);
      expect_as_model(grid, 0.3, 3, width, height);
    }
  }
}

// Tall and narrow grids: every vector of a row is also its last, and a single
// column uses lane-by-lane work.
// Every width up to ten vectors of the widest unit, so every remainder of a
// vector and of a group of vectors meets the grid's left and right edges.
TEST(SlumpworkKernel, EveryNarrowWidth) {
  std::mt19937_64 rng(13);
  for (int32_t width = 1; width <= 80; ++width)
    expect_as_model(edge_grid(rng, static_cast<int64_t>(width) * 4 + 3), 0.5, 2, width, 4);
}

TEST(SlumpworkKernel, TallNarrowGrids) {
  std::mt19937_64 rng(11);
  for (int32_t width : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17}) {
    expect_as_model(random_grid(rng, width * 300), 0.25, 3, width, 300);
    expect_as_model(edge_grid(rng, width * 300), 1.0, 2, width, 300);
  }
}

// Outside the grid nothing counts as a neighbour.  A kernel that read a
// missing neighbour as 0 would move height out of the grid, and the sum would
// change (all amounts here are exact); one that read across a row's end would
// differ from the model.
TEST(SlumpworkKernel, NoMoveLeavesTheGrid) {
  for (int32_t width : {2, 3, 9, 17, 258}) {
    for (int32_t height : {2, 3, 4}) {
      std::vector<double> grid(static_cast<size_t>(width) * height);
      for (size_t i = 0; i < grid.size(); ++i) grid[i] = 100.0 + static_cast<double>(i % 7);
      expect_as_model(grid, 0.5, 1, width, height);
      std::vector<double> got = grid;
      erode()(got.data(), static_cast<int32_t>(got.size()), 0.5, 1, width, height);
      double sum_before = 0, sum_after = 0;
      for (size_t i = 0; i < grid.size(); ++i) {
        sum_before += grid[i];
        sum_after += got[i];
      }
      EXPECT_EQ(sum_before, sum_after) << "width " << width << " height " << height;
    }
  }
}

// Zeros keep their signs unless a move touches them: with rate 0 a receiving
// -0.0 becomes 0 + -0 = +0.0, and a cell that no move touches keeps -0.0.
// With rate -0.0 the amount is -0.0 and the giver becomes h - (-0).
TEST(SlumpworkKernel, SignedZerosAcrossVectorLanes) {
  for (int32_t width : {3, 5, 8, 11, 260}) {
    std::vector<double> grid(static_cast<size_t>(width) * 2);
    for (size_t i = 0; i < grid.size(); ++i) grid[i] = (i % 3 == 0) ? 1.0 : -0.0;
    for (double rate : {0.0, -0.0, 1.0})
      expect_as_model(grid, rate, 1, width, 2);
  }
}

// Found by the fuzzer: an optimiser may rewrite the select of a cell that no
// move touches as an addition of -0.0, which quiets a signalling NaN.  NaN
// cells never take part in a move, so every bit of their pattern stays, with
// moves all around them, for every rate.
TEST(SlumpworkKernel, NanCellsKeepTheirBitsAmongMoves) {
  const double signalling = from_bits(0x7ff0000000000123ull);
  const double quiet_payload = from_bits(0xfff8000000000001ull);
  const double inf = std::numeric_limits<double>::infinity();
  for (int32_t width : {3, 12, 17}) {
    std::vector<double> grid(static_cast<size_t>(width) * 9 + 4);
    for (size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<double>((i * 7) % 5);
    grid[4 % width] = signalling;
    grid[width + 1] = quiet_payload;
    grid[2 * width + 2] = inf;
    grid[grid.size() - 1] = signalling;  // past the grid
    for (double rate : {0.0, 0.5, 1.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
      std::vector<double> got = grid;
      erode()(got.data(), static_cast<int32_t>(got.size()), rate, 3, width, 9);
      EXPECT_EQ(bits_of(got[4 % width]), bits_of(signalling)) << "width " << width;
      EXPECT_EQ(bits_of(got[width + 1]), bits_of(quiet_payload)) << "width " << width;
      EXPECT_EQ(bits_of(got[grid.size() - 1]), bits_of(signalling)) << "width " << width;
      expect_as_model(grid, rate, 3, width, 9);
    }
  }
}

}  // namespace
