// Shared pieces of the benchmark program: the library builds loaded once per
// vector unit, the scalar model compiled as a plain -O2 loop, the machine's
// limits, and the book of cases that the closing summary table is built from.
#ifndef NUMERIC_BENCH_SUPPORT_H
#define NUMERIC_BENCH_SUPPORT_H

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exports.h"
#include "slumpwork.h"
#include "units.h"

namespace bench {

// Arrays placed as a careful host places them, on a cache-line boundary, so
// that no vector width pays for lines split by the benchmark's own choice of
// addresses (glibc hands out large blocks 16 bytes past a page boundary).
template <typename T>
struct cache_line_allocator {
  using value_type = T;
  cache_line_allocator() = default;
  template <typename U>
  cache_line_allocator(const cache_line_allocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = (n * sizeof(T) + 63) / 64 * 64;
    void* block = aligned_alloc(64, bytes > 0 ? bytes : 64);
    if (block == nullptr) abort();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) { free(block); }
  template <typename U>
  bool operator==(const cache_line_allocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const cache_line_allocator<U>&) const {
    return false;
  }
};

using doubles = std::vector<double, cache_line_allocator<double>>;

// Signatures of the exports, shared by the libraries and the model.
using camera_mask_fn = void(double* mask, const double* points, int32_t count, const double* frame,
                            const double* world_to_camera);
using erosion_fn = void(double* heights, int32_t cell_count, double rate, int32_t iterations,
                        int32_t width, int32_t height);
using make_copy_fn = double*(const double* values, int32_t count);
using neighbour_fn = grid_point(grid_point previous, int32_t y, int32_t x, int32_t direction,
                                int32_t width);

// One build of both libraries, bound the way a host binds them.
struct library_build {
  std::string unit;  // "native" for the shipped build, else the capped unit
  int level;         // the widest vector unit this build can run here
  std::unique_ptr<testing_support::viewgate_exports> viewgate;
  std::unique_ptr<testing_support::slumpwork_exports> slumpwork;
  camera_mask_fn* camera_mask_perspective;
  camera_mask_fn* camera_mask_ortho;
  erosion_fn* erosion;
  make_copy_fn* make_copy;
  neighbour_fn* get_surrounding_ind;
};

// The shipped build first, then one build capped at each vector unit that
// this CPU has, narrowest first.
const std::vector<library_build>& library_builds();

// Names of the vector units, indexed by level (common/units.h).
const char* unit_name(int level);
int widest_level();

// Ratio floors by vector unit, named as in the unit table.  A unit that the
// list does not name (on this CPU's table) has no floor (NaN), and the table
// shows none; a name that this CPU's table lacks is left out.
using goal_list = numeric::per_unit<double>;
struct unit_goal {
  const char* unit;
  double floor;
};
constexpr bool same_name(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}
template <size_t N>
constexpr goal_list goals(const unit_goal (&floors)[N]) {
  goal_list list{};
  for (int u = 0; u < numeric::unit_count; ++u) {
    list[u] = __builtin_nan("");
    for (const unit_goal& goal : floors)
      if (same_name(numeric::unit_table[u].name, goal.unit)) list[u] = goal.floor;
  }
  return list;
}

// The scalar model, compiled in its own translation unit at -O2.
namespace model_loop {
camera_mask_fn camera_mask_perspective;
camera_mask_fn camera_mask_ortho;
erosion_fn slumpwork;
}  // namespace model_loop

// Machine limits, each run with the given vector unit (a level, or -1 for
// scalar code where that makes sense).
namespace limits {
// Reads 32 bytes and writes 8 bytes per point: the traffic of a mask call.
void stream_points(int level, const double* points, double* mask, int64_t count);
// One erosion pass's unavoidable traffic: a fresh snapshot by malloc + copy,
// then one read of snapshot and grid and one write of the grid; freed at the end.
void stream_erosion_pass(int level, double* heights, int64_t cells);
// `rounds` rounds of `divide_chains` independent divisions at the level's
// width (scalar for -1); returns a value that depends on every quotient.
constexpr int divide_chains = 12;
double divide(int level, int64_t rounds);
int lanes(int level);
}  // namespace limits

// What the summary table knows about each benchmark.
enum class role { model, library, stream, divider, copy_limit };

struct case_entry {
  std::string name;   // the registered benchmark name
  std::string label;  // the case, as shown in the table
  std::string unit;   // vector unit of a library run
  int level;          // its level, for the goals and the divider
  role kind;
  std::string unit_of_items;       // "points", "cells", "calls", ...
  std::optional<goal_list> goals;  // ratio floors by unit, if the case has goals
  double stream_goal;              // largest allowed time / streaming time, or 0
  std::string stream_name;         // benchmark whose time is the streaming limit
  std::string model_name;          // benchmark of the model on the same case
  bool shows_divisions;            // report the time in divider element times
};

void add_case(case_entry entry);

// Prints the Markdown summary of every recorded case that ran.
void print_summary();

// The rate (items per second) recorded for a benchmark, 0 if it did not run.
double rate_of(const std::string& name);

// Called by the reporter with each finished run's rate (items per second).
void record_rate(const std::string& name, double items_per_second, bool is_median);

}  // namespace bench

#endif
