// The machine's limits, measured in the same run as the libraries: how fast
// the bytes of a call can merely be streamed, and how many divisions per
// second the divider delivers at each vector width.  Each kernel is written
// once per vector unit with intrinsics in a function compiled for that unit,
// so that its width is the one named and not what the compiler felt like.
#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "bench_support.h"
#include "simd_level.h"

namespace bench {
namespace limits {
namespace {

// Points: four loads per group of points, combined bitwise (no arithmetic
// that could be slower than the memory) and stored as the group's mask.
void stream_points_sse2(const double* points, double* mask, int64_t count) {
  int64_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128i* p = reinterpret_cast<const __m128i*>(points + 4 * i);
    const __m128i a = _mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    const __m128i b = _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + i), _mm_or_si128(a, b));
  }
  for (; i < count; ++i) mask[i] = points[4 * i];
}

__attribute__((target("avx2"))) void stream_points_avx2(const double* points, double* mask,
                                                        int64_t count) {
  int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256i* p = reinterpret_cast<const __m256i*>(points + 4 * i);
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
    const __m256i b = _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + i), _mm256_or_si256(a, b));
  }
  for (; i < count; ++i) mask[i] = points[4 * i];
}

__attribute__((target("avx512f"))) void stream_points_avx512(const double* points, double* mask,
                                                             int64_t count) {
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const double* p = points + 4 * i;
    const __m512i a = _mm512_or_si512(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 8));
    const __m512i b = _mm512_or_si512(_mm512_loadu_si512(p + 16), _mm512_loadu_si512(p + 24));
    _mm512_storeu_si512(mask + i, _mm512_or_si512(a, b));
  }
  for (; i < count; ++i) mask[i] = points[4 * i];
}

// Erosion: after the copy, the grid takes the bitwise or of itself and the
// snapshot, which reads both and writes the grid once without changing the
// work from one pass to the next.
void merge_sse2(double* heights, const double* snapshot, int64_t cells) {
  int64_t i = 0;
  for (; i + 2 <= cells; i += 2) {
    __m128i* h = reinterpret_cast<__m128i*>(heights + i);
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(snapshot + i));
    _mm_storeu_si128(h, _mm_or_si128(_mm_loadu_si128(h), s));
  }
  for (; i < cells; ++i) heights[i] = snapshot[i];
}

__attribute__((target("avx2"))) void merge_avx2(double* heights, const double* snapshot,
                                                int64_t cells) {
  int64_t i = 0;
  for (; i + 4 <= cells; i += 4) {
    __m256i* h = reinterpret_cast<__m256i*>(heights + i);
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(snapshot + i));
    _mm256_storeu_si256(h, _mm256_or_si256(_mm256_loadu_si256(h), s));
  }
  for (; i < cells; ++i) heights[i] = snapshot[i];
}

__attribute__((target("avx512f"))) void merge_avx512(double* heights, const double* snapshot,
                                                     int64_t cells) {
  int64_t i = 0;
  for (; i + 8 <= cells; i += 8) {
    const __m512i s = _mm512_loadu_si512(snapshot + i);
    _mm512_storeu_si512(heights + i, _mm512_or_si512(_mm512_loadu_si512(heights + i), s));
  }
  for (; i < cells; ++i) heights[i] = snapshot[i];
}

// Divisions: twelve independent chains x = c / x, more than enough to cover
// the divider's latency, so the loop runs at the divider's throughput.  The
// values swing between x and c / x and never leave the normal range.
constexpr int chains = divide_chains;

double divide_scalar(int64_t rounds) {
  double x[chains];
  for (int k = 0; k < chains; ++k) x[k] = 1.1 + 0.01 * k;
  const double c = 1.5;
  for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int k = 0; k < chains; ++k) {
      x[k] = c / x[k];
      // Keeps the compiler from pairing the chains into vector divisions.
      __asm__("" : "+x"(x[k]));
    }
  }
  double sum = 0.0;
  for (int k = 0; k < chains; ++k) sum += x[k];
  return sum;
}

double divide_sse2(int64_t rounds) {
  __m128d x[chains];
  for (int k = 0; k < chains; ++k) x[k] = _mm_set1_pd(1.1 + 0.01 * k);
  const __m128d c = _mm_set1_pd(1.5);
  for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int k = 0; k < chains; ++k) x[k] = _mm_div_pd(c, x[k]);
  }
  __m128d sum = x[0];
  for (int k = 1; k < chains; ++k) sum = _mm_add_pd(sum, x[k]);
  return _mm_cvtsd_f64(sum);
}

__attribute__((target("avx2"))) double divide_avx2(int64_t rounds) {
  __m256d x[chains];
  for (int k = 0; k < chains; ++k) x[k] = _mm256_set1_pd(1.1 + 0.01 * k);
  const __m256d c = _mm256_set1_pd(1.5);
  for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int k = 0; k < chains; ++k) x[k] = _mm256_div_pd(c, x[k]);
  }
  __m256d sum = x[0];
  for (int k = 1; k < chains; ++k) sum = _mm256_add_pd(sum, x[k]);
  return _mm256_cvtsd_f64(sum);
}

__attribute__((target("avx512f"))) double divide_avx512(int64_t rounds) {
  __m512d x[chains];
  for (int k = 0; k < chains; ++k) x[k] = _mm512_set1_pd(1.1 + 0.01 * k);
  const __m512d c = _mm512_set1_pd(1.5);
  for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int k = 0; k < chains; ++k) x[k] = _mm512_div_pd(c, x[k]);
  }
  __m512d sum = x[0];
  for (int k = 1; k < chains; ++k) sum = _mm512_add_pd(sum, x[k]);
  return _mm512_cvtsd_f64(sum);
}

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
