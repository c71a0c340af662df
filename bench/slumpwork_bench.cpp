// Erosion cases, 256 x 256 for 100 passes and 2048 x 2048 for 10 passes, on a
// smooth random terrain, timed on the model and on every library build with
// the final grids checked against the model's; plus the two small exports,
// which are only reported.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>

#include "bench_support.h"

namespace bench {
namespace {

// Ratio floors by vector unit (x86-64 measurements; the other CPUs' units
// have none yet).
constexpr goal_list small_grid_goals = goals({{"sse2", 3.5}, {"avx2", 6.0}, {"avx512", 12.0}});
// Floors for the 2048 × 2048 case, lower than the small grid's at every unit; a case's list is
// handed only to its library builds, never to the model.
constexpr goal_list large_grid_goals = goals({{"sse2", 2.5}, {"avx2", 3.5}, {"avx512", 5.0}});

// One erosion run: id names its benchmarks and stream limits, label is the reported text, and
// width × height cells are eroded for passes passes.
struct erosion_case {
  const char* id;
  const char* label;
  int32_t width, height, passes;
  goal_list goals;
};

// A static array, so each entry's address stays fixed; data_for keys its cache on those addresses
// and the registered lambdas keep them.
const erosion_case erosion_cases[] = {
    {"256x256x100", "erosion 256×256, 100 passes", 256, 256, 100, small_grid_goals},
    {"2048x2048x10", "erosion 2048×2048, 10 passes", 2048, 2048, 10, large_grid_goals},
};

// The same rate goes to the model and to every library build, so their grids can be compared bit
// for bit.
const double rate = 0.1;

// A smooth random field: value noise on lattices 128, 64, ... 4 cells apart,
// each octave half the height of the one before, smoothly interpolated, in
// metres up to a few hundred.
doubles make_terrain(int32_t width, int32_t height, uint64_t seed) {
  // A fixed seed per call makes the terrain the same on every run and for every build.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  doubles terrain(static_cast<size_t>(width) * height, 0.0);
  double amplitude = 300.0;
  // Six octaves, spacing 128, 64, 32, 16, 8, 4 with amplitudes 300 down to 9.375; since each node
  // is below its amplitude, heights stay under 590.625.
  for (int32_t spacing = 128; spacing >= 4; spacing /= 2, amplitude *= 0.5) {
    // Two spare nodes keep nx + 1 in range even when the side is not a multiple of spacing: width
    // 100 at spacing 64 gives 3 nodes, and x = 99 reads nodes 1 and 2.
    const int64_t nodes_x = width / spacing + 2, nodes_y = height / spacing + 2;
    doubles nodes(static_cast<size_t>(nodes_x * nodes_y));
    for (double& n : nodes) n = amplitude * unit(random);
    for (int64_t y = 0; y < height; ++y) {
      const int64_t ny = y / spacing;
      double fy = static_cast<double>(y % spacing) / spacing;
      // Smoothstep 3f² − 2f³ has zero slope at the lattice nodes, so octaves leave no creases: f =
      // 0.25 becomes 0.15625 and f = 0.5 stays 0.5.
      fy = fy * fy * (3.0 - 2.0 * fy);
      for (int64_t x = 0; x < width; ++x) {
        const int64_t nx = x / spacing;
        double fx = static_cast<double>(x % spacing) / spacing;
        fx = fx * fx * (3.0 - 2.0 * fx);
        const double* row0 = nodes.data() + ny * nodes_x;
        const double* row1 = row0 + nodes_x;
        const double top = row0[nx] + fx * (row0[nx + 1] - row0[nx]);
        const double bottom = row1[nx] + fx * (row1[nx + 1] - row1[nx]);
        // Bilinear blend of the four surrounding nodes with the smoothed weights, added onto the
        // earlier octaves.
        terrain[static_cast<size_t>(y * width + x)] += top + fy * (bottom - top);
      }
    }
  }
  return terrain;
}

// Terrain and the model's result for it, made once per case.
struct erosion_data {
  doubles terrain;
  doubles model_result;
};

// Each case's terrain and model run are made once, untimed; std::map nodes do not move, so a
// returned reference stays valid after later insertions.
const erosion_data& data_for(const erosion_case& ec) {
  static std::map<const erosion_case*, erosion_data> cache;
  auto found = cache.find(&ec);
  if (found != cache.end()) return found->second;
  erosion_data& data = cache[&ec];
  // Adding the width to the seed gives the two cases different terrain.
  data.terrain = make_terrain(ec.width, ec.height, 0x7e11a1u + static_cast<uint64_t>(ec.width));
  data.model_result = data.terrain;
  // The model erodes a copy in place; that copy is the reference every library grid must equal.
  model_loop::slumpwork(data.model_result.data(), ec.width * ec.height, rate, ec.passes, ec.width,
                        ec.height);
  return data;
}

// check is false for the model's own case, which would only compare the model with itself.
void run_erosion(benchmark::State& state, const erosion_case& ec, erosion_fn* erode, bool check) {
  const erosion_data& data = data_for(ec);
  const int32_t cells = ec.width * ec.height;
  // Allocated once, outside the loop, so allocation is never timed.
  doubles grid(data.terrain.size());
  for (auto _ : state) {
    // Every call starts from the same terrain.
    state.PauseTiming();
    // Erosion works in place, so without this untimed reset each iteration would erode an already
    // eroded grid and the final grid would no longer match the model's.
    memcpy(grid.data(), data.terrain.data(), grid.size() * sizeof(double));
    state.ResumeTiming();
    erode(grid.data(), cells, rate, ec.passes, ec.width, ec.height);
    benchmark::ClobberMemory();
  }
  // Items are cell-passes: 256 × 256 × 100 = 6,553,600 per iteration for the small case.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cells) * ec.passes);
  // memcmp demands bit-identical grids, signs of zero and NaN payloads included; the error is set
  // after timing, so the time is still measured.
  if (check && memcmp(grid.data(), data.model_result.data(), grid.size() * sizeof(double)) != 0)
    state.SkipWithError("the grid differs from the model's");
}

const int32_t copy_sizes[] = {256 * 256, 2048 * 2048};

std::string erosion_stream_name(const erosion_case& ec, int level) {
  return std::string("limit/stream_erosion/") + ec.id + "/" + unit_name(level);
}

std::string copy_limit_name(int32_t count) { return "limit/copy/" + std::to_string(count); }

void run_make_copy(benchmark::State& state, int32_t count, make_copy_fn* make_copy) {
  // count / 256 rows: 256 rows for 65,536 values and 16,384 for 4,194,304.
  const doubles values = make_terrain(256, count / 256, 0xc0911u);
  double* first = make_copy(values.data(), count);
  // Checked once before timing; each copy is released with free, so make_copy must return memory
  // that free accepts.
  const bool same = memcmp(first, values.data(), values.size() * sizeof(double)) == 0;
  free(first);
  for (auto _ : state) {
    double* copy = make_copy(values.data(), count);
    benchmark::DoNotOptimize(copy);
    free(copy);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  if (!same) state.SkipWithError("the copy differs from its source");
}

}  // namespace

void register_slumpwork_limits() {
  for (const erosion_case& ec : erosion_cases) {
    for (int level = 0; level <= widest_level(); ++level) {
      const std::string name = erosion_stream_name(ec, level);
      // The pointer into the static array outlives the loop, so the lambda can keep it.
      const erosion_case* c = &ec;
      benchmark::RegisterBenchmark(name.c_str(), [c, level](benchmark::State& state) {
        const int64_t cells = static_cast<int64_t>(c->width) * c->height;
        // The limit only streams memory, so constant cells serve as well as terrain.
        doubles grid(static_cast<size_t>(cells), 1.0);
        for (auto _ : state) {
          for (int32_t pass = 0; pass < c->passes; ++pass)
            limits::stream_erosion_pass(level, grid.data(), cells);
          benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * cells * c->passes);
      })->MinTime(0.3);
      add_case({name,
                std::string("stream per pass: malloc, copy, read both, write grid, free; ") + ec.id,
                unit_name(level), level, role::stream, "cells", std::nullopt, 0.0, "", "", false});
    }
  }
  // The bare malloc, memcpy and free that make_copy is measured against, under the name
  // copy_limit_name gives it.
  for (int32_t count : copy_sizes) {
    const std::string name = copy_limit_name(count);
    benchmark::RegisterBenchmark(name.c_str(), [count](benchmark::State& state) {
      const doubles values(static_cast<size_t>(count), 1.0);
      const size_t bytes = values.size() * sizeof(double);
      for (auto _ : state) {
        double* copy = static_cast<double*>(malloc(bytes));
        // Stops on a failed allocation rather than copying into null.
        if (copy == nullptr) abort();
        memcpy(copy, values.data(), bytes);
        benchmark::DoNotOptimize(copy);
        free(copy);
      }
      state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
    })->MinTime(0.2);
    add_case({name, "malloc + memcpy + free, " + std::to_string(count) + " values", "libc", 0,
              role::copy_limit, "values", std::nullopt, 0.0, "", "", false});
  }
}

void register_slumpwork_cases() {
  for (const erosion_case& ec : erosion_cases) {
    const std::string base = std::string("slumpwork/erosion/") + ec.id;
    const erosion_case* c = &ec;
    const std::string model_name = base + "/model";
    // The model case is registered first; its name goes to each library case of the same grid.
    benchmark::RegisterBenchmark(model_name.c_str(), [c](benchmark::State& state) {
      run_erosion(state, *c, model_loop::slumpwork, false);
    })->MinTime(0.5);
    add_case({model_name, ec.label, "model", 0, role::model, "cells", std::nullopt, 0.0, "", "", false});
    for (const library_build& build : library_builds()) {
      const std::string name = base + "/" + build.unit;
      erosion_fn* erode = build.erosion;
      benchmark::RegisterBenchmark(name.c_str(), [c, erode](benchmark::State& state) {
        run_erosion(state, *c, erode, true);
      })->MinTime(0.5);
      // Each library case is linked by name to the model case and to the stream limit at its own
      // level, and carries the case's goals.
      add_case({name, ec.label, build.unit, build.level, role::library, "cells", ec.goals, 0.0,
                erosion_stream_name(ec, build.level), model_name, false});
    }
  }

  for (int32_t count : copy_sizes) {
    for (const library_build& build : library_builds()) {
      const std::string name = "slumpwork/make_copy/" + std::to_string(count) + "/" + build.unit;
      make_copy_fn* make_copy = build.make_copy;
      benchmark::RegisterBenchmark(name.c_str(), [count, make_copy](benchmark::State& state) {
        run_make_copy(state, count, make_copy);
      })->MinTime(0.2);
      add_case({name, "make_copy, " + std::to_string(count) + " values", build.unit, build.level,
                role::library, "values", std::nullopt, 0.0, copy_limit_name(count), "", false});
    }
  }

  for (const library_build& build : library_builds()) {
    const std::string name = "slumpwork/get_surrounding_ind/" + build.unit;
    neighbour_fn* neighbour = build.get_surrounding_ind;
    benchmark::RegisterBenchmark(name.c_str(), [neighbour](benchmark::State& state) {
      // 32 × 32 cells times 8 directions gives 8,192 calls per iteration, matching the items
      // counted below.
      const int32_t side = 32;
      for (auto _ : state) {
        for (int32_t y = 0; y < side; ++y) {
          for (int32_t x = 0; x < side; ++x) {
            for (int32_t direction = 0; direction < 8; ++direction) {
              grid_point p = neighbour(grid_point{x, y}, y, x, direction, side);
              benchmark::DoNotOptimize(p);
            }
          }
        }
      }
      state.SetItemsProcessed(state.iterations() * side * side * 8);
    })->MinTime(0.2);
    add_case({name, "get_surrounding_ind", build.unit, build.level, role::library, "calls", std::nullopt,
              0.0, "", "", false});
  }
}

}  // namespace bench
