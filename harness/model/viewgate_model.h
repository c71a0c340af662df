// Straightforward scalar model of the visibility masks: one point at a time,
// written as plainly as the rules read.  Tests, fuzzers and benchmarks compare
// the library against it; keep it free of any cleverness.
#ifndef VIEWGATE_MODEL_H
#define VIEWGATE_MODEL_H

#include <stdint.h>

namespace model {

// Depths strictly between -near_band and near_band are seen whatever their
// x and y.
constexpr double near_band = 0.001;

inline double mask_one_point(const double* p, const double* frame, const double* m,
                             bool perspective) {
  const double cam_x = ((m[0] * p[0] + m[1] * p[1]) + m[2] * p[2]) + m[3] * p[3];
  const double cam_y = ((m[4] * p[0] + m[5] * p[1]) + m[6] * p[2]) + m[7] * p[3];
  const double cam_z = ((m[8] * p[0] + m[9] * p[1]) + m[10] * p[2]) + m[11] * p[3];
  const double depth = -cam_z;
  if (-near_band < depth && depth < near_band) return 1.0;
  double left = frame[6], right = frame[3], bottom = frame[4], top = frame[1];
  if (perspective) {
    top = -(frame[1] / (frame[2] / depth));
    right = -(frame[3] / (frame[5] / depth));
    bottom = -(frame[4] / (frame[5] / depth));
    left = -(frame[6] / (frame[8] / depth));
  }
  const double frame_x = (cam_x - left) / (right - left);
  const double frame_y = (cam_y - bottom) / (top - bottom);
  if (frame_x <= 1.0 && frame_x >= 0.0 && frame_y <= 1.0 && frame_y >= 0.0 && depth >= 0.0)
    return 1.0;
  return 0.0;
}

inline void camera_mask(double* mask, const double* points, int32_t count, const double* frame,
                        const double* world_to_camera, bool perspective) {
  for (int64_t i = 0; i < count; ++i)
    mask[i] = mask_one_point(points + 4 * i, frame, world_to_camera, perspective);
}

inline void camera_mask_perspective(double* mask, const double* points, int32_t count,
                                    const double* frame, const double* world_to_camera) {
  camera_mask(mask, points, count, frame, world_to_camera, true);
}

inline void camera_mask_ortho(double* mask, const double* points, int32_t count,
                              const double* frame, const double* world_to_camera) {
  camera_mask(mask, points, count, frame, world_to_camera, false);
}

}  // namespace model

#endif
