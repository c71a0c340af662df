// Erosion does not depend on the caller's floating-point environment: under
// every flushing and NaN setting the CPU has (flush-to-zero, denormals-are-
// zero, default NaN, ...) and every directed rounding mode a call leaves the
// bits that it leaves in the default environment, in every kernel and on
// grids narrower than a vector, and hands the caller's environment back
// exactly as it found it, flags included.  With every exception unmasked no
// call traps, on a CPU that traps.
#include <gtest/gtest.h>

#include <stdint.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "doubles.h"
#include "exports.h"
#include "host_environment.h"
#include "slumpwork.h"

namespace {

using testing_support::bits_of;
using testing_support::host_environment;

using testing_support::inf;
using testing_support::NaN;
constexpr double tiny = testing_support::denorm_min;
constexpr double two53 = 9007199254740992.0;

struct grid_case {
  const char* what;
  int32_t width, height;
  double rate;
  int32_t passes;
  std::vector<double> cells;
};

// Cells drawn from values whose sums and products sit on rounding edges,
// signed zeros and subnormals among them.
std::vector<double> mixed_cells(int32_t width, int32_t height, uint64_t seed) {
  const double levels[] = {0.0,   -0.0,  tiny,        3 * tiny, 0x1p-1022, -0x1p-1022, 1.0,
                           3.0,   -1.0,  0.1,         1.0 / 3,  two53,     two53 + 2,  0x1p-1060,
                           1e300, -1e300, 2.5 * tiny, 7.0};
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> pick(0, sizeof levels / sizeof levels[0] - 1);
  std::vector<double> cells(static_cast<size_t>(width) * height);
  for (double& v : cells) v = levels[pick(random)];
  return cells;
}

std::vector<grid_case> grid_cases() {
  return {
      {"a single +0 cell", 1, 1, 0.5, 1, {0.0}},
      {"a single subnormal cell", 1, 1, 0.5, 1, {tiny}},
      {"a peak of 9 in zeros", 3, 3, 0.5, 1, {0, 0, 0, 0, 9, 0, 0, 0, 0}},
      {"3 2 0", 3, 1, 0.5, 1, {3, 2, 0}},
      {"drops of a few subnormals", 5, 4, 0.3, 2,
       {0, tiny, 3 * tiny, 0, -0.0, 2 * tiny, 0x1p-1022, -tiny, 5 * tiny, 0,  //
        0, -0.0, tiny, 4 * tiny, -0.0, 7 * tiny, 0, 0x1p-1021, 0, tiny}},
      {"mixed, one column", 1, 9, 0.1, 2, mixed_cells(1, 9, 1)},
      {"mixed, narrower than a vector", 5, 3, 0.5, 2, mixed_cells(5, 3, 2)},
      {"mixed, vectors and an overlapping last one", 19, 5, 0.1, 2, mixed_cells(19, 5, 3)},
      {"mixed, rate 1/3", 37, 4, 1.0 / 3, 3, mixed_cells(37, 4, 4)},
  };
}

class SlumpworkEnvironment : public ::testing::TestWithParam<host_environment> {};

TEST_P(SlumpworkEnvironment, DefaultEnvironmentBitsAndCallersHandedBack) {
  const host_environment& environment = GetParam();
  const auto erode = testing_support::slumpwork_under_test().erode;
  for (const grid_case& c : grid_cases()) {
    const int32_t cells = c.width * c.height;
    std::vector<double> want = c.cells, got = c.cells;
    erode(want.data(), cells, c.rate, c.passes, c.width, c.height);
    const auto after = testing_support::state_after_call_under(environment.state, [&] {
      erode(got.data(), cells, c.rate, c.passes, c.width, c.height);
    });
    EXPECT_EQ(environment.state, after) << c.what << ": the environment not handed back as it was";
    for (int32_t i = 0; i < cells; ++i) {
      if (bits_of(got[i]) != bits_of(want[i])) {
        ADD_FAILURE() << c.what << " (" << c.width << "x" << c.height << "): cell " << i << " is "
                      << got[i] << " [" << std::hex << bits_of(got[i])
                      << "], default environment gives " << want[i] << " [" << bits_of(want[i])
                      << std::dec << "]";
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HostEnvironments, SlumpworkEnvironment,
                         ::testing::ValuesIn(testing_support::host_environments()),
                         [](const ::testing::TestParamInfo<host_environment>& info) {
                           return std::string(info.param.name);
                         });

// With every exception unmasked, no grid or rate makes a call trap: finite
// grids (whose borders the kernels pad with NaN), NaN and infinite cells,
// infinite and NaN rates, and rate 0 times an infinite drop.
TEST(SlumpworkEnvironment, NoCallTrapsWithExceptionsUnmasked) {
  const auto erode = testing_support::slumpwork_under_test().erode;
  std::vector<grid_case> cases = grid_cases();
  cases.push_back({"NaN and infinite cells", 6, 3, 0.5, 2,
                   {NaN, 5, 0, inf, -inf, 1, 2, inf, NaN, 0, -0.0, 1e308, -1e308, 3, inf, 0, NaN,
                    4}});
  cases.push_back({"infinite peak, rate 0", 3, 3, 0.0, 1, {0, 0, 0, 0, inf, 0, 0, 0, 0}});
  cases.push_back({"rate infinite", 4, 2, inf, 1, {1, 2, 3, 4, 4, 3, 2, 1}});
  cases.push_back({"rate NaN", 4, 2, NaN, 1, {1, 2, 3, 4, 4, 3, 2, 1}});
  cases.push_back({"huge drops, rate 1e300", 4, 2, 1e300, 1, {1e300, -1e300, 3, 4, 4, 3, 2, 1}});
  for (const grid_case& c : cases) {
    std::vector<double> grid = c.cells;
    const std::string outcome = testing_support::outcome_with_traps_unmasked([&] {
      erode(grid.data(), c.width * c.height, c.rate, c.passes, c.width, c.height);
    });
    if (outcome == testing_support::cannot_trap) GTEST_SKIP() << outcome;
    EXPECT_EQ("", outcome) << c.what << " (" << c.width << "x" << c.height << ")";
  }
}

}  // namespace
