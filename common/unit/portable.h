/* The portable unit, for any 64-bit CPU without a unit of its own: two
 * binary64 lanes in the compiler's generic vector types, which it compiles to
 * the target's vector instructions where it has them and to one scalar
 * operation per lane where it has not.  Every operation is an operator or a
 * select of the language, so the bits are those of the other units. */
#ifndef NUMERIC_UNIT_PORTABLE_H
#define NUMERIC_UNIT_PORTABLE_H

#include <stdint.h>
#include <string.h>

namespace numeric {
namespace portable {

typedef double real
    __attribute__((vector_size(2 * sizeof(double))));  // each lane rounded on its own
typedef int64_t real_bits
    __attribute__((vector_size(2 * sizeof(double))));  // the lanes' bit patterns
typedef real_bits lanes_set;                           // all ones in a lane that is in the set

// Loads and stores at any address; the aligned forms are the same.
NUMERIC_INLINE real load(const double* p) {
  real v;
  memcpy(&v, p, sizeof v);
  return v;
}
NUMERIC_INLINE void store(double* p, real v) { memcpy(p, &v, sizeof v); }
NUMERIC_INLINE real load_aligned(const double* p) { return load(p); }
NUMERIC_INLINE void store_aligned(double* p, real v) { store(p, v); }

// Comparisons are false where an operand is NaN.
NUMERIC_INLINE lanes_set less_equal(real a, real b) { return (lanes_set)(a <= b); }
NUMERIC_INLINE lanes_set less(real a, real b) { return (lanes_set)(a < b); }
NUMERIC_INLINE lanes_set both(lanes_set a, lanes_set b) { return a & b; }
NUMERIC_INLINE lanes_set either(lanes_set a, lanes_set b) { return a | b; }
NUMERIC_INLINE lanes_set first_only(lanes_set a, lanes_set b) { return a & ~b; }
// The lanes whose sign bit is set.
NUMERIC_INLINE lanes_set sign_set(real_bits x) { return (lanes_set)(x < 0); }

// 1.0 in the lanes of the set, +0.0 in the others.
NUMERIC_INLINE void store_ones_where(double* out, lanes_set set) {
  const real one = {1.0, 1.0};
  store(out, (real)(set & (real_bits)one));
}

// Groups of four doubles (x, y, z, w), one group per lane, turned into one
// vector per coordinate.
NUMERIC_INLINE void load_quads(const double* p, real& x, real& y, real& z, real& w) {
  x = real{p[0], p[4]};
  y = real{p[1], p[5]};
  z = real{p[2], p[6]};
  w = real{p[3], p[7]};
}

// The values of the first n lanes (n < lanes) to out; nothing past them.
NUMERIC_INLINE void store_first(double* out, real v, int64_t n) {
  memcpy(out, &v, static_cast<size_t>(n) * sizeof(double));
}

// --- Decision codes and the amounts they move -------------------------------

typedef double code;  // a small whole number, stored as a double
typedef real codes;

NUMERIC_INLINE codes load_codes(const code* p) { return load(p); }
NUMERIC_INLINE void store_codes(code* p, codes c) { store(p, c); }
NUMERIC_INLINE codes load_codes_aligned(const code* p) { return load(p); }
NUMERIC_INLINE void store_codes_aligned(code* p, codes c) { store(p, c); }
NUMERIC_INLINE codes splat_code(int c) {
  return codes{static_cast<double>(c), static_cast<double>(c)};
}

// Takes drop where it is steeper than largest, with its code.  A drop that
// is not steeper (smaller, equal or NaN) keeps the earlier value.
NUMERIC_INLINE void keep_steeper(real drop, real& largest, codes& chosen, int code_value) {
  const lanes_set steeper = (lanes_set)(drop > largest);
  largest = steeper ? drop : largest;
  chosen = steeper ? splat_code(code_value) : chosen;
}

#include "blend-inl.h"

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

// A NaN cell keeps its very bits (said outright because an optimiser may
// turn a select between x + y and x into x + (c ? y : -0.0), the same for
// every x except a signalling NaN, which it quiets), and a NaN that the
// moves produced becomes the one that x86-64 produces (produced_nan).
NUMERIC_INLINE real restore_nan(real value, real start, real rates) {
  const real settled = value == value ? value : produced_nan(rates);
  return start == start ? settled : start;
}

}  // namespace portable
}  // namespace numeric

#endif
