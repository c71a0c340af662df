// Camera visibility mask: the exports, the per-point rule and the dispatch.
//
// Each point is transformed, tested against the near band and then against
// the view rectangle, with every binary64 operation rounded on its own in the
// order below; that order decides the points that sit on or next to an edge.
// viewgate.h states the contract.
//
// The rule, one point at a time, is `mask_points`.  A call plans its frame
// once (viewgate_plan.h) and hands whole blocks of points to the widest
// vector unit's kernel (viewgate-inl.h, compiled once per unit of
// common/units.h), which computes the same bits for W points at a time; the
// points after the last whole block take the per-point rule.  Every export
// computes in the default floating-point environment (fp_environment.h).
// Nothing contracts a multiply and an add: the build forbids it, and the
// machine code is checked for fused instructions.
#include "viewgate.h"

#include <stdint.h>
#include <string.h>

#include "fp_environment.h"
#include "units.h"
#include "viewgate_plan.h"

namespace {

// The near band: depths strictly between -near_band and near_band are seen
// whatever their x and y.
constexpr double near_band = 0.001;

struct edges {
  double left, right, bottom, top;
};

// Moves an edge given at its corner's distance to the point's depth.  The
// grouping fixes the rounding: q = cz / depth, then v / q, then the sign.
inline double edge_at_depth(double v, double corner_z, double depth) {
  return -(v / (corner_z / depth));
}

inline edges ortho_edges(const double* frame, double /*depth*/) {
  return {frame[6], frame[3], frame[4], frame[1]};
}

inline edges perspective_edges(const double* frame, double depth) {
  return {edge_at_depth(frame[6], frame[8], depth), edge_at_depth(frame[3], frame[5], depth),
          edge_at_depth(frame[4], frame[5], depth), edge_at_depth(frame[1], frame[2], depth)};
}

// One row of the matrix times the point: four rounded products summed from
// left to right.
inline double row_dot(const double* row, const double* p) {
  return ((row[0] * p[0] + row[1] * p[1]) + row[2] * p[2]) + row[3] * p[3];
}

// The per-point rule, for points [begin, end).
template <edges (*EdgesAt)(const double*, double)>
void mask_points(double* mask, const double* points, int64_t begin, int64_t end,
                 const double* frame, const double* m) {
  for (int64_t i = begin; i < end; ++i) {
    const double* p = points + 4 * i;
    const double cam_x = row_dot(m, p);
    const double cam_y = row_dot(m + 4, p);
    const double depth = -row_dot(m + 8, p);
    if (depth > -near_band && depth < near_band) {
      mask[i] = 1.0;
      continue;
    }
    const edges e = EdgesAt(frame, depth);
    const bool seen = unit_quotient(cam_x - e.left, e.right - e.left) &&
                      unit_quotient(cam_y - e.bottom, e.top - e.bottom) && depth >= 0.0;
    mask[i] = seen ? 1.0 : 0.0;
  }
}

}  // namespace

#define NUMERIC_PER_UNIT "viewgate-inl.h"
#include "for_each_unit.h"

namespace {

// The kernels of every unit, by level.
template <typename Plan>
using blocks_kernel = void (*)(double*, const double*, int64_t, const Plan&, const double*);

#define VIEWGATE_PERSPECTIVE(name, level, lanes, target, cpu, operations) name::perspective_blocks,
#define VIEWGATE_ORTHO(name, level, lanes, target, cpu, operations) name::ortho_blocks,
constexpr numeric::per_unit<blocks_kernel<perspective_plan>> perspective_kernels = {
    NUMERIC_UNITS(VIEWGATE_PERSPECTIVE)};
constexpr numeric::per_unit<blocks_kernel<ortho_plan>> ortho_kernels = {
    NUMERIC_UNITS(VIEWGATE_ORTHO)};
#undef VIEWGATE_PERSPECTIVE
#undef VIEWGATE_ORTHO

// Runs the widest unit's kernel over whole blocks and the per-point rule
// over the rest.
template <typename Plan, edges (*EdgesAt)(const double*, double)>
void mask_call(const numeric::per_unit<blocks_kernel<Plan>>& kernels, const Plan& plan,
               double* mask, const double* points, int64_t count, const double* frame,
               const double* m) {
  const int level = numeric::simd_level();
  const int64_t lanes = numeric::unit_table[level].lanes;
  const int64_t blocks = count / lanes;
  kernels[level](mask, points, blocks, plan, m);
  mask_points<EdgesAt>(mask, points, blocks * lanes, count, frame, m);
}

// The exports' work, which the exports run in the default floating-point
// environment (fp_environment.h).
void perspective_mask(double* mask, const double* points, int32_t count, const double* frame,
                      const double* world_to_camera) {
  if (count <= 0) return;
  mask_call<perspective_plan, perspective_edges>(perspective_kernels, plan_perspective(frame),
                                                 mask, points, count, frame, world_to_camera);
}

void ortho_mask(double* mask, const double* points, int32_t count, const double* frame,
                const double* world_to_camera) {
  if (count <= 0) return;
  mask_call<ortho_plan, ortho_edges>(ortho_kernels, plan_ortho(frame), mask, points, count, frame,
                                     world_to_camera);
}

}  // namespace

extern "C" {

VIEWGATE_API void camera_mask_perspective(double* mask, const double* points, int32_t count,
                                          const double* frame, const double* world_to_camera) {
  numeric::in_default_environment(perspective_mask, mask, points, count, frame, world_to_camera);
}

VIEWGATE_API void camera_mask_ortho(double* mask, const double* points, int32_t count,
                                    const double* frame, const double* world_to_camera) {
  numeric::in_default_environment(ortho_mask, mask, points, count, frame, world_to_camera);
}

}  // extern "C"
