// The machine's limits, measured in the same run as the libraries: how fast
// the bytes of a call can merely be streamed, and how many divisions per
// second the divider delivers at each vector width.
#include <stdlib.h>
#include <string.h>

#include "bench_support.h"
#include "units.h"

namespace bench {
namespace limits {
namespace {

// The bodies below are written once for any width, with the compiler's
// generic vectors, and inlined into a function compiled for each unit of the
// unit table, so that the code really runs at the width named.

// Vectors pass by reference only: by value, their calling convention would
// depend on the unit the caller is compiled for.
template <typename vec>
__attribute__((always_inline)) inline void load(vec& v, const double* from) {
  memcpy(&v, from, sizeof v);
}

template <typename vec>
__attribute__((always_inline)) inline void store(double* to, const vec& v) {
  memcpy(to, &v, sizeof v);
}

// Points: four loads per group of points, combined bitwise (no arithmetic
// that could be slower than the memory) and stored as the group's mask.
template <typename vec>
__attribute__((always_inline)) inline void stream_points_body(const double* points, double* mask,
                                                              int64_t count) {
  constexpr int64_t lanes = sizeof(vec) / sizeof(double);
  int64_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    const double* p = points + 4 * i;
    vec a, b, c, d;
    load(a, p);
    load(b, p + lanes);
    load(c, p + 2 * lanes);
    load(d, p + 3 * lanes);
    store(mask + i, (a | b) | (c | d));
  }
  for (; i < count; ++i) mask[i] = points[4 * i];
}

// Erosion: after the copy, the grid takes the bitwise or of itself and the
// snapshot, which reads both and writes the grid once without changing the
// work from one pass to the next.
template <typename vec>
__attribute__((always_inline)) inline void merge_body(double* heights, const double* snapshot,
                                                      int64_t cells) {
  constexpr int64_t lanes = sizeof(vec) / sizeof(double);
  int64_t i = 0;
  for (; i + lanes <= cells; i += lanes) {
    vec h, s;
    load(h, heights + i);
    load(s, snapshot + i);
    store(heights + i, h | s);
  }
  for (; i < cells; ++i) heights[i] = snapshot[i];
}

// Divisions: independent chains x = c / x, more than enough to cover the
// divider's latency, so the loop runs at the divider's throughput.  The
// values swing between x and c / x and never leave the normal range.
constexpr int chains = divide_chains;

// Plain double for the scalar divider, a vector of doubles for the others.
template <typename vec>
__attribute__((always_inline)) inline double divide_body(int64_t rounds) {
  constexpr bool scalar = sizeof(vec) == sizeof(double);
  const vec zero = {};
  vec x[chains];
  for (int k = 0; k < chains; ++k) x[k] = zero + (1.1 + 0.01 * k);
  const vec c = zero + 1.5;
  for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int k = 0; k < chains; ++k) {
      x[k] = c / x[k];
      // Keeps the compiler from pairing scalar chains into vector divisions.
      if constexpr (scalar) __asm__("" : "+x"(x[k]));
    }
  }
  vec sum = x[0];
  for (int k = 1; k < chains; ++k) sum = sum + x[k];
  if constexpr (scalar)
    return sum;
  else
    return sum[0];
}

double divide_scalar(int64_t rounds) { return divide_body<double>(rounds); }

#define NUMERIC_BENCH_UNIT(name, level, lanes, target, cpu, operations)                         \
  typedef uint64_t bits_##name __attribute__((vector_size(lanes * sizeof(double))));           \
  typedef double doubles_##name __attribute__((vector_size(lanes * sizeof(double))));          \
  __attribute__((target)) void stream_points_##name(const double* points, double* mask, \
                                                           int64_t count) {                    \
    stream_points_body<bits_##name>(points, mask, count);                                      \
  }                                                                                            \
  __attribute__((target)) void merge_##name(double* heights, const double* snapshot,    \
                                                   int64_t cells) {                            \
    merge_body<bits_##name>(heights, snapshot, cells);                                         \
  }                                                                                            \
  __attribute__((target)) double divide_##name(int64_t rounds) {                        \
    return divide_body<doubles_##name>(rounds);                                                \
  }
NUMERIC_UNITS(NUMERIC_BENCH_UNIT)
#undef NUMERIC_BENCH_UNIT

// Kernels by level.
using stream_points_kernel = void(const double*, double*, int64_t);
using merge_kernel = void(double*, const double*, int64_t);
using divide_kernel = double(int64_t);

struct unit_kernels {
  stream_points_kernel* stream_points;
  merge_kernel* merge;
  divide_kernel* divide;
};

#define NUMERIC_BENCH_KERNELS(name, level, lanes, target, cpu, operations) \
  unit_kernels{stream_points_##name, merge_##name, divide_##name},
const numeric::per_unit<unit_kernels> kernels_by_level = {NUMERIC_UNITS(NUMERIC_BENCH_KERNELS)};
#undef NUMERIC_BENCH_KERNELS

}  // namespace

int lanes(int level) { return level < 0 ? 1 : numeric::unit_table[level].lanes; }

void stream_points(int level, const double* points, double* mask, int64_t count) {
  kernels_by_level[level].stream_points(points, mask, count);
}

void stream_erosion_pass(int level, double* heights, int64_t cells) {
  const size_t bytes = static_cast<size_t>(cells) * sizeof(double);
  double* snapshot = static_cast<double*>(malloc(bytes > 0 ? bytes : 1));
  if (snapshot == nullptr) abort();
  memcpy(snapshot, heights, bytes);
  kernels_by_level[level].merge(heights, snapshot, cells);
  free(snapshot);
}

double divide(int level, int64_t rounds) {
  return level < 0 ? divide_scalar(rounds) : kernels_by_level[level].divide(rounds);
}

}  // namespace limits
}  // namespace bench
