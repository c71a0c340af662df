// The vector kernels' shortcuts, each pinned by cases that fail if it were
// wrong:
//  * the rectangle test decided by comparisons instead of the final division
//    (same signs, opposite signs whose quotient rounds to -0 or not, the tie
//    at half the smallest subnormal, zero, infinite and NaN operands);
//  * divisions shared between corners with bit-identical z and between edges
//    with bit-identical magnitude, the sign put back afterwards;
//  * the orthographic accepted intervals, found once per call, at every ulp
//    around their ends.
// Each probe point is repeated across a batch so that it lands in every lane
// of every kernel and in the scalar tail, and the result is compared with the
// scalar model bit for bit, with guard elements past the end.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <string>
#include <vector>

#include "doubles.h"
#include "exports.h"
#include "model/viewgate_model.h"
#include "viewgate.h"

namespace {

using mask_fn = void(double*, const double*, int32_t, const double*, const double*);

const testing_support::viewgate_exports& api() { return testing_support::viewgate_under_test(); }

using testing_support::denorm_min;
using testing_support::down;
using testing_support::inf;
using testing_support::max_double;
using testing_support::NaN;
using testing_support::up;
const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

std::string describe(const double* p, const double* frame) {
  char text[400];
  snprintf(text, sizeof text, "point (%a, %a, %a, %a) frame {%a %a %a | %a %a %a | %a %a %a}",
           p[0], p[1], p[2], p[3], frame[0], frame[1], frame[2], frame[3], frame[4], frame[5],
           frame[6], frame[7], frame[8]);
  return text;
}

// Longer than two blocks of the widest kernel plus a tail of every length
// that matters: the probe is seen by every lane and by the scalar loop.
constexpr int batch = 8 * 2 + 7;
constexpr int guards = 3;
constexpr double guard = -77.25;

// Runs one export on `batch` copies of the point and compares every element
// with the model, bit for bit; returns the model's value for the point.
double expect_model(bool perspective, const double* point, const double* frame,
                    const double* m = identity) {
  std::vector<double> points;
  for (int i = 0; i < batch; ++i) points.insert(points.end(), point, point + 4);
  std::vector<double> got(batch + guards, guard), want(batch + guards, guard);
  (perspective ? api().perspective : api().ortho)(got.data(), points.data(), batch, frame, m);
  model::camera_mask(want.data(), points.data(), batch, frame, m, perspective);
  for (int i = 0; i < batch + guards; ++i)
    EXPECT_EQ(0, memcmp(&got[i], &want[i], sizeof(double)))
        << (perspective ? "perspective" : "ortho") << " mask[" << i << "] = " << got[i]
        << ", model " << want[i] << " for " << describe(point, frame);
  return want[0];
}

// A perspective frame whose edges at depth 1 are exactly left, right,
// bottom and top.  With one corner z (-1) every division is shared; with
// three (-1 for top, -0.5 for right and bottom, -0.25 for left) none is, and
// the values are scaled by the powers of two that the divisions undo exactly.
struct exact_frame {
  double values[9];
};

exact_frame frame_at_depth_one(double left, double right, double bottom, double top,
                               bool distinct_z) {
  if (!distinct_z) return {{0, top, -1, right, bottom, -1, left, 0, -1}};
  return {{0, top, -1, right / 2, bottom / 2, -0.5, left / 4, 0, -0.25}};
}

// ---------------------------------------------------------------------------
// The rectangle test without the final division.

struct axis_case {
  const char* what;
  double low, high;  // left and right (or bottom and top) at depth 1
  double position;   // cam_x (or cam_y)
  double expected;   // what the model gives
};

const axis_case axis_cases[] = {
    {"on the high edge", -1, 1, 1, 1.0},
    {"one ulp past the high edge", 0, 1, up(1.0), 0.0},
    {"rounded onto the high edge by the subtraction", -1, 1, up(1.0), 1.0},
    {"on the low edge", -1, 1, -1, 1.0},
    {"one ulp before the low edge", -1, 1, down(-1.0), 0.0},
    {"a one-ulp-wide rectangle, far end", 1, up(1.0), up(1.0), 1.0},
    {"a one-ulp-wide rectangle, past it", 1, up(1.0), up(1.0, 2), 0.0},
    // Opposite signs: only a quotient that rounds to -0 passes.  a / D is
    // -2^-1075 here, the tie between -0 and -2^-1074, which rounds to even.
    {"quotient exactly half the smallest subnormal", 0, 2, -denorm_min, 1.0},
    {"quotient just above half the smallest subnormal", 0, down(2.0), -denorm_min, 0.0},
    {"quotient equal to the smallest subnormal", 0, 2, -2 * denorm_min, 0.0},
    {"quotient a quarter of the smallest subnormal", 0, 4, -denorm_min, 1.0},
    {"tie with a larger numerator", 0, 4, -2 * denorm_min, 1.0},
    {"opposite signs, far from zero", 0, 2, -1e-300, 0.0},
    {"opposite signs, tiny against a huge width", 0, max_double, -1e-300, 1.0},
    {"opposite signs, numerator -0", 0, 2, -0.0, 1.0},
    // Reversed rectangle: D < 0.
    {"reversed, inside", 1, -1, 0, 1.0},
    {"reversed, on the start", 1, -1, 1, 1.0},
    {"reversed, past the start", 1, -1, up(1.0), 0.0},
    {"reversed, past the end", 0, -1, down(-1.0), 0.0},
    {"reversed, tie at -0", 0, -2, denorm_min, 1.0},
    {"reversed, just short of the tie", 0, up(-2.0), denorm_min, 0.0},
    // Infinite and zero widths.
    {"infinite width, finite position", -max_double, max_double, 5, 1.0},
    {"infinite width, far below", -max_double, max_double, -max_double, 1.0},
    {"infinite width, infinite position", -max_double, max_double, inf, 0.0},
    {"zero width, on it", 1, 1, 1, 0.0},
    {"zero width, beside it", 1, 1, 2, 0.0},
    {"infinite position", -1, 1, inf, 0.0},
    {"NaN position", -1, 1, NaN, 0.0},
    {"NaN edge", NaN, 1, 0, 0.0},
};

TEST(ViewgateShortcuts, RectangleTestWithoutDivisionOnEveryCase) {
  for (const axis_case& c : axis_cases) {
    SCOPED_TRACE(c.what);
    for (bool distinct_z : {false, true}) {
      // Along x, with y well inside.
      const exact_frame along_x = frame_at_depth_one(c.low, c.high, -1, 1, distinct_z);
      const double point_x[4] = {c.position, 0, -1, 1};
      EXPECT_EQ(c.expected, expect_model(true, point_x, along_x.values));
      // Along y, with x well inside.
      const exact_frame along_y = frame_at_depth_one(-1, 1, c.low, c.high, distinct_z);
      const double point_y[4] = {0, c.position, -1, 1};
      EXPECT_EQ(c.expected, expect_model(true, point_y, along_y.values));
    }
    // The orthographic export meets the same a / D on its fixed edges.
    const double ortho_frame[9] = {0, 1, -1, c.high, -1, -1, c.low, 0, -1};
    const double point[4] = {c.position, 0, -5, 1};
    EXPECT_EQ(c.expected, expect_model(false, point, ortho_frame));
  }
}

// ---------------------------------------------------------------------------
// Shared divisions.

TEST(ViewgateShortcuts, CornerZSharedOnlyWhenBitIdentical) {
  // +0 and -0 compare equal but divide into infinities of opposite signs;
  // likewise NaN z must never be shared with anything, nor confuse sharing.
  const double z_values[] = {-1.0, -0.0, 0.0, NaN, -2.0, up(-1.0), 1.0};
  const double points[][4] = {{0, 0, -1, 1},    {0.5, -0.5, -1, 1}, {1, 1, -1, 1},
                              {-1, -1, -1, 1},  {0, 0, 1, 1},       {3, 0, -3, 1},
                              {0, 0, -0.001, 1}, {1e300, 0, -1, 1}};
  for (double z0 : z_values)
    for (double z1 : z_values)
      for (double z2 : z_values) {
        const double frame[9] = {0, 1, z0, 1, -1, z1, -1, 0, z2};
        for (const auto& p : points) expect_model(true, p, frame);
      }
}

TEST(ViewgateShortcuts, EdgeMagnitudeSharedWithTheSignPutBack) {
  // Edges of equal magnitude whose signs differ, agree, or are zeros of
  // either sign: a shared division must still give each edge its own sign.
  const double magnitudes[] = {1.0, 0.0, 0.5, inf, NaN};
  const double z_values[] = {-1.0, -0.5};
  for (double v : magnitudes)
    for (double z : z_values)
      for (int signs = 0; signs < 16; ++signs) {
        const double top = signs & 1 ? -v : v, bottom = signs & 2 ? -v : v;
        const double right = signs & 4 ? -v : v, left = signs & 8 ? -v : v;
        const double frame[9] = {0, top, z, right, bottom, z, left, 0, z};
        for (double depth : {1.0, 2.0, 0.75}) {
          const double edge = v / (-z) * depth;
          const double probes[] = {0, edge, -edge, up(edge), down(-edge)};
          for (double x : probes)
            for (double y : probes) {
              const double point[4] = {x, y, -depth, 1};
              expect_model(true, point, frame);
            }
        }
      }
}

TEST(ViewgateShortcuts, SymmetricFrameSeesWhatTheModelSees) {
  // The common frame: one corner z, top and bottom (and right and left)
  // mirrored.  Points one ulp either side of each edge at several depths.
  const double frame[9] = {0.5, 0.4, -1.0, 0.5, -0.4, -1.0, -0.5, -0.4, -1.0};
  for (double depth : {0.0011, 0.9, 1.0, 3.1, 1e5}) {
    const double x_edge = -(-0.5 / (-1.0 / depth)), y_edge = -(-0.4 / (-1.0 / depth));
    for (double x : {x_edge, -x_edge})
      for (int ulps = -2; ulps <= 2; ++ulps) {
        const double moved = ulps < 0 ? down(x, -ulps) : up(x, ulps);
        const double on_x[4] = {moved, 0, -depth, 1};
        const double on_y[4] = {0, ulps < 0 ? down(y_edge, -ulps) : up(y_edge, ulps), -depth, 1};
        expect_model(true, on_x, frame);
        expect_model(true, on_y, frame);
      }
  }
}

// ---------------------------------------------------------------------------
// Orthographic accepted intervals.

// Every ulp around an interval's ends, and across zero, for edges of many
// kinds: the interval found once per call must end exactly where the model's
// per-point division stops accepting.
TEST(ViewgateShortcuts, OrthographicIntervalEndsAtEveryUlp) {
  const double pairs[][2] = {{-1, 1},
                             {1, -1},
                             {0, 2},
                             {0, down(2.0)},
                             {-0.0, 3},
                             {0.1, 0.3},
                             {-0.3, -0.1},
                             {1, up(1.0)},
                             {1e-310, 3e-310},
                             {-denorm_min, denorm_min},
                             {-1e308, 1e308},
                             {-max_double, max_double},
                             {5, 5},
                             {-inf, 1},
                             {1, inf},
                             {NaN, 1},
                             {1, NaN},
                             {1e16, 1e16 + 2},
                             {3.3, -7.1}};
  for (const auto& pair : pairs) {
    const double low = pair[0], high = pair[1];
    // The same pair on x and on y.
    const double frame[9] = {0, high, -1, high, low, -1, low, 0, -1};
    std::vector<double> probes = {0.0, -0.0, denorm_min, -denorm_min, inf, -inf};
    for (double end : {low, high, 0.0})
      for (int ulps = 0; ulps <= 4; ++ulps) {
        probes.push_back(up(end, ulps));
        probes.push_back(down(end, ulps));
      }
    for (double c : probes) {
      const double on_x[4] = {c, high, -2, 1};
      const double on_y[4] = {low, c, -2, 1};
      expect_model(false, on_x, frame);
      expect_model(false, on_y, frame);
    }
  }
}

TEST(ViewgateShortcuts, OrthographicTieAtHalfTheSmallestSubnormal) {
  // left = 0, right = 2: cam_x = -2^-1074 gives a / D = -2^-1075, which
  // rounds to -0 and is seen; one ulp narrower and it is not.
  const double wide[9] = {0, 1, -1, 2, -1, -1, 0, 0, -1};
  const double narrow[9] = {0, 1, -1, down(2.0), -1, -1, 0, 0, -1};
  const double point[4] = {-denorm_min, 0, -1, 1};
  EXPECT_EQ(1.0, expect_model(false, point, wide));
  EXPECT_EQ(0.0, expect_model(false, point, narrow));
}

// ---------------------------------------------------------------------------
// Every path writes only 1.0 or +0.0, and only below count.

TEST(ViewgateShortcuts, EveryCountWritesExactlyItsElements) {
  const double frames[][9] = {{1, 1, -1, 1, -1, -1, -1, -1, -1},        // one division shape
                              {0.5, 0.41, -1.1, 0.52, -0.43, -1.0, -0.49, -0.4, -0.9}};
  // Points inside, outside, behind, in the band and NaN, in a pattern that
  // does not repeat with any lane count.
  const double kinds[][4] = {{0, 0, -1, 1}, {5, 0, -1, 1}, {0, 0, 1, 1},
                             {9, 9, -0.0005, 1}, {NaN, 0, -1, 1}, {0.2, -0.1, -2, 1},
                             {0, 0, -0.0, 1}};
  constexpr int kind_count = sizeof kinds / sizeof kinds[0];
  for (const auto& frame : frames)
    for (int count = 1; count <= 40; ++count) {
      std::vector<double> points;
      for (int i = 0; i < count; ++i)
        points.insert(points.end(), kinds[(i * 3 + count) % kind_count],
                      kinds[(i * 3 + count) % kind_count] + 4);
      for (bool perspective : {true, false}) {
        std::vector<double> got(count + guards, guard), want(count + guards, guard);
        (perspective ? api().perspective : api().ortho)(got.data(), points.data(), count, frame,
                                                        identity);
        model::camera_mask(want.data(), points.data(), count, frame, identity, perspective);
        EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size() * sizeof(double)))
            << (perspective ? "perspective" : "ortho") << " count " << count;
      }
    }
}

}  // namespace
