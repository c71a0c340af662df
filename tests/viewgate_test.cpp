// viewgate.so as a host sees it: loaded by file name, bound by export name,
// and judged bit for bit.  Every mask value is compared as a bit pattern, so
// a -0.0 in the mask, or an edge one ulp away from where the rounding rules
// put it, fails.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#if defined(_WIN32)
#  include "../common/windows_api.h"
#else
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "doubles.h"
#include "exports.h"
#include "model/viewgate_model.h"
#include "viewgate.h"

namespace {

using mask_fn = void(double*, const double*, int32_t, const double*, const double*);
using point_t = std::array<double, 4>;
using frame_t = std::array<double, 9>;
using matrix_t = std::array<double, 16>;

const testing_support::viewgate_exports& api() { return testing_support::viewgate_under_test(); }

// Each export next to the model of the same camera.
struct camera {
  const char* name;
  bool perspective;
  mask_fn* library;
  mask_fn* model;
};

const std::array<camera, 2>& cameras() {
  static const std::array<camera, 2> both = {{
      {"perspective", true, api().perspective, &model::camera_mask_perspective},
      {"ortho", false, api().ortho, &model::camera_mask_ortho},
  }};
  return both;
}

using model::near_band;
using testing_support::denorm_min;
using testing_support::down;
using testing_support::inf;
using testing_support::max_double;
using testing_support::NaN;
using testing_support::step_ulps;
using testing_support::up;

constexpr uint64_t seen_bits = 0x3FF0000000000000u;  // 1.0
constexpr uint64_t unseen_bits = 0;                 // +0.0, all bits zero
// A NaN payload that no export ever writes: marks memory a call must not touch.
constexpr uint64_t sentinel_bits = 0x7FF8DEADBEEF5A5Au;

using testing_support::bits_of;
using testing_support::from_bits;

const double sentinel = from_bits(sentinel_bits);

// A mask value as a reader wants to see it in a failure message.
std::string mask_name(uint64_t bits) {
  if (bits == seen_bits) return "1.0";
  if (bits == unseen_bits) return "+0.0";
  if (bits == bits_of(-0.0)) return "-0.0";
  if (bits == sentinel_bits) return "untouched";
  char text[40];
  snprintf(text, sizeof text, "bits 0x%016llx", static_cast<unsigned long long>(bits));
  return text;
}

std::string hex_list(const double* values, size_t n) {
  std::string text = "(";
  for (size_t i = 0; i < n; ++i) {
    char one[32];
    snprintf(one, sizeof one, "%s%a", i ? ", " : "", values[i]);
    text += one;
  }
  return text + ")";
}

const matrix_t identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Corners (1, 1, -1), (1, -1, -1), (-1, -1, -1): edges +-1 at depth 1, and
// +-1 everywhere for the orthographic camera.
const frame_t unit_frame = {1, 1, -1, 1, -1, -1, -1, -1, -1};

// Runs one export and returns its mask.  The mask sits between sentinels that
// the call must leave alone.
std::vector<double> run_guarded(mask_fn* export_fn, const std::vector<double>& points,
                                const double* frame, const double* world_to_camera) {
  constexpr size_t guard = 4;
  const size_t count = points.size() / 4;
  std::vector<double> buffer(guard + count + guard, sentinel);
  export_fn(buffer.data() + guard, points.data(), static_cast<int32_t>(count), frame,
            world_to_camera);
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (i >= guard && i < guard + count) continue;
    EXPECT_EQ(mask_name(bits_of(buffer[i])), "untouched")
        << "mask element " << static_cast<int64_t>(i) - static_cast<int64_t>(guard)
        << " lies outside the " << count << " points";
  }
  return std::vector<double>(buffer.begin() + guard, buffer.begin() + guard + count);
}

// The mask value of a single point.  The point is passed as a batch of
// copies long enough to fill whole blocks of the widest vector unit and leave
// a tail, so that vector and scalar code both judge it; every copy must agree.
uint64_t one_point(mask_fn* export_fn, const point_t& point, const frame_t& frame,
                   const matrix_t& world_to_camera) {
  constexpr size_t copies = 19;
  std::vector<double> points;
  for (size_t i = 0; i < copies; ++i) points.insert(points.end(), point.begin(), point.end());
  const std::vector<double> mask =
      run_guarded(export_fn, points, frame.data(), world_to_camera.data());
  for (size_t i = 1; i < copies; ++i)
    EXPECT_EQ(mask_name(bits_of(mask[i])), mask_name(bits_of(mask[0]))) << "copy " << i << " of the point disagrees with copy 0";
  return bits_of(mask[0]);
}

// Compares a mask the library wrote with the model's, bit for bit, and names
// the first few points that differ.
::testing::AssertionResult matches_model(const camera& cam, const double* mask,
                                         const double* points, size_t count,
                                         const double* frame, const double* world_to_camera) {
  std::vector<double> want(count);
  cam.model(want.data(), points, static_cast<int32_t>(count), frame, world_to_camera);
  std::string report;
  size_t differing = 0;
  for (size_t i = 0; i < count; ++i) {
    if (bits_of(mask[i]) == bits_of(want[i])) continue;
    if (++differing <= 5) {
      report += "\n  point " + std::to_string(i) + " " + hex_list(points + 4 * i, 4) +
                ": library " + mask_name(bits_of(mask[i])) + ", model " +
                mask_name(bits_of(want[i]));
    }
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << cam.name << ": " << differing << " of " << count << " mask values differ" << report
         << "\n  frame " << hex_list(frame, 9) << "\n  world_to_camera "
         << hex_list(world_to_camera, 16);
}

// ---------------------------------------------------------------------------
// Single points with a known answer.

struct fixed_case {
  const char* what;
  point_t point;
  double perspective;  // the mask value each export must write
  double ortho;
  frame_t frame = unit_frame;
  matrix_t world_to_camera = identity;
};

void expect_case(const fixed_case& c) {
  SCOPED_TRACE(c.what);
  for (const camera& cam : cameras()) {
    const uint64_t want = bits_of(cam.perspective ? c.perspective : c.ortho);
    ASSERT_EQ(mask_name(one_point(cam.model, c.point, c.frame, c.world_to_camera)),
              mask_name(want))
        << cam.name << ": the case itself disagrees with the model";
    EXPECT_EQ(mask_name(one_point(cam.library, c.point, c.frame, c.world_to_camera)),
              mask_name(want))
        << cam.name;
  }
}

TEST(ViewgateCases, UnitFrameEdgesAreInclusive) {
  const fixed_case cases[] = {
      {"centre of the view", {0, 0, -1, 1}, 1, 1},
      {"right edge at depth 2", {2, 0, -2, 1}, 1, 0},
      {"left edge at depth 2", {-2, 0, -2, 1}, 1, 0},
      {"top edge at depth 3", {0, 3, -3, 1}, 1, 0},
      {"bottom edge at depth 3", {0, -3, -3, 1}, 1, 0},
      {"corner at depth 2", {2, 2, -2, 1}, 1, 0},
      {"past the right edge at depth 2", {2.1, 0, -2, 1}, 0, 0},
      {"fixed edges' corners", {1, -1, -5, 1}, 1, 1},
      {"fixed left edge", {-1, 0.5, -5, 1}, 1, 1},
      // (1 + 2^-52) + 1 rounds to 2, so frame_x is exactly 1.
      {"one ulp past the fixed right edge rounds onto it", {up(1.0), 0, -5, 1}, 1, 1},
      {"two ulps past the fixed right edge", {up(up(1.0)), 0, -5, 1}, 1, 0},
      // The numerator -2^-52 stays negative.
      {"one ulp past the fixed left edge", {down(-1.0), 0, -5, 1}, 1, 0},
      {"one ulp past the fixed bottom edge", {0, down(-1.0), -5, 1}, 1, 0},
      {"behind the camera, inside the rectangle", {0.5, 0.5, 5, 1}, 0, 0},
      {"behind the camera, on its axis", {0, 0, 1, 1}, 0, 0},
  };
  for (const fixed_case& c : cases) expect_case(c);
}

TEST(ViewgateCases, NearBandIsStrictAndIgnoresTheRectangle) {
  // x = 100 lies outside every rectangle here, so only the band can see it.
  const fixed_case cases[] = {
      {"depth -0.0", {100, 100, 0.0, 1}, 1, 1},
      {"depth +0.0 (every product -0)", {-5, -5, -0.0, -1}, 1, 1},
      {"depth 0.0005", {100, 100, -0.0005, 1}, 1, 1},
      {"depth -0.0005, just behind the camera", {100, 100, 0.0005, 1}, 1, 1},
      {"depth exactly 0.001", {100, 0, -near_band, 1}, 0, 0},
      {"depth just below 0.001", {100, 0, -down(near_band), 1}, 1, 1},
      {"depth just above 0.001", {100, 0, -up(near_band), 1}, 0, 0},
      {"depth exactly -0.001", {0, 0, near_band, 1}, 0, 0},
      {"depth just above -0.001", {0, 0, down(near_band), 1}, 1, 1},
      {"depth just below -0.001", {0, 0, up(near_band), 1}, 0, 0},
      {"depth 0.001 inside the rectangle", {0, 0, -near_band, 1}, 1, 1},
      {"depth subnormal", {100, 100, -denorm_min, 1}, 1, 1},
      {"band with infinite translation in x",
       {0, 0, -0.0005, 1},
       1,
       1,
       unit_frame,
       {1, 0, 0, inf, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"band with NaN cam_y",
       {0, 0, -0.0005, 1},
       1,
       1,
       unit_frame,
       {1, 0, 0, 0, 0, 1, 0, NaN, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"band with a frame full of NaN", {0, 0, -0.0005, 1}, 1, 1, {NaN, NaN, NaN, NaN, NaN, NaN,
                                                                   NaN, NaN, NaN}},
  };
  for (const fixed_case& c : cases) expect_case(c);
}

TEST(ViewgateCases, RowsAreSummedLeftToRightFromRoundedProducts) {
  // With the point (1, 1, 1, 1) each row's four products are its elements.
  // The frame gives left 0, right 1, bottom 0 and top 1 at depth 1 for both
  // cameras, so cam_x = 1 is on the right edge and 1 + 2^-52 is past it.
  const double tiny = std::ldexp(1.0, -53);
  const frame_t frame = {1, 1, -1, 1, 0, -1, 0, 0, -1};
  const point_t ones = {1, 1, 1, 1};
  // A quarter-and-a-bit of an ulp of 0.001: two of them added to -0.001 one
  // at a time vanish, added together first they move it by one ulp.
  const double third_ulp = 3 * std::ldexp(1.0, -65);
  const double big = 1 + std::ldexp(1.0, -52);
  const fixed_case cases[] = {
      {"x: 1 first, tiny terms vanish", ones, 1, 1, frame,
       {1, tiny, tiny, 0, 0, 0, 0, 0.5, 0, 0, -1, 0, 0, 0, 0, 0}},
      {"x: tiny terms first add up", ones, 0, 0, frame,
       {tiny, tiny, 1, 0, 0, 0, 0, 0.5, 0, 0, -1, 0, 0, 0, 0, 0}},
      {"x: not summed as two pairs (1 + 0) + (tiny + tiny)", ones, 1, 1, frame,
       {1, 0, tiny, tiny, 0, 0, 0, 0.5, 0, 0, -1, 0, 0, 0, 0, 0}},
      {"x: not summed as two pairs (1 + tiny) + (0 + tiny)", ones, 1, 1, frame,
       {1, tiny, 0, tiny, 0, 0, 0, 0.5, 0, 0, -1, 0, 0, 0, 0, 0}},
      {"y: 1 first, tiny terms vanish", ones, 1, 1, frame,
       {0, 0, 0, 0.5, 1, tiny, tiny, 0, 0, 0, -1, 0, 0, 0, 0, 0}},
      {"y: tiny terms first add up", ones, 0, 0, frame,
       {0, 0, 0, 0.5, tiny, tiny, 1, 0, 0, 0, -1, 0, 0, 0, 0, 0}},
      {"y: not summed as two pairs", ones, 1, 1, frame,
       {0, 0, 0, 0.5, 1, 0, tiny, tiny, 0, 0, -1, 0, 0, 0, 0, 0}},
      // cam_x = 5 is outside, so the band alone decides.
      {"depth: -0.001 first stays -0.001, outside the band", ones, 0, 0, frame,
       {0, 0, 0, 5, 0, 0, 0, 0.5, -near_band, third_ulp, third_ulp, 0, 0, 0, 0, 0}},
      {"depth: small terms first move it into the band", ones, 1, 1, frame,
       {0, 0, 0, 5, 0, 0, 0, 0.5, third_ulp, third_ulp, -near_band, 0, 0, 0, 0, 0}},
      {"depth: not summed as two pairs", ones, 0, 0, frame,
       {0, 0, 0, 5, 0, 0, 0, 0.5, -near_band, 0, third_ulp, third_ulp, 0, 0, 0, 0}},
      // (1 + 2^-52)^2 rounds to 1 + 2^-51 before the sum, which then is 0
      // exactly: on the left edge.  A fused multiply-add would leave -2^-104.
      {"each product is rounded on its own", {big, 1, 1, 1}, 1, 1, frame,
       {-big, 1 + std::ldexp(1.0, -51), 0, 0, 0, 0, 0, 0.5, 0, 0, -1, 0, 0, 0, 0, 0}},
  };
  for (const fixed_case& c : cases) expect_case(c);
}

TEST(ViewgateCases, PerspectiveEdgesDivideCornerZByDepthFirst) {
  // -(v / (cz / depth)) with v = -0.9, cz = -0.9, depth = 3.1 rounds to the
  // double just above -3.1, so a point at exactly -3.1 falls outside; the
  // other orders of the same arithmetic put it on the edge.
  const frame_t frame = {0.9, 0.9, -0.9, 0.9, -0.9, -0.9, -0.9, -0.9, -0.9};
  const fixed_case cases[] = {
      {"left edge at depth 3.1", {-3.1, 0, -3.1, 1}, 0, 0, frame},
      {"bottom edge at depth 3.1", {0, -3.1, -3.1, 1}, 0, 0, frame},
      {"right edge at depth 3.1", {3.1, 0, -3.1, 1}, 1, 0, frame},
      {"top edge at depth 3.1", {0, 3.1, -3.1, 1}, 1, 0, frame},
      {"one ulp inside the left edge", {up(-3.1), 0, -3.1, 1}, 1, 0, frame},
  };
  for (const fixed_case& c : cases) expect_case(c);
}

TEST(ViewgateCases, FramePositionIsOneDivisionOfRoundedDifferences) {
  // b * (1 / b) is 1 + 2^-52 for this b, and 1 / b is infinite for the
  // smallest subnormal: only a true division keeps these edges inclusive.
  // Quotients below the smallest subnormal show that the division is rounded
  // as such, ties to even.
  const double wide = 0x1.b9d179e0ede6fp+1023;
  const frame_t wide_frame = {0, 1, -1, wide, -1, -1, 0, 0, -1};
  const frame_t narrow_frame = {0, denorm_min, -1, denorm_min, 0, -1, 0, 0, -1};
  // Left and bottom at +0 for both cameras at depth 1.
  const frame_t zero_left_width_2 = {0, 2, -1, 2, 0, -1, 0, 0, -1};
  const frame_t zero_left_width_3 = {0, 3, -1, 3, 0, -1, 0, 0, -1};
  const fixed_case cases[] = {
      {"right edge of a very wide rectangle", {wide, 0, -1, 1}, 1, 1, wide_frame},
      {"right edge of a subnormal-wide rectangle", {denorm_min, denorm_min, -1, 1}, 1, 1,
       narrow_frame},
      {"left edge of a subnormal-wide rectangle", {0, 0, -1, 1}, 1, 1, narrow_frame},
      // Just left of a left edge at 0 the quotient is a tiny negative number;
      // it passes when it rounds to -0.0 (the tie included) and fails when it
      // rounds to the smallest negative subnormal.
      {"-2^-1074 / 2 ties to -0", {-denorm_min, 1, -1, 1}, 1, 1, zero_left_width_2},
      {"-2^-1073 / 2 is -2^-1074", {-2 * denorm_min, 1, -1, 1}, 0, 0, zero_left_width_2},
      {"-2^-1074 / 3 rounds to -0", {-denorm_min, 1, -1, 1}, 1, 1, zero_left_width_3},
      {"-2^-1073 / 3 rounds to -2^-1074", {-2 * denorm_min, 1, -1, 1}, 0, 0, zero_left_width_3},
      {"-2^-1074 below a zero bottom, height 2", {1, -denorm_min, -1, 1}, 1, 1,
       zero_left_width_2},
  };
  for (const fixed_case& c : cases) expect_case(c);
}

TEST(ViewgateCases, WeightMultipliesTranslationAndDividesNothing) {
  const matrix_t shift_x = {1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const matrix_t depth_from_w = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 1};
  const matrix_t shift_x_by_2 = {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const fixed_case cases[] = {
      {"w = 2 is no divisor", {1.5, 0, -1, 2}, 0, 0},
      {"translation 0.5 times w = 1 reaches the right edge", {0.5, 0, -1, 1}, 1, 1, unit_frame,
       shift_x},
      {"translation 0.5 times w = 2 passes it", {0.5, 0, -1, 2}, 0, 0, unit_frame, shift_x},
      {"translation 2 times w = 0.5", {0, 0, -1, 0.5}, 1, 1, unit_frame, shift_x_by_2},
      {"depth 1 from the translation", {0, 0, 0, 1}, 1, 1, unit_frame, depth_from_w},
      {"w = 0 removes the translation: depth -0", {7, 0, 0, 0}, 1, 1, unit_frame, depth_from_w},
      {"w = -1 puts the point behind", {0, 0, 0, -1}, 0, 0, unit_frame, depth_from_w},
  };
  for (const fixed_case& c : cases) expect_case(c);
}

TEST(ViewgateCases, DegenerateRectangles) {
  const point_t ahead = {0, 0, -1, 1};
  const fixed_case cases[] = {
      {"zero width", ahead, 0, 0, {1, 1, -1, 0, -1, -1, 0, -1, -1}},
      {"zero width, point beside it", {0.5, 0, -1, 1}, 0, 0, {1, 1, -1, 0, -1, -1, 0, -1, -1}},
      {"zero height", ahead, 0, 0, {1, 0, -1, 1, 0, -1, -1, -1, -1}},
      {"zero width from -0 and +0", ahead, 0, 0, {1, 1, -1, 0.0, -1, -1, -0.0, -1, -1}},
      // right = -inf, bottom = +inf: frame_y is inf / inf.
      {"corner 1 at z 0", ahead, 0, 1, {1, 1, -1, 1, -1, 0.0, -1, -1, -1}},
      // top = -inf: frame_y = 1 / -inf = -0.0, which is >= 0.
      {"corner 0 at z +0", ahead, 1, 1, {1, 1, 0.0, 1, -1, -1, -1, -1, -1}},
      // top = +inf: frame_y = +0.0.
      {"corner 0 at z -0", ahead, 1, 1, {1, 1, -0.0, 1, -1, -1, -1, -1, -1}},
      {"corner 2 at z 0", ahead, 0, 1, {1, 1, -1, 1, -1, -1, -1, -1, 0.0}},
      {"edge value 0 at corner z 0", ahead, 0, 1, {0, 0, 0.0, 1, -1, -1, -1, -1, -1}},
      {"corner 0 at z NaN", ahead, 0, 1, {1, 1, NaN, 1, -1, -1, -1, -1, -1}},
      {"corner 1 at z NaN", ahead, 0, 1, {1, 1, -1, 1, -1, NaN, -1, -1, -1}},
      {"corner 2 at z NaN", ahead, 0, 1, {1, 1, -1, 1, -1, -1, -1, -1, NaN}},
      {"every corner z NaN, point in the band", {0, 0, -0.0005, 1}, 1, 1,
       {1, 1, NaN, 1, -1, NaN, -1, -1, NaN}},
      {"infinite corner z: edges 0 and -0", ahead, 0, 1, {1, 1, -inf, 1, -1, -inf, -1, -1, -inf}},
  };
  for (const fixed_case& c : cases) expect_case(c);
}

// ---------------------------------------------------------------------------
// Non-finite values in every input.

// Inside both views: edges +-2 at depth 2 and +-1 for the fixed frame.
const point_t seen_point = {0.25, -0.5, -2, 1};
const point_t band_point = {0.25, -0.5, -0.0005, 1};
const double non_finite[] = {NaN, -NaN, inf, -inf};

TEST(ViewgateNonFinite, AnyPointCoordinate) {
  // Through the identity matrix a non-finite coordinate meets a zero in the
  // other rows, and 0 * inf is NaN: the depth is NaN whichever coordinate it is.
  for (int coordinate = 0; coordinate < 4; ++coordinate) {
    for (double value : non_finite) {
      for (const point_t& base : {seen_point, band_point}) {
        fixed_case c = {"", base, 0, 0};
        c.point[coordinate] = value;
        SCOPED_TRACE("coordinate " + std::to_string(coordinate) + " = " + std::to_string(value) +
                     ", depth " + std::to_string(-base[2]));
        expect_case(c);
      }
    }
  }
}


TEST(ViewgateNonFinite, AnyMatrixElement) {
  const point_t probes[] = {seen_point, band_point};
  for (int element = 0; element < 16; ++element) {
    const int row = element / 4;
    for (double value : non_finite) {
      matrix_t m = identity;
      m[element] = value;
      for (int probe = 0; probe < 2; ++probe) {
        const bool in_band = probe == 1;
        SCOPED_TRACE("world_to_camera[" + std::to_string(element) + "] = " +
                     std::to_string(value) + (in_band ? ", point in the band" : ""));
        for (const camera& cam : cameras()) {
          const std::string got = mask_name(one_point(cam.library, probes[probe], unit_frame, m));
          EXPECT_EQ(got, mask_name(one_point(cam.model, probes[probe], unit_frame, m)))
              << cam.name;
          // Row 3 is never used; a NaN elsewhere poisons its camera
          // coordinate, and only the depth matters inside the band.
          if (row == 3) {
            EXPECT_EQ(got, "1.0") << cam.name;
          } else if (std::isnan(value)) {
            EXPECT_EQ(got, row == 2 || !in_band ? "+0.0" : "1.0") << cam.name;
          }
        }
      }
    }
  }
}

// Frame elements that take part in each camera's edges.
bool frame_element_used(const camera& cam, int element) {
  static const bool used_by_perspective[9] = {false, true, true, true, true,
                                              true,  true, false, true};
  static const bool used_by_ortho[9] = {false, true, false, true, true,
                                        false, true, false, false};
  return cam.perspective ? used_by_perspective[element] : used_by_ortho[element];
}

TEST(ViewgateNonFinite, AnyFrameElement) {
  const double values[] = {NaN, -NaN, inf, -inf, 0.0, -0.0, denorm_min, -max_double};
  const point_t probes[] = {seen_point, band_point};
  for (int element = 0; element < 9; ++element) {
    for (double value : values) {
      frame_t frame = unit_frame;
      frame[element] = value;
      for (int probe = 0; probe < 2; ++probe) {
        const bool in_band = probe == 1;
        SCOPED_TRACE("frame[" + std::to_string(element) + "] = " + std::to_string(value) +
                     (in_band ? ", point in the band" : ""));
        for (const camera& cam : cameras()) {
          const std::string got = mask_name(one_point(cam.library, probes[probe], frame, identity));
          EXPECT_EQ(got, mask_name(one_point(cam.model, probes[probe], frame, identity)))
              << cam.name;
          if (in_band || !frame_element_used(cam, element)) {
            EXPECT_EQ(got, "1.0") << cam.name;
          } else if (std::isnan(value)) {
            EXPECT_EQ(got, "+0.0") << cam.name;
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Points placed where the rounding decides.

struct rectangle {
  double left, right, bottom, top;
};

// Where each camera's edges lie at `depth`.  Only used to place points on and
// next to the edges; the model judges them.
rectangle edges_at(const frame_t& frame, bool perspective, double depth) {
  if (!perspective) return {frame[6], frame[3], frame[4], frame[1]};
  auto moved = [depth](double value, double corner_z) { return -(value / (corner_z / depth)); };
  return {moved(frame[6], frame[8]), moved(frame[3], frame[5]), moved(frame[4], frame[5]),
          moved(frame[1], frame[2])};
}

double middle(double a, double b) {
  const double mid = a / 2 + b / 2;
  return std::isfinite(mid) ? mid : 0.0;
}

// Depths at which points are placed on the edges: the band limits and their
// neighbours, ordinary and extreme distances, and points behind the camera
// (whose edges are still computed, then rejected by the depth test).
const std::vector<double>& placement_depths() {
  static const std::vector<double> depths = {
      near_band, up(near_band), 0.5, 0.9, 1, 1.3, 2, 3.1, 7.25, 1000, 1e150, 1e300,
      -near_band, down(-near_band), -2, -3.1};
  return depths;
}

// Points that the band, the depth test or a non-finite value decides.
const std::vector<point_t>& decided_points() {
  static const std::vector<point_t> points = {
      {100, 100, -0.0005, 1},     {100, 100, 0.0005, 1},   {5, 5, 0.0, 1},
      {-5, -5, -0.0, -1},         {100, 0, -near_band, 1}, {100, 0, -down(near_band), 1},
      {100, 0, -up(near_band), 1}, {0, 0, near_band, 1},   {0, 0, down(near_band), 1},
      {0, 0, up(near_band), 1},   {NaN, 0, -1, 1},         {0, NaN, -1, 1},
      {0, 0, NaN, 1},             {0, 0, -1, NaN},         {inf, 0, -1, 1},
      {0, -inf, -1, 1},           {0, 0, -inf, 1},         {0, 0, -1, inf},
      {denorm_min, -denorm_min, -1, 1}, {max_double, -max_double, -max_double, 1},
      {0.5, 0.5, 5, 1},           {0, 0, -1, 1},           {0, 0, -1, 0},
  };
  return points;
}

// Through the identity matrix: points on each edge and up to two ulps either
// side, on each corner and one ulp around it, at every placement depth; then
// the decided points.  Identity makes x, y and -z the point's cam_x, cam_y and
// depth exactly.
std::vector<double> edge_points(const frame_t& frame, bool perspective) {
  std::vector<double> points;
  auto add = [&points](double cam_x, double cam_y, double depth) {
    points.insert(points.end(), {cam_x, cam_y, -depth, 1.0});
  };
  for (double depth : placement_depths()) {
    const rectangle edge = edges_at(frame, perspective, depth);
    const double mid_x = middle(edge.left, edge.right);
    const double mid_y = middle(edge.bottom, edge.top);
    for (int ulps = -2; ulps <= 2; ++ulps) {
      add(step_ulps(edge.left, ulps), mid_y, depth);
      add(step_ulps(edge.right, ulps), mid_y, depth);
      add(mid_x, step_ulps(edge.bottom, ulps), depth);
      add(mid_x, step_ulps(edge.top, ulps), depth);
    }
    for (double corner_x : {edge.left, edge.right})
      for (double corner_y : {edge.bottom, edge.top})
        for (int dx = -1; dx <= 1; ++dx)
          for (int dy = -1; dy <= 1; ++dy)
            add(step_ulps(corner_x, dx), step_ulps(corner_y, dy), depth);
  }
  for (const point_t& p : decided_points()) points.insert(points.end(), p.begin(), p.end());
  return points;
}

// Returns whether two masks agree bit for bit, naming the first difference.
::testing::AssertionResult same_masks(const std::vector<double>& got,
                                      const std::vector<double>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < got.size(); ++i) {
    if (bits_of(got[i]) != bits_of(want[i])) {
      return ::testing::AssertionFailure() << "point " << i << ": " << mask_name(bits_of(got[i]))
                                           << " instead of " << mask_name(bits_of(want[i]));
    }
  }
  return ::testing::AssertionSuccess();
}

const frame_t asymmetric_frame = {0.3, 0.7, -1.5, 1.1, -0.4, -1.25, -0.6, 0.2, -2.5};

TEST(ViewgateUnused, MatrixRow3AndUnusedFrameElementsHaveNoEffect) {
  const double poisons[] = {NaN, -NaN, inf, -inf, 0.0, -0.0, denorm_min, -max_double, 12345.5};
  for (const frame_t& frame : {unit_frame, asymmetric_frame}) {
    for (const camera& cam : cameras()) {
      SCOPED_TRACE(cam.name);
      const std::vector<double> points = edge_points(frame, cam.perspective);
      const std::vector<double> clean = run_guarded(cam.library, points, frame.data(),
                                                    identity.data());
      EXPECT_TRUE(matches_model(cam, clean.data(), points.data(), clean.size(), frame.data(),
                                identity.data()));
      for (double poison : poisons) {
        SCOPED_TRACE("unused values " + std::to_string(poison));
        matrix_t m = identity;
        for (int element = 12; element < 16; ++element) m[element] = poison;
        EXPECT_TRUE(same_masks(run_guarded(cam.library, points, frame.data(), m.data()), clean))
            << "row 3 of world_to_camera";
        frame_t poisoned = frame;
        for (int element = 0; element < 9; ++element)
          if (!frame_element_used(cam, element)) poisoned[element] = poison;
        EXPECT_TRUE(same_masks(
            run_guarded(cam.library, points, poisoned.data(), identity.data()), clean))
            << "unused frame elements";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Batches.

TEST(ViewgateBatch, PointsAreIndependent) {
  const std::vector<double> batch = {0, 0,  -1, 1, 3,  0,  -1,      1, 0,         0, 1,  1,
                                     7, 7, -0.0001, 1, -1, -1, -1, 1, 1.0000001, 0, -1, 1};
  const double want[] = {1, 0, 0, 1, 1, 0};
  for (const camera& cam : cameras()) {
    const std::vector<double> mask =
        run_guarded(cam.library, batch, unit_frame.data(), identity.data());
    for (size_t i = 0; i < 6; ++i)
      EXPECT_EQ(mask_name(bits_of(mask[i])), mask_name(bits_of(want[i])))
          << cam.name << ", point " << i;
  }
  // A long mixed batch, forwards and backwards: each point gets what it gets
  // on its own.
  for (const camera& cam : cameras()) {
    SCOPED_TRACE(cam.name);
    const std::vector<double> points = edge_points(asymmetric_frame, cam.perspective);
    const size_t count = points.size() / 4;
    std::vector<double> reversed;
    for (size_t i = count; i-- > 0;)
      reversed.insert(reversed.end(), points.begin() + 4 * i, points.begin() + 4 * i + 4);
    const std::vector<double> forwards =
        run_guarded(cam.library, points, asymmetric_frame.data(), identity.data());
    const std::vector<double> backwards =
        run_guarded(cam.library, reversed, asymmetric_frame.data(), identity.data());
    for (size_t i = 0; i < count; ++i) {
      point_t alone;
      std::copy(points.begin() + 4 * i, points.begin() + 4 * i + 4, alone.begin());
      const uint64_t single = one_point(cam.library, alone, asymmetric_frame, identity);
      ASSERT_EQ(mask_name(bits_of(forwards[i])), mask_name(single)) << "point " << i;
      ASSERT_EQ(mask_name(bits_of(backwards[count - 1 - i])), mask_name(single))
          << "point " << i;
    }
  }
}

TEST(ViewgateBatch, CountZeroOrLessTouchesNothing) {
  for (int32_t count : {0, -1, -2, -4096, std::numeric_limits<int32_t>::min()}) {
    for (const camera& cam : cameras()) {
      std::vector<double> mask(16, sentinel);
      // No points at all: any read of them would fault.
      cam.library(mask.data(), nullptr, count, unit_frame.data(), identity.data());
      for (size_t i = 0; i < mask.size(); ++i)
        EXPECT_EQ(mask_name(bits_of(mask[i])), "untouched")
            << cam.name << ", count " << count << ", element " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Every shape a vector kernel may take: tails of every length, arrays at odd
// offsets, arrays that end against an inaccessible page, and frames whose
// corner z values or edge magnitudes are equal, nearly equal or equal but of
// opposite sign, where a kernel that shares work between edges would go wrong.

// Doubles that end right before an inaccessible page, so that any read or
// write past the end of an array placed there faults in every build.  All of
// it holds the sentinel until a caller places an array.
class fenced_doubles {
 public:
#if defined(_WIN32)
  explicit fenced_doubles(size_t capacity) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
    usable_bytes_ = (capacity * sizeof(double) + page - 1) / page * page;
    mapping_bytes_ = usable_bytes_ + page;
    mapping_ = VirtualAlloc(nullptr, mapping_bytes_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD previous;
    if (mapping_ == nullptr || !VirtualProtect(static_cast<char*>(mapping_) + usable_bytes_, page,
                                               PAGE_NOACCESS, &previous)) {
      fprintf(stderr, "fenced_doubles: error %lu\n", static_cast<unsigned long>(GetLastError()));
      abort();
    }
  }
  ~fenced_doubles() { VirtualFree(mapping_, 0, MEM_RELEASE); }
#else
  explicit fenced_doubles(size_t capacity) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    usable_bytes_ = (capacity * sizeof(double) + page - 1) / page * page;
    mapping_bytes_ = usable_bytes_ + page;
    mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
    if (mapping_ == MAP_FAILED ||
        mprotect(static_cast<char*>(mapping_) + usable_bytes_, page, PROT_NONE) != 0) {
      perror("fenced_doubles");
      abort();
    }
  }
  ~fenced_doubles() { munmap(mapping_, mapping_bytes_); }
#endif
  fenced_doubles(const fenced_doubles&) = delete;
  fenced_doubles& operator=(const fenced_doubles&) = delete;

  // Room for n doubles, `gap` doubles short of the fence; everything else in
  // the stretch is reset to the sentinel.
  double* place(size_t n, size_t gap) {
    std::fill(begin(), end(), sentinel);
    return end() - gap - n;
  }

  // How many doubles outside [data, data + n) no longer hold the sentinel.
  size_t touched_outside(const double* data, size_t n) const {
    size_t touched = 0;
    for (const double* p = begin(); p != end(); ++p)
      if ((p < data || p >= data + n) && bits_of(*p) != sentinel_bits) ++touched;
    return touched;
  }

 private:
  double* begin() const { return static_cast<double*>(mapping_); }
  double* end() const { return begin() + usable_bytes_ / sizeof(double); }

  void* mapping_ = nullptr;
  size_t usable_bytes_ = 0;
  size_t mapping_bytes_ = 0;
};

struct named_frame {
  const char* what;
  frame_t frame;
};

const std::vector<named_frame>& kernel_frames() {
  static const std::vector<named_frame> frames = {
      // Perspective shapes.
      {"corner z all equal, symmetric edges", unit_frame},
      {"corner z all equal, asymmetric edges", {0.3, 0.7, -1.5, 1.1, -0.4, -1.5, -0.6, 0.2, -1.5}},
      {"corner z 0 and 1 equal", {0.3, 0.7, -1.5, 1.1, -0.4, -1.5, -0.6, 0.2, -2.5}},
      {"corner z 1 and 2 equal", {0.3, 0.7, -0.5, 1.1, -0.4, -1.5, -0.6, 0.2, -1.5}},
      {"corner z 0 and 2 equal", {0.3, 0.7, -1.5, 1.1, -0.4, -0.9, -0.6, 0.2, -1.5}},
      {"corner z all different", {0.9, 0.9, -0.9, 0.9, -0.9, -1.1, -0.9, -0.9, -1.3}},
      {"left = -right exactly, corner z differ", {0, 0.75, -1, 0.9, -0.75, -1.25, -0.9, 0, -0.8}},
      {"left = -right exactly, corner z one ulp apart",
       {0, 0.75, -1, 0.9, -0.75, -1.25, -0.9, 0, up(-1.25)}},
      {"top = -bottom exactly, corner z one ulp apart",
       {0, 0.75, down(-1.25), 0.9, -0.75, -1.25, -0.4, 0, -1.25}},
      {"every edge magnitude equal, signs mirrored", {0, -0.9, -0.9, -0.9, 0.9, -0.9, 0.9, 0, -0.9}},
      {"every edge magnitude equal, corner z differ", {0, 0.6, -0.7, 0.6, -0.6, -0.9, -0.6, 0, -1.1}},
      {"top = -left and right = -bottom, corner z differ",
       {0, 0.6, -0.7, 0.45, -0.45, -0.9, -0.6, 0, -1.1}},
      {"corner z +0 and -0", {1, 1, 0.0, 1, -1, -1, -1, -1, -0.0}},
      {"corner z -0 beside +0", {1, 1, -1, 1, -1, -0.0, -1, -1, 0.0}},
      {"corner z of opposite signs", {1, 1, 1, 1, -1, -1, -1, -1, 1}},
      // A positive corner z turns the sign of its edges: here left and top.
      {"positive corner z under a negative left value", {0, 1, -1, 1, -1, -1, -0.5, 0, 1}},
      {"positive corner z under a negative top value", {0, -0.5, 1, 1, -1, -1, -1, 0, -1}},
      {"corner z equal magnitude, opposite signs, left = -right",
       {0, 1, -1, 1, -1, 1, -1, 0, -1}},
      {"subnormal and tiny corner z", {1, 1, -1e-300, 1, -1, -denorm_min, -1, -1, -1e-310}},
      {"huge edges", {0, 1e300, -1, 1e308, -1e308, -1, -1e308, 0, -1}},
      {"huge corner z", {0, 1, -1e308, 1, -1, -max_double, -1, 0, -1e300}},
      {"infinite edges", {0, inf, -1, 1, -inf, -1, -1, 0, -1}},
      {"infinite corner z", {0, 1, -inf, 1, -1, -1, -1, 0, -inf}},
      {"NaN corner z", {0, 1, -1, 1, -1, NaN, -1, 0, -1}},
      // Left and bottom at zero: a subnormal step past them gives a quotient
      // that rounds to -0.0 or not, depending on the width.
      {"zero left and bottom, width and height 2", {0, 2, -1, 2, 0, -1, 0, 0, -1}},
      {"negative zero left and bottom, width and height 3", {0, 3, -1, 3, -0.0, -1, -0.0, 0, -1}},
      // Orthographic shapes; their z values are garbage for the fixed
      // camera and meaningful to the perspective one.
      {"asymmetric", {NaN, 0.7, NaN, 1.1, -0.4, NaN, -0.6, NaN, NaN}},
      {"right < left", {0, 1, -1, -1, -1, -1, 1, 0, -1}},
      {"top < bottom", {0, -1, -1, 1, 1, -1, -1, 0, -1}},
      {"both reversed, asymmetric", {0, -0.3, -2, -0.6, 0.8, -2, 1.7, 0, -2}},
      {"negative zero left and top", {0, -0.0, -1, 1, -1, -1, -0.0, 0, -1}},
      {"negative zero bottom and right", {0, 1, -1, -0.0, -0.0, -1, -1, 0, -1}},
      {"zero width from +0 and -0", {0, 1, -1, 0.0, -1, -1, -0.0, 0, -1}},
      {"infinite left", {0, 1, -1, 1, -1, -1, -inf, 0, -1}},
      {"infinite right", {0, 1, -1, inf, -1, -1, -1, 0, -1}},
      {"infinite left and right", {0, 1, -1, inf, -1, -1, -inf, 0, -1}},
      {"infinite top, reversed", {0, -inf, -1, 1, inf, -1, -1, 0, -1}},
      {"subnormal edges", {0, denorm_min, -1, 1e-310, -denorm_min, -1, -1e-310, 0, -1}},
      {"width overflows", {0, 1e308, -1, 1.5e308, -1e308, -1, -1.5e308, 0, -1}},
      {"NaN edge", {0, 1, -1, NaN, -1, -1, -1, 0, -1}},
  };
  return frames;
}

TEST(ViewgateKernels, TailsOffsetsAndFrameShapesMatchModel) {
  for (const named_frame& shape : kernel_frames()) {
    SCOPED_TRACE(shape.what);
    const double* frame = shape.frame.data();
    for (const camera& cam : cameras()) {
      const std::vector<double> pool = edge_points(shape.frame, cam.perspective);
      const size_t pool_count = pool.size() / 4;
      fenced_doubles mask_area(pool_count + 8);
      fenced_doubles point_area(4 * pool_count + 8);
      // Runs `count` points of the pool from `first` on (wrapping round), with
      // each array either flush against its fence or one double short of it.
      auto check = [&](size_t first, size_t count, size_t mask_gap, size_t point_gap) {
        double* mask = mask_area.place(count, mask_gap);
        double* points = point_area.place(4 * count, point_gap);
        for (size_t i = 0; i < count; ++i)
          std::copy_n(pool.data() + 4 * ((first + i) % pool_count), 4, points + 4 * i);
        cam.library(mask, points, static_cast<int32_t>(count), frame, identity.data());
        const size_t stray = mask_area.touched_outside(mask, count);
        EXPECT_EQ(stray, 0u) << cam.name << ": " << count << " points, " << stray
                             << " doubles written outside the mask";
        EXPECT_EQ(point_area.touched_outside(points, 4 * count), 0u);
        return matches_model(cam, mask, points, count, frame, identity.data());
      };
      for (size_t count = 1; count <= 40; ++count)
        for (size_t mask_gap = 0; mask_gap < 2; ++mask_gap)
          for (size_t point_gap = 0; point_gap < 2; ++point_gap) {
            const size_t first = (count * 13 + mask_gap * 5 + point_gap * 3) % pool_count;
            ASSERT_TRUE(check(first, count, mask_gap, point_gap))
                << count << " points from " << first << ", mask " << mask_gap
                << " and points " << point_gap << " doubles short of the fence";
          }
      // The whole pool, shifted so that every point meets every lane.
      for (size_t first = 0; first < 8; ++first)
        ASSERT_TRUE(check(first, pool_count, first % 2, first / 2 % 2))
            << "whole pool from " << first;
    }
  }
}

// ---------------------------------------------------------------------------
// Seeded random comparison with the model on adversarial input.

class adversarial_input {
 public:
  explicit adversarial_input(uint64_t seed) : random_(seed) {}

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Values that sit on a boundary of the arithmetic or of the rules.
  double special() {
    static const double values[] = {
        0.0, -0.0, inf, -inf, NaN, -NaN, denorm_min, -denorm_min,
        std::numeric_limits<double>::min(), -std::numeric_limits<double>::min(),
        down(std::numeric_limits<double>::min()), max_double, -max_double, 1e300, -1e300,
        1e-300, -1e-300, 1, -1, up(1.0), down(1.0), near_band, -near_band, up(near_band),
        down(near_band), up(-near_band), down(-near_band), 0.9, -0.9, 3.1, -3.1,
        std::ldexp(1.0, -53)};
    return values[below(sizeof values / sizeof values[0])];
  }
  // A value of either sign over a modest range of magnitudes.
  double ordinary() {
    const double magnitude =
        std::ldexp(std::uniform_real_distribution<double>(1, 2)(random_), between(-8, 8));
    return chance(0.5) ? magnitude : -magnitude;
  }
  double any() { return chance(0.2) ? special() : ordinary(); }
  double positive() { return std::fabs(ordinary()); }

  frame_t frame(bool perspective) {
    frame_t f;
    for (double& v : f) v = any();
    if (perspective) {
      for (int z : {2, 5, 8})
        if (chance(0.8)) f[z] = -positive();
      // Equal, nearly equal and sign-flipped corner z values.
      switch (below(6)) {
        case 0: f[5] = f[8] = f[2]; break;
        case 1: f[5] = f[2]; break;
        case 2: f[8] = f[5]; break;
        case 3: f[8] = f[2]; break;
        case 4: f[8] = step_ulps(f[5], chance(0.5) ? 1 : -1); break;
        default: break;
      }
      if (chance(0.05)) f[8] = -f[5];
    }
    // Mirrored edge magnitudes.
    if (chance(0.3)) f[6] = -f[3];
    if (chance(0.3)) f[4] = -f[1];
    if (chance(0.1)) f[1] = f[3];
    return f;
  }

  // The rows of an ordinary transform, with zeros, specials and a garbage
  // row 3.
  matrix_t matrix() {
    matrix_t m;
    for (double& v : m) v = chance(0.4) ? 0.0 : any();
    for (int element = 12; element < 16; ++element) m[element] = any();
    return m;
  }

 private:
  std::mt19937_64 random_;
};

// Matrices under which a wanted cam_x, cam_y and depth can be produced
// exactly, so that points can be placed on the edges.
struct placing_matrix {
  matrix_t world_to_camera;
  point_t (*point_for)(double cam_x, double cam_y, double depth);
};

const placing_matrix placing_matrices[] = {
    {identity, [](double x, double y, double depth) { return point_t{x, y, -depth, 1}; }},
    // cam_x = -y, cam_y = x, depth = z; row 3 is garbage.
    {{0, -1, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, NaN, inf, -1, 7},
     [](double x, double y, double depth) { return point_t{y, -x, depth, 1}; }},
};

TEST(ViewgateRandom, MatchesModelBitForBitOnAdversarialInput) {
  constexpr uint64_t seed = 0x5eed2024;
  constexpr int rounds = 20000;
  adversarial_input input(seed);
  const std::vector<double> band_depths = {0.0,  -0.0, 0.0005, -0.0005, near_band, -near_band,
                                           up(near_band), down(near_band), up(-near_band),
                                           down(-near_band), denorm_min, -denorm_min};
  fenced_doubles mask_area(80);
  fenced_doubles point_area(4 * 80);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    const camera& cam = cameras()[input.below(2)];
    const frame_t frame = input.frame(cam.perspective);
    const bool placing = input.chance(0.7);
    const placing_matrix& placer = placing_matrices[input.below(2)];
    const matrix_t m = placing ? placer.world_to_camera : input.matrix();
    const size_t count = input.below(70);
    double* mask = mask_area.place(count, input.below(2));
    double* points = point_area.place(4 * count, input.below(2));
    for (size_t i = 0; i < count; ++i) {
      point_t p;
      const size_t kind = input.below(10);
      if (placing && kind < 6) {
        // On an edge or a corner, or one ulp either side.
        const double depth =
            input.chance(0.3) ? placement_depths()[input.below(placement_depths().size())]
                              : (input.chance(0.9) ? 1 : -1) * input.positive();
        const rectangle edge = edges_at(frame, cam.perspective, depth);
        double cam_x = input.chance(0.5) ? edge.left : edge.right;
        double cam_y = input.chance(0.5) ? edge.bottom : edge.top;
        const int which = input.between(0, 2);
        if (which == 0) cam_y = middle(edge.bottom, edge.top);
        if (which == 1) cam_x = middle(edge.left, edge.right);
        p = placer.point_for(step_ulps(cam_x, input.between(-1, 1)),
                             step_ulps(cam_y, input.between(-1, 1)), depth);
      } else if (placing && kind < 8) {
        // In the band or at its limits, anywhere across.
        p = placer.point_for(input.any(), input.any(),
                             band_depths[input.below(band_depths.size())]);
      } else {
        p = {input.any(), input.any(), input.any(), input.chance(0.7) ? 1.0 : input.any()};
      }
      std::copy(p.begin(), p.end(), points + 4 * i);
    }
    cam.library(mask, points, static_cast<int32_t>(count), frame.data(), m.data());
    ASSERT_EQ(mask_area.touched_outside(mask, count), 0u) << cam.name << ", " << count << " points";
    ASSERT_TRUE(matches_model(cam, mask, points, count, frame.data(), m.data()));
  }
}

}  // namespace
