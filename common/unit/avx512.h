/* AVX-512 (F, DQ, VL): eight binary64 lanes per vector, a vector per cache
 * line.
 *
 * Lane sets are mask registers, and the moves are masked additions and
 * subtractions, which leave a lane outside the set untouched, bits and all.
 * Codes are 32-bit integers: reading and comparing eight of them takes half
 * a vector. */
#ifndef NUMERIC_UNIT_AVX512_H
#define NUMERIC_UNIT_AVX512_H

#include <immintrin.h>
#include <stdint.h>

namespace numeric {
namespace avx512 {

typedef __m512d real;       // the compiler's operators round each lane on its own
typedef __m512i real_bits;  // the lanes' bit patterns
typedef __mmask8 lanes_set;

NUMERIC_INLINE real load(const double* p) { return _mm512_loadu_pd(p); }
NUMERIC_INLINE real load_aligned(const double* p) { return _mm512_load_pd(p); }
NUMERIC_INLINE void store(double* p, real v) { _mm512_storeu_pd(p, v); }
NUMERIC_INLINE void store_aligned(double* p, real v) { _mm512_store_pd(p, v); }

// Comparisons are false where an operand is NaN.
NUMERIC_INLINE lanes_set less_equal(real a, real b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
NUMERIC_INLINE lanes_set less(real a, real b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
NUMERIC_INLINE lanes_set both(lanes_set a, lanes_set b) { return static_cast<lanes_set>(a & b); }
NUMERIC_INLINE lanes_set either(lanes_set a, lanes_set b) { return static_cast<lanes_set>(a | b); }
NUMERIC_INLINE lanes_set first_only(lanes_set a, lanes_set b) {
  return static_cast<lanes_set>(a & ~b);
}
// The lanes whose sign bit is set.
NUMERIC_INLINE lanes_set sign_set(real_bits x) { return _mm512_movepi64_mask(x); }

// 1.0 in the lanes of the set, +0.0 in the others.
NUMERIC_INLINE void store_ones_where(double* out, lanes_set set) {
  _mm512_storeu_pd(out, _mm512_maskz_mov_pd(set, _mm512_set1_pd(1.0)));
}

// Groups of four doubles (x, y, z, w), one group per lane, turned into one
// vector per coordinate.
NUMERIC_INLINE void load_quads(const double* p, real& x, real& y, real& z, real& w) {
  const real p01 = load(p), p23 = load(p + 8), p45 = load(p + 16), p67 = load(p + 24);
  const real xy03 = __builtin_shufflevector(p01, p23, 0, 4, 8, 12, 1, 5, 9, 13);
  const real zw03 = __builtin_shufflevector(p01, p23, 2, 6, 10, 14, 3, 7, 11, 15);
  const real xy47 = __builtin_shufflevector(p45, p67, 0, 4, 8, 12, 1, 5, 9, 13);
  const real zw47 = __builtin_shufflevector(p45, p67, 2, 6, 10, 14, 3, 7, 11, 15);
  x = __builtin_shufflevector(xy03, xy47, 0, 1, 2, 3, 8, 9, 10, 11);
  y = __builtin_shufflevector(xy03, xy47, 4, 5, 6, 7, 12, 13, 14, 15);
  z = __builtin_shufflevector(zw03, zw47, 0, 1, 2, 3, 8, 9, 10, 11);
  w = __builtin_shufflevector(zw03, zw47, 4, 5, 6, 7, 12, 13, 14, 15);
}

// The values of the first n lanes (n < lanes) to out; nothing past them.
NUMERIC_INLINE void store_first(double* out, real v, int64_t n) {
  _mm512_mask_storeu_pd(out, static_cast<__mmask8>((1u << n) - 1u), v);
}

// --- Decision codes and the amounts they move -------------------------------

typedef int32_t code;
typedef __m256i codes;

NUMERIC_INLINE codes load_codes(const code* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
NUMERIC_INLINE codes load_codes_aligned(const code* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
NUMERIC_INLINE void store_codes(code* p, codes c) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), c);
}
NUMERIC_INLINE void store_codes_aligned(code* p, codes c) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), c);
}
NUMERIC_INLINE codes splat_code(int c) { return _mm256_set1_epi32(c); }

// Takes drop where it is steeper than largest, with its code.
NUMERIC_INLINE void keep_steeper(real drop, real& largest, codes& chosen, int code_value) {
  const lanes_set steeper = _mm512_cmp_pd_mask(drop, largest, _CMP_GT_OQ);
  largest = _mm512_mask_mov_pd(largest, steeper, drop);
  chosen = _mm256_mask_mov_epi32(chosen, steeper, _mm256_set1_epi32(code_value));
}

NUMERIC_INLINE lanes_set gives(codes c) {
  return _mm256_cmpneq_epi32_mask(c, _mm256_setzero_si256());
}
NUMERIC_INLINE lanes_set is_code(codes c, int code_value) {
  return _mm256_cmpeq_epi32_mask(c, _mm256_set1_epi32(code_value));
}

NUMERIC_INLINE real encode_amount(real amount) { return amount; }

// value - amount in the lanes of the set, value untouched in the others.
NUMERIC_INLINE real subtract_where(real value, lanes_set set, real stored) {
  return _mm512_mask_sub_pd(value, set, value, stored);
}

// amount + value in the lanes of the set, value untouched in the others.
NUMERIC_INLINE real add_where(real value, lanes_set set, real stored) {
  return _mm512_mask_add_pd(value, set, stored, value);
}

// Masked moves never touch a lane outside their set, and a NaN cell is in
// none, so it has kept its bits already; x86-64 produces produced_nan by
// itself.
NUMERIC_INLINE real restore_nan(real value, real /*start*/, real /*rates*/) { return value; }

// The vector one lane to the left of `centre` (its first lane from the end
// of `before`) and one lane to the right (its last lane from the start of
// `after`).  The zero-masking forms with every lane kept are the plain
// shifts; GCC's unmasked ones pass an undefined vector through and warn.
NUMERIC_INLINE real shift_in_left(real before, real centre) {
  return _mm512_castsi512_pd(
      _mm512_maskz_alignr_epi64(0xff, _mm512_castpd_si512(centre), _mm512_castpd_si512(before), 7));
}
NUMERIC_INLINE real shift_in_right(real centre, real after) {
  return _mm512_castsi512_pd(
      _mm512_maskz_alignr_epi64(0xff, _mm512_castpd_si512(after), _mm512_castpd_si512(centre), 1));
}
NUMERIC_INLINE codes shift_in_left(codes before, codes centre) {
  return _mm256_maskz_alignr_epi32(0xff, centre, before, 7);
}
NUMERIC_INLINE codes shift_in_right(codes centre, codes after) {
  return _mm256_maskz_alignr_epi32(0xff, after, centre, 1);
}

#include "shared-inl.h"

}  // namespace avx512
}  // namespace numeric

#endif
