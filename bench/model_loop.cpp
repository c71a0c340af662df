// The scalar model as a host's own loop would be: its own translation unit,
// compiled at -O2 with -ffp-contract=off and no vector unit beyond the x86-64
// baseline, and called through an ordinary function so that the compiler
// cannot specialise it on the benchmark's constant frames.
#include "bench_support.h"
#include "model/slumpwork_model.h"
#include "model/viewgate_model.h"

namespace bench {
namespace model_loop {

void camera_mask_perspective(double* mask, const double* points, int32_t count, const double* frame,
                             const double* world_to_camera) {
  model::camera_mask_perspective(mask, points, count, frame, world_to_camera);
}

void camera_mask_ortho(double* mask, const double* points, int32_t count, const double* frame,
                       const double* world_to_camera) {
  model::camera_mask_ortho(mask, points, count, frame, world_to_camera);
}

void slumpwork(double* heights, int32_t cell_count, double rate, int32_t iterations, int32_t width,
               int32_t height) {
  model::slumpwork(heights, cell_count, rate, iterations, width, height);
}

}  // namespace model_loop
}  // namespace bench
