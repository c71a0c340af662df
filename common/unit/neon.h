/* NEON (Advanced SIMD), on every AArch64 CPU: two binary64 lanes per vector.
 *
 * NEON compares binary64 lanes to all-ones masks and has a bitwise select,
 * so selects are plain blends; codes and running maxima are compared as
 * integer bit patterns, which keeps those tests off the floating-point
 * pipes that every drop and every move already keeps busy.  Loads and
 * stores take any address, so the aligned forms are the same instructions. */
#ifndef NUMERIC_UNIT_NEON_H
#define NUMERIC_UNIT_NEON_H

#include <arm_neon.h>
#include <stdint.h>
#include <string.h>

namespace numeric {
namespace neon {

typedef float64x2_t real;     // the compiler's operators round each lane on its own
typedef int64x2_t real_bits;  // the lanes' bit patterns
typedef int64x2_t lanes_set;  // all ones in a lane that is in the set

NUMERIC_INLINE real load(const double* p) { return vld1q_f64(p); }
NUMERIC_INLINE void store(double* p, real v) { vst1q_f64(p, v); }
NUMERIC_INLINE real load_aligned(const double* p) { return vld1q_f64(p); }
NUMERIC_INLINE void store_aligned(double* p, real v) { vst1q_f64(p, v); }

// Comparisons are false where an operand is NaN.
NUMERIC_INLINE lanes_set less_equal(real a, real b) {
  return vreinterpretq_s64_u64(vcleq_f64(a, b));
}
NUMERIC_INLINE lanes_set less(real a, real b) { return vreinterpretq_s64_u64(vcltq_f64(a, b)); }
NUMERIC_INLINE lanes_set both(lanes_set a, lanes_set b) { return vandq_s64(a, b); }
NUMERIC_INLINE lanes_set either(lanes_set a, lanes_set b) { return vorrq_s64(a, b); }
NUMERIC_INLINE lanes_set first_only(lanes_set a, lanes_set b) { return vbicq_s64(a, b); }
// The lanes whose sign bit is set.
NUMERIC_INLINE lanes_set sign_set(real_bits x) { return vshrq_n_s64(x, 63); }

// 1.0 in the lanes of the set, +0.0 in the others.
NUMERIC_INLINE void store_ones_where(double* out, lanes_set set) {
  vst1q_f64(out, vreinterpretq_f64_s64(vandq_s64(set, vreinterpretq_s64_f64(vdupq_n_f64(1.0)))));
}

// Groups of four doubles (x, y, z, w), one group per lane, turned into one
// vector per coordinate: a de-interleaving load does it in one instruction.
NUMERIC_INLINE void load_quads(const double* p, real& x, real& y, real& z, real& w) {
  const float64x2x4_t quads = vld4q_f64(p);
  x = quads.val[0];
  y = quads.val[1];
  z = quads.val[2];
  w = quads.val[3];
}

// The values of the first n lanes (n < lanes) to out; nothing past them.
NUMERIC_INLINE void store_first(double* out, real v, int64_t n) {
  double all[2];
  store(all, v);
  memcpy(out, all, static_cast<size_t>(n) * sizeof(double));
}

// --- Decision codes and the amounts they move -------------------------------

typedef double code;  // a small whole number, stored as a double
typedef float64x2_t codes;

NUMERIC_INLINE codes load_codes(const code* p) { return vld1q_f64(p); }
NUMERIC_INLINE void store_codes(code* p, codes c) { vst1q_f64(p, c); }
NUMERIC_INLINE codes load_codes_aligned(const code* p) { return vld1q_f64(p); }
NUMERIC_INLINE void store_codes_aligned(code* p, codes c) { vst1q_f64(p, c); }
NUMERIC_INLINE codes splat_code(int c) { return vdupq_n_f64(c); }

// Takes drop where it is steeper than largest, with its code.  A drop that
// is not steeper (smaller, equal or NaN) keeps the earlier value.
NUMERIC_INLINE void keep_steeper(real drop, real& largest, codes& chosen, int code_value) {
  const uint64x2_t steeper = vcgtq_f64(drop, largest);
  largest = vbslq_f64(steeper, drop, largest);
  chosen = vbslq_f64(steeper, splat_code(code_value), chosen);
}

// Codes are small positive doubles or +0.0, so their bit patterns order as
// their values do.
NUMERIC_INLINE lanes_set gives(codes c) {
  return vreinterpretq_s64_u64(vcgtzq_s64(vreinterpretq_s64_f64(c)));
}
NUMERIC_INLINE lanes_set is_code(codes c, int code_value) {
  return vreinterpretq_s64_u64(
      vceqq_s64(vreinterpretq_s64_f64(c), vreinterpretq_s64_f64(splat_code(code_value))));
}

NUMERIC_INLINE real encode_amount(real amount) { return amount; }

// value - amount in the lanes of the set, value itself in the others.
NUMERIC_INLINE real subtract_where(real value, lanes_set set, real stored) {
  return vbslq_f64(vreinterpretq_u64_s64(set), vsubq_f64(value, stored), value);
}

// amount + value in the lanes of the set, value itself in the others.
NUMERIC_INLINE real add_where(real value, lanes_set set, real stored) {
  return vbslq_f64(vreinterpretq_u64_s64(set), vaddq_f64(stored, value), value);
}

// The vector one lane to the left of `centre` (its first lane from the end
// of `before`) and one lane to the right (its last lane from the start of
// `after`); codes are vectors of doubles here too.
NUMERIC_INLINE real shift_in_left(real before, real centre) { return vextq_f64(before, centre, 1); }
NUMERIC_INLINE real shift_in_right(real centre, real after) { return vextq_f64(centre, after, 1); }

#include "shared-inl.h"

// A NaN cell keeps its very bits (said outright because an optimiser may
// turn a select between x + y and x into x + (c ? y : -0.0), the same for
// every x except a signalling NaN, which it quiets), and a NaN that the
// moves produced becomes the one that x86-64 produces (produced_nan).
NUMERIC_INLINE real restore_nan(real value, real start, real rates) {
  const real settled = vbslq_f64(vceqq_f64(value, value), value, produced_nan(rates));
  return vbslq_f64(vceqq_f64(start, start), settled, start);
}

}  // namespace neon
}  // namespace numeric

#endif
