/* AVX2: four binary64 lanes per vector.
 *
 * Selects are blends, and codes and running maxima are compared as integer
 * bit patterns, which keeps those tests off the floating-point adders that
 * every drop and every move already keeps busy (the moves and the codes'
 * tests: blend-inl.h). */
#ifndef NUMERIC_UNIT_AVX2_H
#define NUMERIC_UNIT_AVX2_H

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

namespace numeric {
namespace avx2 {

typedef __m256d real;       // the compiler's operators round each lane on its own
typedef __m256i real_bits;  // the lanes' bit patterns
typedef __m256i lanes_set;  // all ones in a lane that is in the set

NUMERIC_INLINE real load(const double* p) { return _mm256_loadu_pd(p); }
NUMERIC_INLINE void store(double* p, real v) { _mm256_storeu_pd(p, v); }
NUMERIC_INLINE real load_aligned(const double* p) { return _mm256_load_pd(p); }
NUMERIC_INLINE void store_aligned(double* p, real v) { _mm256_store_pd(p, v); }

// Comparisons are false where an operand is NaN.
NUMERIC_INLINE lanes_set less_equal(real a, real b) {
  return _mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_LE_OQ));
}
NUMERIC_INLINE lanes_set less(real a, real b) {
  return _mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_LT_OQ));
}
NUMERIC_INLINE lanes_set both(lanes_set a, lanes_set b) { return a & b; }
NUMERIC_INLINE lanes_set either(lanes_set a, lanes_set b) { return a | b; }
NUMERIC_INLINE lanes_set first_only(lanes_set a, lanes_set b) { return a & ~b; }
// The lanes whose sign bit is set.
NUMERIC_INLINE lanes_set sign_set(real_bits x) {
  return _mm256_cmpgt_epi64(_mm256_setzero_si256(), x);
}

// 1.0 in the lanes of the set, +0.0 in the others.
NUMERIC_INLINE void store_ones_where(double* out, lanes_set set) {
  _mm256_storeu_pd(out, _mm256_and_pd(_mm256_castsi256_pd(set), _mm256_set1_pd(1.0)));
}

// Groups of four doubles (x, y, z, w), one group per lane, turned into one
// vector per coordinate.
NUMERIC_INLINE void load_quads(const double* p, real& x, real& y, real& z, real& w) {
  const real p0 = load(p), p1 = load(p + 4), p2 = load(p + 8), p3 = load(p + 12);
  const real xz01 = __builtin_shufflevector(p0, p1, 0, 4, 2, 6);
  const real yw01 = __builtin_shufflevector(p0, p1, 1, 5, 3, 7);
  const real xz23 = __builtin_shufflevector(p2, p3, 0, 4, 2, 6);
  const real yw23 = __builtin_shufflevector(p2, p3, 1, 5, 3, 7);
  x = __builtin_shufflevector(xz01, xz23, 0, 1, 4, 5);
  y = __builtin_shufflevector(yw01, yw23, 0, 1, 4, 5);
  z = __builtin_shufflevector(xz01, xz23, 2, 3, 6, 7);
  w = __builtin_shufflevector(yw01, yw23, 2, 3, 6, 7);
}

// The values of the first n lanes (n < lanes) to out; nothing past them.
NUMERIC_INLINE void store_first(double* out, real v, int64_t n) {
  double all[4];
  store(all, v);
  memcpy(out, all, static_cast<size_t>(n) * sizeof(double));
}

// --- Decision codes and the amounts they move -------------------------------

typedef double code;  // a small whole number, stored as a double
typedef __m256d codes;

NUMERIC_INLINE codes load_codes(const code* p) { return _mm256_loadu_pd(p); }
NUMERIC_INLINE void store_codes(code* p, codes c) { _mm256_storeu_pd(p, c); }
NUMERIC_INLINE codes load_codes_aligned(const code* p) { return _mm256_load_pd(p); }
NUMERIC_INLINE void store_codes_aligned(code* p, codes c) { _mm256_store_pd(p, c); }
NUMERIC_INLINE codes splat_code(int c) { return _mm256_set1_pd(c); }

// Takes drop where it is steeper than largest, with its code.  A steeper
// drop changes the largest drop's bits, and only a steeper one does: an
// equal drop keeps the earlier value.
NUMERIC_INLINE void keep_steeper(real drop, real& largest, codes& chosen, int code_value) {
  const real raised = drop > largest ? drop : largest;
  const auto steeper = (real_bits)raised != (real_bits)largest;
  largest = raised;
  chosen = steeper ? splat_code(code_value) : chosen;
}

#include "blend-inl.h"

// A NaN cell keeps its very bits.  Said outright because an optimiser may
// turn a select between x + y and x into x + (c ? y : -0.0), the same for
// every x except a signalling NaN, which it quiets.
// A NaN that the moves produce is produced_nan already: x86-64 makes it so.
NUMERIC_INLINE real restore_nan(real value, real start, real /*rates*/) {
  return start == start ? value : start;
}

// The vector one lane to the left of `centre` (its first lane from the end
// of `before`) and one lane to the right (its last lane from the start of
// `after`); codes are vectors of doubles here too.
NUMERIC_INLINE real shift_in_left(real before, real centre) {
  return __builtin_shufflevector(before, centre, 3, 4, 5, 6);
}
NUMERIC_INLINE real shift_in_right(real centre, real after) {
  return __builtin_shufflevector(centre, after, 1, 2, 3, 4);
}

#include "shared-inl.h"

}  // namespace avx2
}  // namespace numeric

#endif
