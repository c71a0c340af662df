// Camera visibility mask.
//
// Each point is transformed, tested against the near band and then against
// the view rectangle, with every binary64 operation rounded on its own in the
// order below; that order decides the points that sit on or next to an edge.
#include "viewgate.h"

#include <stdint.h>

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

template <edges (*EdgesAt)(const double*, double)>
void mask_points(double* mask, const double* points, int32_t count, const double* frame,
                 const double* m) {
  for (int64_t i = 0; i < count; ++i) {
    const double* p = points + 4 * i;
    const double cam_x = row_dot(m, p);
    const double cam_y = row_dot(m + 4, p);
    const double depth = -row_dot(m + 8, p);
    if (depth > -near_band && depth < near_band) {
      mask[i] = 1.0;
      continue;
    }
    const edges e = EdgesAt(frame, depth);
    const double frame_x = (cam_x - e.left) / (e.right - e.left);
    const double frame_y = (cam_y - e.bottom) / (e.top - e.bottom);
    const bool seen = frame_x <= 1.0 && frame_x >= 0.0 && frame_y <= 1.0 && frame_y >= 0.0 &&
                      depth >= 0.0;
    mask[i] = seen ? 1.0 : 0.0;
  }
}

}  // namespace

extern "C" {

VIEWGATE_API void camera_mask_perspective(double* mask, const double* points, int32_t count,
                                          const double* frame, const double* world_to_camera) {
  mask_points<perspective_edges>(mask, points, count, frame, world_to_camera);
}

VIEWGATE_API void camera_mask_ortho(double* mask, const double* points, int32_t count,
                                    const double* frame, const double* world_to_camera) {
  mask_points<ortho_edges>(mask, points, count, frame, world_to_camera);
}

}  // extern "C"
