// The masks do not depend on the caller's floating-point environment: under
// every flushing and NaN setting the CPU has (flush-to-zero, denormals-are-
// zero, default NaN, ...) and every directed rounding mode each export
// writes the bits that it writes in the default environment, in the vector
// blocks and in the scalar tail alike, and hands the caller's environment
// back exactly as it found it, flags included.  With every exception
// unmasked no call traps, on a CPU that traps.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "doubles.h"
#include "exports.h"
#include "host_environment.h"
#include "model/viewgate_model.h"
#include "viewgate.h"

namespace {

using testing_support::bits_of;
using testing_support::host_environment;
using mask_fn = void(double*, const double*, int32_t, const double*, const double*);

using model::near_band;
using testing_support::down;
using testing_support::inf;
using testing_support::NaN;
constexpr double tiny = testing_support::denorm_min;
constexpr double smallest_normal = 0x1p-1022;

const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct point {
  double x, y, z, w;
};

struct probe_set {
  const char* what;
  double frame[9];
  std::vector<point> points;
};

// Points on and next to the rectangle's edges, in and at the near band, with
// signed zeros, and where transformed values or edges are subnormal.
std::vector<probe_set> probe_sets() {
  const double below_band = down(near_band);
  return {
      {"unit frame: edges, band, behind",
       {1, 1, -1, 1, -1, -1, -1, -1, -1},
       {{-3, 0, -3, 1},         {0, 0, -1, 1},         {2, 0, -2, 1},
        {-2, 0, -2, 1},         {0, 3, -3, 1},         {0, -3, -3, 1},
        {2, 2, -2, 1},          {2.1, 0, -2, 1},       {0.5, 0.5, 5, 1},
        {100, 100, -0.0005, 1}, {100, 100, 0.0005, 1}, {5, 5, 0, 1},
        {0, 0, -0.0, 1},        {100, 0, -near_band, 1}, {100, 0, -below_band, 1},
        {0, 0, near_band, 1},       {-0.0, -0.0, -1, 1},   {tiny, -tiny, -1, 1},
        {1, 1, -1e-300, 1},     {-1, -1, -1, -1}}},
      {"a corner at x = 0, a product that is subnormal under rounding",
       {0, 0.5, -1, 1, -0.5, -1, 0, 0, -1},
       {{-smallest_normal, 0, -3, 1}, {smallest_normal, 0, -3, 1}, {-0.0, 0, -3, 1},
        {0, 0, -3, 1}, {-tiny, 0, -1, 1}}},
      {"edges rounded away from the exact value",
       {0.9, 0.9, -0.9, 0.9, -0.9, -0.9, -0.9, -0.9, -0.9},
       {{-3.1, 0, -3.1, 1}, {0, -3.1, -3.1, 1}, {3.1, 0, -3.1, 1}, {0, 3.1, -3.1, 1}}},
      {"subnormal frame values",
       {0, 4 * tiny, -1, 4 * tiny, -4 * tiny, -1, -4 * tiny, 0, -1},
       {{5 * tiny, 0, -1, 1}, {4 * tiny, 0, -1, 1}, {tiny, tiny, -2, 1}, {-0.0, 0, -1, 1},
        {-tiny, -3 * tiny, -0.5, 1}}},
      {"normal frame values, edges subnormal at the point's depth",
       {0, 0x1p-1020, -1, 0x1p-1020, -0x1p-1020, -1, -0x1p-1020, 0, -1},
       {{0x1p-1027, 0, -0.015625, 1}, {0x1p-1025, 0, -0.015625, 1}, {0, 0x1p-1026, -0.015625, 1},
        {-0x1p-1026, 0, -0.015625, 1}}},
  };
}

// Random points spread over the unit frame widened by a fifth, most of them
// close to an edge at their depth, a few in the band and behind the camera.
std::vector<point> random_points(int count) {
  std::mt19937_64 random(0xf9e4);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<point> points;
  for (int i = 0; i < count; ++i) {
    const double depth = i % 17 == 0 ? 0.002 * unit(random) - 0.001 : 10.0 * unit(random) - 0.5;
    const double reach = fabs(depth) * 2.4;
    points.push_back(
        {reach * unit(random) - reach / 2, reach * unit(random) - reach / 2, -depth, 1});
  }
  return points;
}

enum class which { perspective, ortho };

void PrintTo(which w, std::ostream* out) {
  *out << (w == which::perspective ? "perspective" : "ortho");
}

mask_fn* bound(which w) {
  const auto& api = testing_support::viewgate_under_test();
  return w == which::perspective ? api.perspective : api.ortho;
}

std::vector<double> mask_in_default_environment(mask_fn* fn, const std::vector<point>& points,
                                                const double* frame) {
  std::vector<double> mask(points.size(), -1.0);
  fn(mask.data(), &points[0].x, static_cast<int32_t>(points.size()), frame, identity);
  return mask;
}

// Calls `fn` under the host environment and requires the default
// environment's bits and the environment unchanged.
void expect_as_in_default(mask_fn* fn, const host_environment& environment,
                          const std::vector<point>& points, const double* frame,
                          const std::string& what) {
  const std::vector<double> want = mask_in_default_environment(fn, points, frame);
  std::vector<double> got(points.size(), -1.0);
  const auto after = testing_support::state_after_call_under(environment.state, [&] {
    fn(got.data(), &points[0].x, static_cast<int32_t>(points.size()), frame, identity);
  });
  EXPECT_EQ(environment.state, after) << what << ": the environment not handed back as it was";
  for (size_t i = 0; i < points.size(); ++i) {
    if (bits_of(got[i]) != bits_of(want[i])) {
      const point& p = points[i];
      ADD_FAILURE() << what << ", " << points.size() << " points: mask[" << i << "] = " << got[i]
                    << ", default environment gives " << want[i] << " for point (" << p.x << ", "
                    << p.y << ", " << p.z << ", " << p.w << ")";
      return;
    }
  }
}

class ViewgateEnvironment
    : public ::testing::TestWithParam<std::tuple<host_environment, which>> {};

// Each probe alone (the scalar loop) and repeated 23 times (two blocks of
// the widest kernel and a tail of 7, so every lane of every kernel), then a
// random batch.
TEST_P(ViewgateEnvironment, DefaultEnvironmentBitsAndCallersHandedBack) {
  const host_environment& environment = std::get<0>(GetParam());
  mask_fn* fn = bound(std::get<1>(GetParam()));
  for (const probe_set& set : probe_sets()) {
    for (const point& p : set.points) {
      for (int copies : {1, 23}) {
        const std::vector<point> batch(static_cast<size_t>(copies), p);
        expect_as_in_default(fn, environment, batch, set.frame, set.what);
      }
    }
  }
  const double unit_frame[9] = {1, 1, -1, 1, -1, -1, -1, -1, -1};
  expect_as_in_default(fn, environment, random_points(2001), unit_frame, "random points");
}

std::string environment_case_name(
    const ::testing::TestParamInfo<std::tuple<host_environment, which>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == which::perspective ? "_perspective" : "_ortho");
}

INSTANTIATE_TEST_SUITE_P(
    HostEnvironments, ViewgateEnvironment,
    ::testing::Combine(::testing::ValuesIn(testing_support::host_environments()),
                       ::testing::Values(which::perspective, which::ortho)),
    environment_case_name);

// With every exception unmasked, no input makes a call trap: ordinary points
// whose shortcuts overflow, NaN and infinite points, corner z of zero
// (division by zero, 0 / 0), a zero-width rectangle and NaN in the frame.
TEST(ViewgateEnvironment, NoCallTrapsWithExceptionsUnmasked) {
  std::vector<point> points;
  for (const probe_set& set : probe_sets())
    points.insert(points.end(), set.points.begin(), set.points.end());
  const std::vector<point> specials = {
      {NaN, 0, -1, 1},           {0, NaN, -1, 1},    {0, 0, NaN, 1},  {0, 0, -1, NaN},
      {inf, 0, -1, 1},           {-inf, inf, -1, 1}, {0, 0, -inf, 1}, {0, 0, inf, 1},
      {1e308, 1e308, -1e308, 1}, {1e-310, 0, -2, 1}};
  points.insert(points.end(), specials.begin(), specials.end());
  const std::vector<point> randoms = random_points(64);
  points.insert(points.end(), randoms.begin(), randoms.end());
  const double frames[][9] = {
      {1, 1, -1, 1, -1, -1, -1, -1, -1},
      {0.9, 0.9, -0.9, 0.9, -0.9, -0.9, -0.9, -0.9, -0.9},
      {0, 1, 0, 1, -1, 0, -1, 0, 0},   // corner z 0: x / 0 and 0 / 0
      {0, 0, -1, 0, 0, -1, 0, 0, -1},  // zero width and height
      {0, NaN, NaN, inf, -inf, -1, NaN, 0, inf},
  };
  std::vector<double> mask(points.size());
  for (which w : {which::perspective, which::ortho}) {
    mask_fn* fn = bound(w);
    for (const auto& frame : frames) {
      for (int32_t count : {1, 16, static_cast<int32_t>(points.size())}) {
        const std::string outcome = testing_support::outcome_with_traps_unmasked(
            [&] { fn(mask.data(), &points[0].x, count, frame, identity); });
        if (outcome == testing_support::cannot_trap) GTEST_SKIP() << outcome;
        EXPECT_EQ("", outcome) << (w == which::perspective ? "perspective" : "ortho") << ", "
                               << count << " points, frame {" << frame[0] << " " << frame[1]
                               << " " << frame[2] << " ...}";
      }
    }
  }
}

}  // namespace
