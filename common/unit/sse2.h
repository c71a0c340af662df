/* SSE2, the x86-64 baseline: two binary64 lanes per vector.
 *
 * SSE2 has neither a variable blend nor a 64-bit integer compare, so its
 * selects are written with bit logic: maxpd is exactly
 * "a > b ? a : b", and an amount that is not meant for a cell is masked to
 * -0.0, which adds as nothing (x + -0.0 is x for every x but a signalling
 * NaN, which restore_nan puts back).  That asks for amounts to be stored
 * with their sign bit flipped, so that a cleared amount reads as -0.0. */
#ifndef NUMERIC_UNIT_SSE2_H
#define NUMERIC_UNIT_SSE2_H

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

namespace numeric {
namespace sse2 {

typedef __m128d real;       // the compiler's operators round each lane on its own
typedef __m128i real_bits;  // the lanes' bit patterns
typedef __m128i lanes_set;  // all ones in a lane that is in the set

NUMERIC_INLINE real load(const double* p) { return _mm_loadu_pd(p); }
NUMERIC_INLINE void store(double* p, real v) { _mm_storeu_pd(p, v); }
NUMERIC_INLINE real load_aligned(const double* p) { return _mm_load_pd(p); }
NUMERIC_INLINE void store_aligned(double* p, real v) { _mm_store_pd(p, v); }

// Comparisons are false where an operand is NaN.
NUMERIC_INLINE lanes_set less_equal(real a, real b) { return _mm_castpd_si128(_mm_cmple_pd(a, b)); }
NUMERIC_INLINE lanes_set less(real a, real b) { return _mm_castpd_si128(_mm_cmplt_pd(a, b)); }
NUMERIC_INLINE lanes_set equal(real a, real b) { return _mm_castpd_si128(_mm_cmpeq_pd(a, b)); }
NUMERIC_INLINE lanes_set both(lanes_set a, lanes_set b) { return a & b; }
NUMERIC_INLINE lanes_set either(lanes_set a, lanes_set b) { return a | b; }
NUMERIC_INLINE lanes_set first_only(lanes_set a, lanes_set b) { return a & ~b; }
// The lanes whose sign bit is set.
NUMERIC_INLINE lanes_set sign_set(real_bits x) {
  return _mm_shuffle_epi32(_mm_srai_epi32(x, 31), _MM_SHUFFLE(3, 3, 1, 1));
}

// 1.0 in the lanes of the set, +0.0 in the others.
NUMERIC_INLINE void store_ones_where(double* out, lanes_set set) {
  _mm_storeu_pd(out, _mm_and_pd(_mm_castsi128_pd(set), _mm_set1_pd(1.0)));
}

// Groups of four doubles (x, y, z, w), one group per lane, turned into one
// vector per coordinate.
NUMERIC_INLINE void load_quads(const double* p, real& x, real& y, real& z, real& w) {
  const real xy0 = load(p), zw0 = load(p + 2), xy1 = load(p + 4), zw1 = load(p + 6);
  x = __builtin_shufflevector(xy0, xy1, 0, 2);
  y = __builtin_shufflevector(xy0, xy1, 1, 3);
  z = __builtin_shufflevector(zw0, zw1, 0, 2);
  w = __builtin_shufflevector(zw0, zw1, 1, 3);
}

// The values of the first n lanes (n < lanes) to out; nothing past them.
NUMERIC_INLINE void store_first(double* out, real v, int64_t n) {
  double all[2];
  store(all, v);
  memcpy(out, all, static_cast<size_t>(n) * sizeof(double));
}

// --- Decision codes and the amounts they move -------------------------------

typedef double code;  // a small whole number, stored as a double
typedef __m128d codes;

NUMERIC_INLINE codes load_codes(const code* p) { return _mm_loadu_pd(p); }
NUMERIC_INLINE void store_codes(code* p, codes c) { _mm_storeu_pd(p, c); }
NUMERIC_INLINE codes load_codes_aligned(const code* p) { return _mm_load_pd(p); }
NUMERIC_INLINE void store_codes_aligned(code* p, codes c) { _mm_store_pd(p, c); }
NUMERIC_INLINE codes splat_code(int c) { return _mm_set1_pd(c); }

// Takes drop where it is steeper than largest, with its code.  The candidate
// code is 0 unless the drop is steeper, and later codes are larger, so a
// maximum keeps the last steeper one.
NUMERIC_INLINE void keep_steeper(real drop, real& largest, codes& chosen, int code_value) {
  const real_bits steeper = (real_bits)(drop > largest);
  largest = _mm_max_pd(drop, largest);
  const codes candidate = (codes)(steeper & (real_bits)splat_code(code_value));
  chosen = _mm_max_pd(candidate, chosen);
}

NUMERIC_INLINE lanes_set gives(codes c) { return (lanes_set)(c > splat_code(0)); }
NUMERIC_INLINE lanes_set is_code(codes c, int code_value) {
  return (lanes_set)(c == splat_code(code_value));
}

constexpr long long sign_bit = static_cast<long long>(0x8000000000000000u);

// Amounts are kept with the sign bit flipped (see above).
NUMERIC_INLINE real encode_amount(real amount) { return (real)((real_bits)amount ^ sign_bit); }

// value - amount in the lanes of the set; value - (+0.0), which is value for
// every value but a signalling NaN, in the others.
NUMERIC_INLINE real subtract_where(real value, lanes_set set, real stored) {
  return value - (real)(((real_bits)stored ^ sign_bit) & set);
}

// amount + value in the lanes of the set; -0.0 + value in the others.
NUMERIC_INLINE real add_where(real value, lanes_set set, real stored) {
  return (real)(((real_bits)stored & set) ^ sign_bit) + value;
}

// A NaN cell keeps its very bits: the masked additions above quiet a
// signalling NaN.
// A NaN that the moves produce is produced_nan already: x86-64 makes it so.
NUMERIC_INLINE real restore_nan(real value, real start, real /*rates*/) {
  return start == start ? value : start;
}

// The vector one lane to the left of `centre` (its first lane from the end
// of `before`) and one lane to the right (its last lane from the start of
// `after`); codes are vectors of doubles here too.
NUMERIC_INLINE real shift_in_left(real before, real centre) {
  return __builtin_shufflevector(before, centre, 1, 2);
}
NUMERIC_INLINE real shift_in_right(real centre, real after) {
  return __builtin_shufflevector(centre, after, 1, 2);
}

#include "shared-inl.h"

}  // namespace sse2
}  // namespace numeric

#endif
