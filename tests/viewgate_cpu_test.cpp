// The same bits on every CPU: the masks of a fixed set of points, frames and
// matrices (edges, the near band, signed zeros, subnormals, infinities, NaN),
// reduced to one digest per export, must be the digests that the x86-64
// build gives.  The inputs are drawn from the raw output of mt19937_64 with
// exact or plainly rounded arithmetic only, so every CPU makes the same
// ones; each build of each CPU (and each unit's copy) runs this test.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "doubles.h"
#include "exports.h"
#include "model/viewgate_model.h"

namespace {

using testing_support::bits_digest;
using testing_support::denorm_min;
using testing_support::inf;
using testing_support::NaN;
using mask_fn = void(double*, const double*, int32_t, const double*, const double*);

// A value in [0, 1) from 53 random bits, exactly.
double unit_interval(std::mt19937_64& random) {
  return static_cast<double>(random() >> 11) * 0x1p-53;
}

// Coordinates: mostly spread around the frame at the point's depth, some
// taken from the values that sit on an edge of a rule.
std::vector<double> points(int count) {
  const double specials[] = {0.0,
                             -0.0,
                             denorm_min,
                             -denorm_min,
                             0x1p-1022,
                             model::near_band,
                             -model::near_band,
                             1.0,
                             -1.0,
                             2.0,
                             1e308,
                             -1e308,
                             inf,
                             -inf,
                             NaN,
                             0.5};
  constexpr int special_count = sizeof specials / sizeof specials[0];
  std::mt19937_64 random(0x5eed'c0de);
  std::vector<double> p;
  for (int i = 0; i < count; ++i) {
    const double depth =
        i % 13 == 0 ? 0.004 * unit_interval(random) - 0.002 : 12.0 * unit_interval(random) - 1.0;
    const double reach = 2.5 * (depth < 0 ? -depth : depth);
    double x = reach * unit_interval(random) - reach / 2;
    double y = reach * unit_interval(random) - reach / 2;
    double z = -depth;
    double w = 1.0;
    const uint64_t pick = random();
    if (pick % 7 == 0) x = specials[(pick >> 8) % special_count];
    if (pick % 11 == 0) y = specials[(pick >> 16) % special_count];
    if (pick % 17 == 0) z = specials[(pick >> 24) % special_count];
    if (pick % 29 == 0) w = specials[(pick >> 32) % special_count];
    p.insert(p.end(), {x, y, z, w});
  }
  return p;
}

struct camera_setup {
  double frame[9];
  double world_to_camera[16];
};

const camera_setup setups[] = {
    {{1, 1, -1, 1, -1, -1, -1, -1, -1}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
    {{0.9, 0.9, -0.9, 0.9, -0.9, -0.9, -0.9, -0.9, -0.9},
     {0.8, -0.6, 0, 0.25, 0.6, 0.8, 0, -0.5, 0, 0, 1, 0.125, 0, 0, 0, 1}},
    {{0, 0.5, -1, 1, -0.5, -1, 0, 0, -1},
     {1, 0.1, 0, 0, 0, 1, 0.2, 0, 0.3, 0, 1, 1.0 / 3, 0, 0, 0, 1}},
    {{0.3, 0.7, -1.1, 0.9, -0.2, -1, -0.6, -0.4, -0.7},
     {0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1}},
    {{0, 4 * denorm_min, -1, 4 * denorm_min, -4 * denorm_min, -1, -4 * denorm_min, 0, -1},
     {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
};

// The digest of the masks of every setup, in order, for counts that leave
// a scalar tail after the widest unit's blocks.
uint64_t digest_of(mask_fn* fn) {
  const std::vector<double> p = points(4099);
  std::vector<double> all;
  for (const camera_setup& setup : setups) {
    for (int32_t count : {4099, 7}) {
      std::vector<double> mask(static_cast<size_t>(count), -1.0);
      fn(mask.data(), p.data(), count, setup.frame, setup.world_to_camera);
      all.insert(all.end(), mask.begin(), mask.end());
    }
  }
  return bits_digest(all.data(), all.size());
}

TEST(ViewgateOnEveryCpu, MasksAreTheBitsOfTheX86Build) {
  const auto& api = testing_support::viewgate_under_test();
  const uint64_t perspective = digest_of(api.perspective), ortho = digest_of(api.ortho);
  EXPECT_EQ(0x8c55bf7c0c6ceeb8u, perspective)
      << "perspective: digest 0x" << std::hex << perspective;
  EXPECT_EQ(0xfa9f45f6c5d2c658u, ortho) << "ortho: digest 0x" << std::hex << ortho;
}

}  // namespace
