// What the floating-point environment switch costs a small call.  Each
// computing export of the shipped library is timed on a small input, called
// from a host thread in the default environment and from one that flushes
// subnormals to zero (FTZ + DAZ on x86-64, FZ on AArch64; the first host
// environment of the test harness), whose results are checked against the
// default environment's.  In the same run the switch alone is timed
// around an empty function, and the same empty function called the same way
// without it; the difference is the switch's cost, given as a share of each
// call.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

#include "bench_support.h"
#include "fp_environment.h"
#include "host_environment.h"

namespace bench {
namespace {

using testing_support::fp_state;
using testing_support::read_fp_state;
using testing_support::write_fp_state;

struct host_setting {
  std::string id;
  std::string label;
  fp_state state;
};

const host_setting host_settings[] = {
    {"default", "host in the default environment", testing_support::default_fp_state()},
    {testing_support::host_environments().front().name,
     std::string("host with ") + testing_support::host_environments().front().name,
     testing_support::host_environments().front().state},
};

enum class call_kind { perspective, ortho, erosion, bare_switch, no_switch };

struct small_case {
  const char* id;
  const char* label;
  call_kind kind;
  int32_t count;
};

const small_case small_cases[] = {
    {"perspective/1", "camera_mask_perspective, 1 point", call_kind::perspective, 1},
    {"perspective/16", "camera_mask_perspective, 16 points", call_kind::perspective, 16},
    {"ortho/1", "camera_mask_ortho, 1 point", call_kind::ortho, 1},
    {"ortho/16", "camera_mask_ortho, 16 points", call_kind::ortho, 16},
    {"erosion/4x4", "slumpwork, 4×4 grid, 1 pass (with a 128-byte copy of the grid)",
     call_kind::erosion, 16},
    {"switch", "the switch around an empty function", call_kind::bare_switch, 0},
    {"no_switch", "the empty function alone", call_kind::no_switch, 0},
};

std::string name_of(const small_case& c, const host_setting& h) {
  return std::string("fp_environment/") + c.id + "/" + h.id;
}

double nanoseconds_per_call(const small_case& c, const host_setting& h) {
  const double rate = rate_of(name_of(c, h));
  return rate > 0.0 ? 1e9 / rate : 0.0;
}

const double frame[9] = {-0.577, 0.325, -1.0, 0.577, -0.325, -1.0, -0.577, -0.325, -1.0};
const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Sets of points taken in turn, so that no branch learns one set by heart,
// about half of them seen.
constexpr int point_sets = 64;

doubles draw_points(int32_t count) {
  std::mt19937_64 random(0xfe57);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  doubles points;
  for (int64_t i = 0; i < point_sets * count; ++i) {
    const double depth = 0.5 + 20.0 * unit(random);
    points.push_back((1.4 * unit(random) - 0.7) * depth * 0.577);
    points.push_back((1.4 * unit(random) - 0.7) * depth * 0.325);
    points.push_back(-depth);
    points.push_back(1.0);
  }
  return points;
}

void run_mask(benchmark::State& state, camera_mask_fn* fn, int32_t count, const fp_state& host) {
  const doubles points = draw_points(count);
  doubles want(static_cast<size_t>(point_sets * count)), got(want.size());
  fn(want.data(), points.data(), point_sets * count, frame, identity);
  const fp_state own = read_fp_state();
  write_fp_state(host);
  int64_t turn = 0;
  for (auto _ : state) {
    fn(got.data() + turn * count, points.data() + 4 * turn * count, count, frame, identity);
    benchmark::ClobberMemory();
    turn = turn + 1 == point_sets ? 0 : turn + 1;
  }
  write_fp_state(own);
  state.SetItemsProcessed(state.iterations());
  const int64_t used = state.iterations() < point_sets ? state.iterations() : point_sets;
  if (memcmp(got.data(), want.data(), static_cast<size_t>(used * count) * sizeof(double)) != 0)
    state.SkipWithError("the mask differs from the default environment's");
}

void run_erosion(benchmark::State& state, erosion_fn* erode, const fp_state& host) {
  const double terrain[16] = {9, 3, 0.5, 2, 1e-310, 7, 4, -0.0, 6, 2, 8, 1, 0, 5, 3, 2.5};
  double want[16], grid[16];
  memcpy(want, terrain, sizeof want);
  erode(want, 16, 0.1, 1, 4, 4);
  const fp_state own = read_fp_state();
  write_fp_state(host);
  for (auto _ : state) {
    memcpy(grid, terrain, sizeof grid);  // every call starts from the same grid
    erode(grid, 16, 0.1, 1, 4, 4);
    benchmark::ClobberMemory();
  }
  write_fp_state(own);
  state.SetItemsProcessed(state.iterations());
  if (memcmp(grid, want, sizeof grid) != 0)
    state.SkipWithError("the grid differs from the default environment's");
}

__attribute__((noinline)) void nothing() { __asm__ volatile("" ::: "memory"); }

// The empty function is called through a pointer the compiler cannot see
// through, as the switch calls an export's work.
void run_empty(benchmark::State& state, bool with_switch, const fp_state& host) {
  const fp_state own = read_fp_state();
  write_fp_state(host);
  for (auto _ : state) {
    if (with_switch) {
      numeric::in_default_environment(nothing);
    } else {
      void (*work)() = nothing;
      __asm__("" : "+r"(work));
      work();
    }
  }
  write_fp_state(own);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void register_fp_environment_cases() {
  const library_build& shipped = library_builds().front();
  for (const small_case& c : small_cases) {
    for (const host_setting& h : host_settings) {
      const small_case* call = &c;
      const fp_state host = h.state;
      benchmark::RegisterBenchmark(
          name_of(c, h).c_str(), [call, host, &shipped](benchmark::State& state) {
            switch (call->kind) {
              case call_kind::perspective:
                return run_mask(state, shipped.camera_mask_perspective, call->count, host);
              case call_kind::ortho:
                return run_mask(state, shipped.camera_mask_ortho, call->count, host);
              case call_kind::erosion:
                return run_erosion(state, shipped.erosion, host);
              case call_kind::bare_switch:
                return run_empty(state, true, host);
              case call_kind::no_switch:
                return run_empty(state, false, host);
            }
          })->MinTime(0.2);
    }
  }
}

void print_fp_environment_summary() {
  const small_case& with_switch = small_cases[5];
  const small_case& without = small_cases[6];
  const double cost = nanoseconds_per_call(with_switch, host_settings[0]) -
                      nanoseconds_per_call(without, host_settings[0]);
  if (nanoseconds_per_call(without, host_settings[0]) <= 0.0) return;
  printf("\n## The floating-point environment switch on small calls (shipped library, %s)\n\n",
         unit_name(widest_level()));
  printf("Nanoseconds per call; switch = the switch around an empty function minus the empty "
         "function alone = %.1f ns; share = switch ÷ the call from a host in the default "
         "environment; ratio = that call ÷ (that call − switch), the call against its work "
         "alone.\n\n",
         cost);
  printf("| call | %s | %s | share | ratio |\n|---|---:|---:|---:|---:|\n",
         host_settings[0].label.c_str(), host_settings[1].label.c_str());
  for (const small_case& c : small_cases) {
    const double in_default = nanoseconds_per_call(c, host_settings[0]);
    const double in_flushing = nanoseconds_per_call(c, host_settings[1]);
    if (in_default <= 0.0) continue;
    printf("| %s | %.1f ns | %.1f ns |", c.label, in_default, in_flushing);
    if (c.kind == call_kind::bare_switch || c.kind == call_kind::no_switch)
      printf(" — | — |\n");
    else
      printf(" %.0f%% | %.2f× |\n", 100.0 * cost / in_default, in_default / (in_default - cost));
  }
  fflush(stdout);
}

}  // namespace bench
