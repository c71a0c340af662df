// The machine's limits, measured in the same run as the libraries: how fast
// the bytes of a call can merely be streamed, and how many divisions per
// second the divider delivers at each vector width.
#include <stdlib.h>
#include <string.h>

#include "bench_support.h"
#include "simd_level.h"

namespace bench {
namespace limits {
namespace {

// Vectors of bits and of doubles at each width.  The bodies below are
// written once for any width and inlined into a function compiled for the
// unit that has it, so that the code really runs at the width named.
typedef uint64_t bits128 __attribute__((vector_size(16)));
typedef uint64_t bits256 __attribute__((vector_size(32)));
typedef uint64_t bits512 __attribute__((vector_size(64)));
typedef double doubles128 __attribute__((vector_size(16)));
typedef double doubles256 __attribute__((vector_size(32)));
typedef double doubles512 __attribute__((vector_size(64)));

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

#define NUMERIC_BENCH_UNIT(unit, target, bits, doubles)                                 \
  target void stream_points_##unit(const double* points, double* mask, int64_t count) { \
    stream_points_body<bits>(points, mask, count);                                      \
  }                                                                                     \
  target void merge_##unit(double* heights, const double* snapshot, int64_t cells) {    \
    merge_body<bits>(heights, snapshot, cells);                                         \
  }                                                                                     \
  target double divide_##unit(int64_t rounds) { return divide_body<doubles>(rounds); }

NUMERIC_BENCH_UNIT(sse2, , bits128, doubles128)
NUMERIC_BENCH_UNIT(avx2, __attribute__((target("avx2"))), bits256, doubles256)
NUMERIC_BENCH_UNIT(avx512, __attribute__((target("avx512f"))), bits512, doubles512)

#undef NUMERIC_BENCH_UNIT

// Kernels by level, in numeric::simd_level order.
using stream_points_kernel = void(const double*, double*, int64_t);
using merge_kernel = void(double*, const double*, int64_t);
using divide_kernel = double(int64_t);

struct unit_kernels {
  stream_points_kernel* stream_points;
  merge_kernel* merge;
  divide_kernel* divide;
  int lanes;
};

const unit_kernels kernels_by_level[] = {
    {stream_points_sse2, merge_sse2, divide_sse2, 2},
    {stream_points_avx2, merge_avx2, divide_avx2, 4},
    {stream_points_avx512, merge_avx512, divide_avx512, 8},
};

}  // namespace

int lanes(int level) { return level < 0 ? 1 : kernels_by_level[level].lanes; }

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
