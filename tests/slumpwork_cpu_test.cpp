// The same bits on every CPU: a fixed set of grids (NaN-laden, with
// infinities, signed zeros, subnormals and ties, in shapes that exercise
// every strip and tail path) eroded for a few passes, each reduced to one
// digest, must give the digests of the x86-64 build.  The cells are drawn
// from the raw output of mt19937_64 with exact or plainly rounded
// arithmetic only, so every CPU makes the same grids; each build of each
// CPU (and each unit's copy) runs this test.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "doubles.h"
#include "exports.h"

namespace {

using testing_support::bits_digest;
using testing_support::denorm_min;
using testing_support::inf;
using testing_support::NaN;

std::vector<double> cells(int32_t width, int32_t height, uint64_t seed) {
  const double specials[] = {NaN,       NaN,   inf,    -inf, 0.0, -0.0, denorm_min, -3 * denorm_min,
                             0x1p-1022, 1e300, -1e300, 4.0,  4.0, 2.5};
  constexpr int special_count = sizeof specials / sizeof specials[0];
  std::mt19937_64 random(seed);
  std::vector<double> grid(static_cast<size_t>(width) * height);
  for (double& cell : grid) {
    const uint64_t draw = random();
    cell = draw % 9 == 0 ? specials[(draw >> 8) % special_count]
                         : static_cast<double>(draw >> 11) * 0x1p-53 * 100.0 - 20.0;
  }
  return grid;
}

struct grid_case {
  int32_t width, height;
  double rate;
  int32_t passes;
  uint64_t want;
};

TEST(SlumpworkOnEveryCpu, ErodedGridsAreTheBitsOfTheX86Build) {
  const grid_case cases[] = {
      {37, 23, 0.1, 7, 0x8a76212954413c10u},
      {1, 50, 0.25, 3, 0xf83ac525c7c0a269u},
      {64, 1, 0.5, 3, 0x584dd5c849843eb6u},
      {131, 17, 1.0 / 3, 5, 0xfeaf730b00c5589du},
      {1100, 3, 0.2, 2, 0x342d298516cefc98u},
      {9, 9, 1.0, 4, 0x425773654d11d049u},
      // NaN produced by 0 * inf, and the rate's own NaN (signalling, with a
      // payload; negative, with a payload) passed on.
      {23, 7, 0.0, 3, 0x9f22f6d7345e2ba9u},
      {19, 6, testing_support::from_bits(0x7FF0000000000123u), 2, 0xc044a6d2a2618939u},
      {19, 6, testing_support::from_bits(0xFFF8000000000abcu), 2, 0x3d74701faf427b5du},
  };
  const auto erode = testing_support::slumpwork_under_test().erode;
  uint64_t seed = 1;
  for (const grid_case& c : cases) {
    std::vector<double> grid = cells(c.width, c.height, seed++);
    erode(grid.data(), c.width * c.height, c.rate, c.passes, c.width, c.height);
    const uint64_t got = bits_digest(grid.data(), grid.size());
    EXPECT_EQ(c.want, got) << c.width << "x" << c.height << ", rate " << c.rate << ", " << c.passes
                           << " passes: digest 0x" << std::hex << got;
  }
}

}  // namespace
