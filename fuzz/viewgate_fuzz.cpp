// Differential fuzzer for the visibility masks: the bytes become a frame, a
// matrix and a batch of points placed on the places where a shortcut could
// go wrong (the rectangle's edges at the point's depth, one or a few ulps
// either side, the near band's ends, zeros of both signs, infinities, NaN,
// subnormals), with corner z values and edge magnitudes often bit-identical
// so that shared divisions are taken.  Both exports of the loaded library
// must match the scalar model bit for bit, leave the elements past `count`
// alone, and touch nothing when `count` <= 0.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "byte_reader.h"
#include "doubles.h"
#include "exports.h"
#include "model/viewgate_model.h"

namespace {

const double special_values[] = {0.0,
                                 -0.0,
                                 INFINITY,
                                 -INFINITY,
                                 NAN,
                                 1.0,
                                 -1.0,
                                 0.5,
                                 -0.5,
                                 2.0,
                                 3.1,
                                 -3.1,
                                 0.9,
                                 -0.9,
                                 model::near_band,
                                 -model::near_band,
                                 4.9406564584124654e-324,   // smallest subnormal
                                 -4.9406564584124654e-324,
                                 2.2250738585072014e-308,   // smallest normal
                                 1.7976931348623157e308,    // largest finite
                                 -1.7976931348623157e308,
                                 1e-300,
                                 1e300,
                                 0x1p-1074 * 3};
constexpr int special_count = sizeof special_values / sizeof special_values[0];

using testing_support::step_ulps;

// A value for a frame or matrix element: a special value, a small integer
// ratio, or raw bits.
double pick_value(byte_reader& in) {
  const uint8_t how = in.byte();
  switch (how % 4) {
    case 0:
      return special_values[in.byte() % special_count];
    case 1:
      return step_ulps(special_values[in.byte() % special_count], static_cast<int8_t>(in.byte()) % 4);
    case 2:
      return static_cast<int8_t>(in.byte()) / 16.0;
    default:
      return in.raw_double();
  }
}

// The frame: values and corner z values, often tied bit for bit (or in
// magnitude with the opposite sign) so the shared-division paths run.
void pick_frame(byte_reader& in, double* frame) {
  for (int k = 0; k < 9; ++k) frame[k] = pick_value(in);
  const uint8_t ties = in.byte();
  if (ties & 1) frame[5] = frame[2];
  if (ties & 2) frame[8] = frame[2];
  if (ties & 4) frame[8] = frame[5];
  if (ties & 8) frame[6] = -frame[3];
  if (ties & 16) frame[4] = -frame[1];
  if (ties & 32) frame[4] = frame[3];
  if (ties & 64) frame[1] = frame[3];
  if (ties & 128) {  // an ordinary frame: corners in front, rectangle around the axis
    const double z = -fabs(frame[2]) - 0.25;
    frame[2] = frame[5] = frame[8] = z;
    frame[3] = fabs(frame[3]) + 0.125;
    frame[6] = -frame[3];
    frame[1] = fabs(frame[1]) + 0.125;
    frame[4] = -frame[1];
  }
}

void pick_matrix(byte_reader& in, double* m) {
  static const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  memcpy(m, identity, sizeof identity);
  const uint8_t how = in.byte();
  if (how % 4 == 0) return;  // camera space is world space: points land where they are put
  // Change a few elements (several for a general matrix).
  const int changes = how % 4 == 3 ? 16 : 1 + how % 3;
  for (int k = 0; k < changes; ++k) m[in.byte() % 16] = pick_value(in);
}

// The edges that the model uses at this depth, for placing points on them.
void model_edges(const double* frame, double depth, bool perspective, double* left,
                 double* right, double* bottom, double* top) {
  *left = frame[6], *right = frame[3], *bottom = frame[4], *top = frame[1];
  if (perspective) {
    *top = -(frame[1] / (frame[2] / depth));
    *right = -(frame[3] / (frame[5] / depth));
    *bottom = -(frame[4] / (frame[5] / depth));
    *left = -(frame[6] / (frame[8] / depth));
  }
}

// One coordinate across the rectangle: near an edge, the edge plus or minus
// a tiny value, a special value or raw bits.
double pick_across(byte_reader& in, double low_edge, double high_edge) {
  const uint8_t how = in.byte();
  const int steps = static_cast<int8_t>(in.byte()) % 5;
  switch (how % 6) {
    case 0:
      return step_ulps(low_edge, steps);
    case 1:
      return step_ulps(high_edge, steps);
    case 2:
      return low_edge + special_values[in.byte() % special_count];
    case 3:
      return (low_edge + high_edge) / 2;
    case 4:
      return special_values[in.byte() % special_count];
    default:
      return in.raw_double();
  }
}

double pick_depth(byte_reader& in) {
  const uint8_t how = in.byte();
  const int steps = static_cast<int8_t>(in.byte()) % 4;
  switch (how % 5) {
    case 0:
      return step_ulps(0.001, steps);
    case 1:
      return step_ulps(-0.001, steps);
    case 2:
      return special_values[in.byte() % special_count];
    case 3:
      return 1.0 + (in.byte() % 16) / 4.0;
    default:
      return in.raw_double();
  }
}

// A point whose camera-space position (under the identity) is aimed at this
// frame's edges for one of the two cameras.
void pick_point(byte_reader& in, const double* frame, bool perspective, double* p) {
  const double depth = pick_depth(in);
  double left, right, bottom, top;
  model_edges(frame, depth, perspective, &left, &right, &bottom, &top);
  p[0] = pick_across(in, left, right);
  p[1] = pick_across(in, bottom, top);
  p[2] = -depth;
  p[3] = in.byte() % 8 == 0 ? pick_value(in) : 1.0;
}

constexpr double guard = -12345.5;
constexpr int guards = 9;

void fail(const char* what, int i, double got, double want) {
  fprintf(stderr, "%s: mask[%d] = %a, model says %a\n", what, i, got, want);
  abort();
}

void check(const char* what, decltype(&camera_mask_perspective) run,
           void (*model_run)(double*, const double*, int32_t, const double*, const double*),
           const std::vector<double>& points, int32_t count, const double* frame,
           const double* m) {
  const int n = count > 0 ? count : 0;
  std::vector<double> got(n + guards, guard), want(n + guards, guard);
  run(got.data(), points.data(), count, frame, m);
  model_run(want.data(), points.data(), count, frame, m);
  for (int i = 0; i < n + guards; ++i)
    if (memcmp(&got[i], &want[i], sizeof(double)) != 0) fail(what, i, got[i], want[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const testing_support::viewgate_exports& api = testing_support::viewgate_under_test();
  byte_reader in(data, size);
  double frame[9], m[16];
  pick_frame(in, frame);
  pick_matrix(in, m);
  const uint8_t size_byte = in.byte();
  // Counts that cover every tail length of every kernel, and a few that
  // mean "no points".
  int32_t count = size_byte % 64;
  if (size_byte == 255) count = -1;
  if (size_byte == 254) count = INT32_MIN;
  const bool aim_perspective = in.byte() & 1;
  std::vector<double> points(4 * static_cast<size_t>(count > 0 ? count : 0) + 4 * guards, NAN);
  for (int32_t i = 0; i < count; ++i) pick_point(in, frame, aim_perspective, &points[4 * i]);
  check("camera_mask_perspective", api.perspective, model::camera_mask_perspective, points, count,
        frame, m);
  check("camera_mask_ortho", api.ortho, model::camera_mask_ortho, points, count, frame, m);
  return 0;
}
