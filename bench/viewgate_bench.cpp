// Visibility-mask cases: three frames (a typical perspective frame, the worst
// perspective frame for sharing work, and an orthographic one) at 10^3, 10^5
// and 10^7 points, each timed on the model and on every library build, on
// the same points, with every library mask checked against the model's.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <random>

#include "bench_support.h"

namespace bench {
namespace {

// Ratio floors by vector unit (x86-64 measurements; the other CPUs' units
// have none yet).
constexpr goal_list typical_goals_1e5 = goals({{"sse2", 3.5}, {"avx2", 6.0}, {"avx512", 10.0}});
constexpr goal_list worst_goals_1e5 = goals({{"sse2", 3.0}, {"avx2", 5.0}, {"avx512", 5.0}});
constexpr goal_list memory_bound_goals_1e7 = goals({{"sse2", 3.0}, {"avx2", 4.5}, {"avx512", 4.5}});

struct frame_case {
  const char* id;
  const char* label;
  bool perspective;
  double frame[9];
  std::optional<goal_list> goals_1e5;
  std::optional<goal_list> goals_1e7;
};

const frame_case frame_cases[] = {
    // 16:9, about 60 degrees across; every corner at z = -1 and the edges
    // symmetric about the axis.
    {"perspective_typical",
     "perspective typical",
     true,
     {-0.577, 0.325, -1.0, 0.577, -0.325, -1.0, -0.577, -0.325, -1.0},
     typical_goals_1e5,
     memory_bound_goals_1e7},
    // An off-axis frame: three different corner z, four different edge
    // magnitudes, so no two edges share a division.
    {"perspective_worst",
     "perspective worst",
     true,
     {-0.41, 0.3, -1.0, 0.7, -0.45, -1.25, -0.55, -0.45, -0.8},
     worst_goals_1e5,
     std::nullopt},
    {"orthographic",
     "orthographic",
     false,
     {-8.0, 4.5, -1.0, 8.0, -4.5, -1.0, -8.0, -4.5, -1.0},
     typical_goals_1e5,
     memory_bound_goals_1e7},
};

const int32_t point_counts[] = {1000, 100000, 10000000};

std::string count_label(int32_t count) {
  int power = 0;
  for (int32_t c = count; c >= 10; c /= 10) ++power;
  return "10^" + std::to_string(power);
}

// A camera somewhere in the world, turned 30 degrees about y and tilted 10
// degrees down: world_to_camera = [R | t].
struct camera {
  double matrix[16];
};

camera make_camera() {
  const double yaw = 0.5235987755982988, pitch = -0.17453292519943295;
  const double cy = cos(yaw), sy = sin(yaw), cp = cos(pitch), sp = sin(pitch);
  // R = pitch about x times yaw about y.
  const double r[3][3] = {{cy, 0.0, sy}, {sp * sy, cp, -sp * cy}, {-cp * sy, sp, cp * cy}};
  const double t[3] = {5.0, -2.0, 3.0};
  camera cam = {};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) cam.matrix[4 * row + col] = r[row][col];
    cam.matrix[4 * row + 3] = t[row];
  }
  cam.matrix[15] = 1.0;
  return cam;
}

const camera& the_camera() {
  static const camera cam = make_camera();
  return cam;
}

// Points drawn in camera space and carried back to the world: 2% in the near
// band, 8% behind the camera, the rest in front at depths up to 100, spread
// over the frame widened by a fifth on every side, so that about half of all
// points are seen and many lie close to an edge.
void draw_points(const frame_case& fc, int64_t count, doubles& points) {
  const double* m = the_camera().matrix;
  std::mt19937_64 random(0x5eed0000u + static_cast<uint64_t>(count));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  points.resize(4 * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const double kind = unit(random);
    double depth;
    if (kind < 0.02)
      depth = -0.0009 + 0.0018 * unit(random);
    else if (kind < 0.10)
      depth = -0.001 - 99.999 * unit(random);
    else
      depth = 0.05 + 99.95 * unit(random);
    const double scale = fc.perspective ? fmax(fabs(depth), 0.05) : 1.0;
    const double* f = fc.frame;
    const double left = fc.perspective ? f[6] * scale / -f[8] : f[6];
    const double right = fc.perspective ? f[3] * scale / -f[5] : f[3];
    const double bottom = fc.perspective ? f[4] * scale / -f[5] : f[4];
    const double top = fc.perspective ? f[1] * scale / -f[2] : f[1];
    const double width = right - left, height = top - bottom;
    const double cam[3] = {left - 0.2 * width + 1.4 * width * unit(random),
                           bottom - 0.2 * height + 1.4 * height * unit(random), -depth};
    // world = R^T (cam - t)
    double* p = points.data() + 4 * i;
    for (int col = 0; col < 3; ++col) {
      double sum = 0.0;
      for (int row = 0; row < 3; ++row) sum += m[4 * row + col] * (cam[row] - m[4 * row + 3]);
      p[col] = sum;
    }
    p[3] = 1.0;
  }
}

// A small call repeated on the same points would let the branch predictor
// learn every outcome by heart, which no host's fresh points allow: small
// cases take turns over enough sets of points that no predictor holds them
// all (2 MB together, still in the cache).
int64_t variants_for(int32_t count) { return count <= 1000 ? 64 : 1; }

// The points of one frame and count with the model's mask for them.  Only
// the latest set is kept, so that the 10^7-point sets (320 MB each) never
// pile up; cases are registered so that each set is drawn once.
struct point_set {
  const frame_case* frame = nullptr;
  int32_t count = 0;
  int64_t variants = 0;
  doubles points;      // variants * count points
  doubles model_mask;  // variants * count values
  double seen_fraction = 0.0;
};

const point_set& points_for(const frame_case& fc, int32_t count) {
  static point_set current;
  if (current.frame != &fc || current.count != count) {
    current.frame = nullptr;
    current.variants = variants_for(count);
    const int64_t total = current.variants * count;
    draw_points(fc, total, current.points);
    current.model_mask.assign(static_cast<size_t>(total), -1.0);
    (fc.perspective ? model_loop::camera_mask_perspective : model_loop::camera_mask_ortho)(
        current.model_mask.data(), current.points.data(), static_cast<int32_t>(total), fc.frame,
        the_camera().matrix);
    double seen = 0.0;
    for (double v : current.model_mask) seen += v;
    current.seen_fraction = seen / static_cast<double>(total);
    current.frame = &fc;
    current.count = count;
  }
  return current;
}

void run_mask(benchmark::State& state, const frame_case& fc, int32_t count, camera_mask_fn* mask_fn,
              bool check) {
  const point_set& set = points_for(fc, count);
  doubles mask(set.model_mask.size(), -1.0);
  int64_t turn = 0;
  for (auto _ : state) {
    const int64_t first = turn * count;
    mask_fn(mask.data() + first, set.points.data() + 4 * first, count, fc.frame,
            the_camera().matrix);
    benchmark::ClobberMemory();
    turn = turn + 1 == set.variants ? 0 : turn + 1;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  char label[48];
  snprintf(label, sizeof label, "%.0f%% seen", 100.0 * set.seen_fraction);
  state.SetLabel(label);
  // Every set that was used is compared with the model's mask for it.
  const int64_t used = state.iterations() < set.variants ? state.iterations() : set.variants;
  if (check && memcmp(mask.data(), set.model_mask.data(),
                      static_cast<size_t>(used * count) * sizeof(double)) != 0)
    state.SkipWithError("the mask differs from the model's");
}

// The memory-bound calls and their streaming limit share the memory bus with
// whatever else the machine runs, so they are timed three times and the
// median stands; the others are timed once for at least 0.3 s.
void set_timing(benchmark::internal::Benchmark* registered, int32_t count) {
  registered->MinTime(0.3);
  if (count >= 10000000) registered->Repetitions(3)->DisplayAggregatesOnly(true);
}

std::string stream_name(int32_t count, int level) {
  return "limit/stream_points/" + std::to_string(count) + "/" + unit_name(level);
}

}  // namespace

// Streaming at every vector width: the small cases run from the cache, where
// the width of the loads matters; the largest from memory, where it does not.
void register_viewgate_limits() {
  for (int32_t count : point_counts) {
    for (int level = 0; level <= widest_level(); ++level) {
      const std::string name = stream_name(count, level);
      auto* registered =
          benchmark::RegisterBenchmark(name.c_str(), [count, level](benchmark::State& state) {
            // The same turns over the same amount of memory as the mask calls.
            const int64_t variants = variants_for(count);
            doubles points(4 * static_cast<size_t>(variants * count), 1.0);
            doubles mask(static_cast<size_t>(variants * count), 0.0);
            int64_t turn = 0;
            for (auto _ : state) {
              const int64_t first = turn * count;
              limits::stream_points(level, points.data() + 4 * first, mask.data() + first, count);
              benchmark::ClobberMemory();
              turn = turn + 1 == variants ? 0 : turn + 1;
            }
            state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
          });
      set_timing(registered, count);
      add_case({name, "stream 32 B in, 8 B out, " + count_label(count) + " points",
                unit_name(level), level, role::stream, "points", std::nullopt, 0.0, "", "", false});
    }
  }
}

void register_viewgate_cases() {
  for (const frame_case& fc : frame_cases) {
    for (int32_t count : point_counts) {
      const std::string base = std::string("viewgate/") + fc.id + "/" + std::to_string(count);
      const std::string label = std::string(fc.label) + ", " + count_label(count) + " points";
      std::optional<goal_list> goals;
      if (count == 100000) goals = fc.goals_1e5;
      if (count == 10000000) goals = fc.goals_1e7;
      const double stream_goal = count == 10000000 && fc.goals_1e7 ? 1.5 : 0.0;
      const frame_case* frame = &fc;

      const std::string model_name = base + "/model";
      camera_mask_fn* model_fn =
          fc.perspective ? model_loop::camera_mask_perspective : model_loop::camera_mask_ortho;
      auto* registered = benchmark::RegisterBenchmark(
          model_name.c_str(), [frame, count, model_fn](benchmark::State& state) {
            run_mask(state, *frame, count, model_fn, false);
          });
      set_timing(registered, count);
      add_case({model_name, label, "model", 0, role::model, "points", std::nullopt, 0.0, "", "", false});

      for (const library_build& build : library_builds()) {
        const std::string name = base + "/" + build.unit;
        camera_mask_fn* fn =
            fc.perspective ? build.camera_mask_perspective : build.camera_mask_ortho;
        auto* registered =
            benchmark::RegisterBenchmark(name.c_str(), [frame, count, fn](benchmark::State& state) {
              run_mask(state, *frame, count, fn, true);
            });
        set_timing(registered, count);
        add_case({name, label, build.unit, build.level, role::library, "points", goals, stream_goal,
                  stream_name(count, build.level), model_name, true});
      }
    }
  }
}

}  // namespace bench
