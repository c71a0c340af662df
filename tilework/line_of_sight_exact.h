// The exact test of one sight line's crossing with a grid line, as real
// numbers on the binary64 inputs: a floating-point filter with a rigorous
// error bound, and exact arithmetic where the filter cannot decide.
//
// Header-only and free of the C++ runtime: tilework's line of sight uses it
// for every crossing, and the brute-force model of the tests and benchmarks
// (harness/model/line_of_sight_model.h) for its exact-only reference.
//
// The crossing.  The sight line runs from the eye (ep, eq, ez) to the target
// centre (tp, tq), written in the axes of the grid line it crosses: p is the
// coordinate that is constant along the grid line (x for a line x = k, y for
// a line y = k) and q the other one.  With dp = tp - ep, dq = tq - eq and
// a = k - ep, the crossing is at t = a / dp (0 < t < 1) and q = eq + t dq.
// Multiplied by |dp| > 0, which keeps every sign:
//   (q - m) |dp| = (eq - m) |dp| + |a| dq                      =: G(m)
// so floor(q) is the m with G(m) >= 0 > G(m + 1), and the crossing passes
// through the centre (k, m) when G(m) = 0.  Between the centres f0 = floor(q)
// and f0 + 1, of heights h0 and h1, the crossing's height is
// h = h0 + (q - f0)(h1 - h0), and with Z = (H[T] + target_height) - ez the
// crossing hides the target when h - ez > t Z, that is when
//   v = (h0 - ez) |dp| + G(f0) (h1 - h0) - |a| Z > 0
// (through a centre G(f0) = 0 and v = (h0 - ez) |dp| - |a| Z).  Equality,
// a sight line that grazes, leaves the target in view.
//
// Far eyes.  Seen from the eye, a far eye's sight line cancels (eq + t dq
// and (h0 - ez)|dp| - |a| Z subtract numbers of the eye's size) and its
// products overflow; seen from the target, with |a| = |dp| - |tp - k| and the
// integer tp - k below the grid's size, nothing does.  So each test has a
// second form from the target's end, equal to the first as real numbers:
// a second filter where the first cannot decide, and the exact signs, whose
// products then have one short factor each.
#ifndef TILEWORK_LINE_OF_SIGHT_EXACT_H
#define TILEWORK_LINE_OF_SIGHT_EXACT_H

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace line_of_sight {

// --- Exact numbers --------------------------------------------------------------
//
// sign * magnitude * 2^exponent, the magnitude an integer of 32-bit limbs,
// least significant first, without zero limbs at either end.  Sums align the
// exponents by shifting the larger one's magnitude, and products multiply
// the magnitudes: both exact.  The predicates multiply at most three
// differences of doubles, whose exponents lie between -1074 and 1023: a
// difference needs at most 2099 bits, a product of three and the sum of
// three such products at most 6302, so 208 limbs (6656 bits) always hold
// them.
struct exact_number {
  static constexpr int most_limbs = 208;
  int32_t sign;  // -1, 0 or +1
  int32_t count;  // limbs in use, 0 for zero
  int32_t exponent;
  uint32_t limb[most_limbs];
};

inline void trim(exact_number* x) {
  while (x->count > 0 && x->limb[x->count - 1] == 0) --x->count;
  int32_t low = 0;
  while (low < x->count && x->limb[low] == 0) ++low;
  if (low > 0) {
    memmove(x->limb, x->limb + low, sizeof(uint32_t) * static_cast<size_t>(x->count - low));
    x->count -= low;
    x->exponent += 32 * low;
  }
  if (x->count == 0) x->sign = 0;
}

inline void exact_from(double value, exact_number* x) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  const int32_t biased = static_cast<int32_t>((bits >> 52) & 0x7ff);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  x->sign = (bits >> 63) != 0 ? -1 : 1;
  x->exponent = biased == 0 ? -1074 : biased - 1075;
  if (biased != 0) mantissa |= uint64_t{1} << 52;
  x->limb[0] = static_cast<uint32_t>(mantissa);
  x->limb[1] = static_cast<uint32_t>(mantissa >> 32);
  x->count = 2;
  trim(x);
}

// out = magnitude of x shifted left by `shift` bits (the exponent unchanged).
inline void shifted_magnitude(const exact_number& x, int32_t shift, exact_number* out) {
  const int32_t whole = shift / 32, bits = shift % 32;
  for (int32_t i = 0; i < whole; ++i) out->limb[i] = 0;
  uint32_t carry = 0;
  for (int32_t i = 0; i < x.count; ++i) {
    const uint32_t limb = x.limb[i];
    out->limb[whole + i] = bits == 0 ? limb : (limb << bits) | carry;
    carry = bits == 0 ? 0 : limb >> (32 - bits);
  }
  out->count = whole + x.count;
  if (carry != 0) out->limb[out->count++] = carry;
}

// -1, 0 or +1 as |a| is below, equal to or above |b| (magnitudes of the same
// exponent, without leading zero limbs).
inline int compare_magnitudes(const exact_number& a, const exact_number& b) {
  if (a.count != b.count) return a.count < b.count ? -1 : 1;
  for (int32_t i = a.count - 1; i >= 0; --i) {
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
  }
  return 0;
}

// out = x + y (out distinct from both).
inline void exact_add(const exact_number& x, const exact_number& y, exact_number* out) {
  if (y.sign == 0) {
    *out = x;
    return;
  }
  if (x.sign == 0) {
    *out = y;
    return;
  }
  const int32_t exponent = x.exponent < y.exponent ? x.exponent : y.exponent;
  exact_number a, b;
  shifted_magnitude(x, x.exponent - exponent, &a);
  shifted_magnitude(y, y.exponent - exponent, &b);
  out->exponent = exponent;
  if (x.sign == y.sign) {
    const exact_number& longer = a.count >= b.count ? a : b;
    const exact_number& shorter = a.count >= b.count ? b : a;
    uint64_t carry = 0;
    for (int32_t i = 0; i < longer.count; ++i) {
      const uint64_t sum = uint64_t{longer.limb[i]} + (i < shorter.count ? shorter.limb[i] : 0) + carry;
      out->limb[i] = static_cast<uint32_t>(sum);
      carry = sum >> 32;
    }
    out->count = longer.count;
    if (carry != 0) out->limb[out->count++] = static_cast<uint32_t>(carry);
    out->sign = x.sign;
  } else {
    const int order = compare_magnitudes(a, b);
    if (order == 0) {
      out->sign = 0;
      out->count = 0;
      out->exponent = 0;
      return;
    }
    const exact_number& larger = order > 0 ? a : b;
    const exact_number& smaller = order > 0 ? b : a;
    int64_t borrow = 0;
    for (int32_t i = 0; i < larger.count; ++i) {
      int64_t difference = int64_t{larger.limb[i]} - (i < smaller.count ? smaller.limb[i] : 0) - borrow;
      borrow = difference < 0 ? 1 : 0;
      if (difference < 0) difference += int64_t{1} << 32;
      out->limb[i] = static_cast<uint32_t>(difference);
    }
    out->count = larger.count;
    out->sign = order > 0 ? x.sign : y.sign;
  }
  trim(out);
}

inline void exact_negate(exact_number* x) { x->sign = -x->sign; }

inline void exact_subtract(const exact_number& x, exact_number y, exact_number* out) {
  exact_negate(&y);
  exact_add(x, y, out);
}

// out = x * y (out distinct from both).
inline void exact_multiply(const exact_number& x, const exact_number& y, exact_number* out) {
  if (x.sign == 0 || y.sign == 0) {
    out->sign = 0;
    out->count = 0;
    out->exponent = 0;
    return;
  }
  out->count = x.count + y.count;
  for (int32_t i = 0; i < out->count; ++i) out->limb[i] = 0;
  for (int32_t i = 0; i < x.count; ++i) {
    uint64_t carry = 0;
    for (int32_t j = 0; j < y.count; ++j) {
      const uint64_t product = uint64_t{x.limb[i]} * y.limb[j] + out->limb[i + j] + carry;
      out->limb[i + j] = static_cast<uint32_t>(product);
      carry = product >> 32;
    }
    out->limb[i + y.count] = static_cast<uint32_t>(carry);
  }
  out->sign = x.sign * y.sign;
  out->exponent = x.exponent + y.exponent;
  trim(out);
}

// The exact difference a - b of two doubles.
inline void exact_difference(double a, double b, exact_number* out) {
  exact_number x, y;
  exact_from(a, &x);
  exact_from(b, &y);
  exact_subtract(x, y, out);
}

inline void exact_absolute(exact_number* x) {
  if (x->sign < 0) x->sign = 1;
}

// floor and ceil without a call into the C library, which the baseline x86-64
// instruction set needs for them: every double of magnitude 2^52 or more is
// an integer already, the rest convert exactly to int64.
inline double floor_of(double x) {
  if (!(fabs(x) < 0x1p52)) return x;
  const double truncated = static_cast<double>(static_cast<int64_t>(x));
  return truncated > x ? truncated - 1 : truncated;
}

inline double ceil_of(double x) {
  if (!(fabs(x) < 0x1p52)) return x;
  const double truncated = static_cast<double>(static_cast<int64_t>(x));
  return truncated < x ? truncated + 1 : truncated;
}

// --- One sight line -------------------------------------------------------------

// What every crossing of one sight line shares.  Coordinates are those of
// the grid: x the column, y the row.
struct sight_line {
  double ex, ey, ez;         // the eye
  double tx, ty;             // the target centre
  double target, lift;       // H[T] and the target height above it
  double z, z_magnitude;     // (target + lift) - ez rounded, and |target + lift| + |ez|
  double dx, dy;             // tx - ex and ty - ey rounded (signs exact)
  double inverse_dx, inverse_dy;  // 1 / dx and 1 / dy rounded
  bool filters;              // every input small enough for the filters' bounds
};

// The filters' bounds hold while no input exceeds 2^60 in magnitude: then no
// product overflows, and a result lost to underflow (at most 2^-1075 per
// operation) grows, through the at most two factors that follow it, to far
// less than the absolute term 2^-900 of every bound.
constexpr double filter_limit = 0x1p60;
constexpr double underflow_term = 0x1p-900;
constexpr double unit_roundoff = 0x1p-53;

inline sight_line make_sight_line(double ex, double ey, double ez, double tx, double ty, double target,
                                  double lift) {
  sight_line s;
  s.ex = ex;
  s.ey = ey;
  s.ez = ez;
  s.tx = tx;
  s.ty = ty;
  s.target = target;
  s.lift = lift;
  const double top = target + lift;
  s.z = top - ez;
  s.z_magnitude = fabs(top) + fabs(ez);
  s.dx = tx - ex;
  s.dy = ty - ey;
  s.inverse_dx = s.dx != 0 ? 1 / s.dx : 0;
  s.inverse_dy = s.dy != 0 ? 1 / s.dy : 0;
  s.filters = fabs(ex) <= filter_limit && fabs(ey) <= filter_limit && fabs(ez) <= filter_limit &&
              fabs(target) <= filter_limit && fabs(lift) <= filter_limit && fabs(tx) <= filter_limit &&
              fabs(ty) <= filter_limit;
  return s;
}

// The crossing of line p = k, in the axes of that line (see the top).
struct crossing_axes {
  double ep, eq, tp, tq, dp, dq, inverse_dp;
};

inline crossing_axes axes_of(const sight_line& s, bool vertical) {
  return vertical ? crossing_axes{s.ex, s.ey, s.tx, s.ty, s.dx, s.dy, s.inverse_dx}
                  : crossing_axes{s.ey, s.ex, s.ty, s.tx, s.dy, s.dx, s.inverse_dy};
}

// An integer of magnitude below 2^26, as int64.
inline bool small_integer(double x, int64_t* value) {
  if (!(fabs(x) < 0x1p26)) return false;
  *value = static_cast<int64_t>(x);
  return static_cast<double>(*value) == x;
}

// G(m) exactly, from the target's end.  With k between ep and tp,
// |k - ep| = |dp| - |tp - k|, and G(m) = (eq - m)|dp| + |k - ep| dq becomes
//   G(m) = (tq - m)|dp| - (tp - k) sign(dp) dq.
// tp, tq, k and m are grid coordinates, integers far below 2^52, so tq - m
// and tp - k are exact doubles: each product multiplies one difference of
// doubles by a short integer, and costs the span of that difference rather
// than its square, however far the eye is.  The differences, the same for
// every m of a crossing, are worked out once.
struct offset_factors {
  exact_number dp, dq;  // |dp| and sign(dp) dq
};

inline void exact_offset_factors(const crossing_axes& c, offset_factors* f) {
  exact_difference(c.tp, c.ep, &f->dp);
  exact_difference(c.tq, c.eq, &f->dq);
  if (f->dp.sign < 0) {
    exact_negate(&f->dp);
    exact_negate(&f->dq);
  }
}

inline void exact_offset(const crossing_axes& c, const offset_factors& f, double k, double m, exact_number* g) {
  exact_number along, across, left, right;
  exact_from(c.tq - m, &across);
  exact_from(c.tp - k, &along);
  exact_multiply(across, f.dp, &left);
  exact_multiply(along, f.dq, &right);
  exact_subtract(left, right, g);
}

// Sign of G(m) = (eq - m)|tp - ep| + |k - ep| (tq - eq), exactly; `f` is
// filled on first need, when `have` is false, and kept for the next m.
inline int offset_sign(const crossing_axes& c, double k, double m, offset_factors* f, bool* have) {
  // An eye on a centre: every term is a small integer, and int64 holds the
  // products (below 2^54 each) exactly.
  int64_t ep, eq, tp, tq, ki, mi;
  if (small_integer(c.ep, &ep) && small_integer(c.eq, &eq) && small_integer(c.tp, &tp) &&
      small_integer(c.tq, &tq) && small_integer(k, &ki) && small_integer(m, &mi)) {
    const int64_t dp = tp > ep ? tp - ep : ep - tp, a = ki > ep ? ki - ep : ep - ki;
    const int64_t g = (eq - mi) * dp + a * (tq - eq);
    return g > 0 ? 1 : g < 0 ? -1 : 0;
  }
  if (!*have) {
    exact_offset_factors(c, f);
    *have = true;
  }
  exact_number g;
  exact_offset(c, *f, k, m, &g);
  return g.sign;
}

inline int exact_offset_sign(const crossing_axes& c, double k, double m) {
  offset_factors f;
  bool have = false;
  return offset_sign(c, k, m, &f, &have);
}

// -1 when q, known within `error`, lies outside [0, q_last + 1); 0 with
// `floor_q` set when the bound places floor(q); 2 when it cannot.
inline int place_by_bound(double q, double error, double q_last, double* floor_q) {
  if (q + error < 0 || q - error >= q_last + 1) return -1;
  const double m = floor_of(q);
  if (q - error > m && q + error < m + 1) {
    *floor_q = m;
    return 0;
  }
  return 2;
}

// Where the crossing of line p = k (k strictly between ep and tp, so that
// |dp| > 1) meets the other axis.  Returns -1 when q lies outside
// [0, q_last + 1), where the crossing uses no centre of the grid; otherwise
// `floor_q` gets floor(q), and the result is 1 when q is that integer
// exactly, 0 when it lies between two.
inline int crossing_floor(const crossing_axes& c, double k, double q_last, double* floor_q) {
  const double t = (k - c.ep) * c.inverse_dp;
  double q = c.eq + t * c.dq;
  // q's error: t dq carries at most 6 roundings (k - ep, dp, its inverse, t,
  // dq, the product), the sum one more; a result lost to underflow adds at
  // most 2^-1074 each.  Nothing overflows: |t| < 1, and the bound's terms
  // are scaled before they are added.
  double error = 16 * unit_roundoff * fabs(c.eq) + 16 * unit_roundoff * fabs(t * c.dq) + underflow_term;
  int placed = place_by_bound(q, error, q_last, floor_q);
  if (placed != 2) return placed;
  // The same crossing from the target's end, q = tq - (tp - k) dq / dp: tp - k
  // is exact and below the grid's size, so the error stays a few units of
  // |q| + |tq - q| however far the eye is, where the eye's end loses
  // everything to the cancellation of eq + t dq.  The quotient (|dp| > 1, no
  // overflow) and the product round once each after dq and dp, with at most
  // 2^-1075 (2^42 times, through tp - k) lost to underflow; the difference
  // once more: within 4u|w| + u|q| + 2^-1030 of q, and the bound allows 16u.
  // A product that overflows makes the bound infinite, and it is not used.
  const double w = (c.tp - k) * (c.dq / c.dp);
  const double q_target = c.tq - w;
  const double error_target = 16 * unit_roundoff * fabs(q_target) + 16 * unit_roundoff * fabs(w) + underflow_term;
  if (error_target < error) {
    q = q_target;
    error = error_target;
    placed = place_by_bound(q, error, q_last, floor_q);
    if (placed != 2) return placed;
  }
  const double m = floor_of(q);
  // G decreases with m: floor(q) is the largest m with G(m) >= 0.
  offset_factors factors;
  bool have = false;
  double candidate;
  int sign;  // of G(candidate)
  if (error < 1) {
    // Within a unit of m.
    candidate = m;
    sign = offset_sign(c, k, candidate, &factors, &have);
    while (sign < 0) {
      candidate -= 1;
      sign = offset_sign(c, k, candidate, &factors, &have);
    }
    for (int next; (next = offset_sign(c, k, candidate + 1, &factors, &have)) >= 0; sign = next) candidate += 1;
  } else {
    // Far coordinates, whose rounding leaves q uncertain by more than a
    // unit: halve the grid's range [0, q_last].
    if (offset_sign(c, k, 0, &factors, &have) < 0 || offset_sign(c, k, q_last + 1, &factors, &have) >= 0) {
      return -1;
    }
    double low = 0, high = q_last + 1;  // G(low) >= 0 > G(high)
    while (high - low > 1) {
      const double middle = floor_of((low + high) / 2);
      if (offset_sign(c, k, middle, &factors, &have) >= 0) low = middle;
      else high = middle;
    }
    candidate = low;
    sign = offset_sign(c, k, candidate, &factors, &have);
  }
  *floor_q = candidate;
  return sign == 0 ? 1 : 0;
}

// Sign of v (see the top) exactly; on a centre h1 is unused.  From the
// target's end as G is: with |a| = |dp| - |tp - k| and top = H[T] + lift,
//   v = (h0 - top)|dp| + G(f0)(h1 - h0) + |tp - k| Z,
// where every product has a factor of a few limbs at most (a difference of
// heights, or the short integer |tp - k|) unless the heights themselves span
// far apart: the cost follows the operands' spans, not a fixed width.
inline int exact_hiding_sign(const sight_line& s, const crossing_axes& c, double k, double floor_q,
                             bool on_centre, double h0, double h1) {
  offset_factors f;
  exact_offset_factors(c, &f);
  const exact_number& dp = f.dp;
  exact_number target, lift, top, ez, z, height, d0, along, first, third, term;
  exact_from(s.target, &target);
  exact_from(s.lift, &lift);
  exact_add(target, lift, &top);
  exact_from(s.ez, &ez);
  exact_subtract(top, ez, &z);
  exact_from(h0, &height);
  exact_subtract(height, top, &d0);
  exact_from(fabs(c.tp - k), &along);
  exact_multiply(d0, dp, &first);
  exact_multiply(along, z, &third);
  exact_add(first, third, &term);
  if (on_centre) return term.sign;
  exact_number offset, rise, second, sum;
  exact_offset(c, f, k, floor_q, &offset);
  exact_difference(h1, h0, &rise);
  exact_multiply(offset, rise, &second);
  exact_add(term, second, &sum);
  return sum.sign;
}

// The sign of v / |dp| = (h0 - top) + F (h1 - h0) + |tp - k| Z / |dp|, with
// F = q - floor_q in [0, 1), in binary64 from the target's end: +1 or -1
// when certain, 0 when not.  Every term is bounded by the inputs (F <= 1,
// |tp - k| / |dp| < 1), so this filter works for any eye and any heights
// whose differences stay finite, where the one in crossing_hides needs
// every input below 2^60.
//
// Its bound, u = 2^-53 and x~ the computed x:
// - top~ = top(1 + e), |e| <= u, so d0~ = h0 - top~ is within u|d0~| + u|top~|
//   of h0 - top, and Z~ = top~ - ez within u|Z~| + u|top~| of Z;
// - the far term r (Z~ / |dp|~), r = |tp - k| exact and |dp|~ >= 1, is
//   within (r / |dp|~)(4.1u|Z~| + 1.1u|top~|) + 2^-1030 of r Z / |dp|
//   (a quotient lost to underflow errs by 2^-1075, times r < 2^42), and
//   M = r ((|Z~| + |top~|) / |dp|~) is at least (1 - 4u) times that factor;
// - F~ = (tq - floor_q) - (tp - k)(dq~ / dp~): tq - floor_q and tp - k are
//   exact, the product within 3.1u|w| + 2^-1032 of w = (tp - k) dq / dp, the
//   difference rounds once: |F~ - F| <= eF = 8u(|F~| + |w~|) + 2^-900, and
//   clamping F~ to [0, 1], where F lies, only brings it closer;
// - the product F~ (h1 - h0)~ is within u|P~| + u|R~| + eF|R~|(1 + u) +
//   2^-1075 of F (h1 - h0), R~ = (h1 - h0)~;
// - the two sums add 2.1u(|d0~| + |P~| + |far~|), |far~| <= M(1 + 7u).
// So 16u(|d0~| + |top~| + |P~| + |R~| + M) + 2 eF |R~| + 2^-900 bounds the
// error with room for the bound's own roundings.  Where anything overflows
// the value or the bound is not finite, and the filter declines.
inline int scaled_hiding_filter(const sight_line& s, const crossing_axes& c, double k, double floor_q,
                                bool on_centre, double h0, double h1) {
  const double top = s.target + s.lift;
  const double d0 = h0 - top;
  const double dp = fabs(c.dp);
  const double along = fabs(c.tp - k);
  const double z = top - s.ez;
  // Not `near` and `far`: <windows.h> defines both as empty macros.
  const double far_term = along * (z / dp);
  const double far_magnitude = along * ((fabs(z) + fabs(top)) / dp);
  double near_term = 0, near_magnitude = 0, fraction_error = 0;
  if (!on_centre) {
    const double w = (c.tp - k) * (c.dq / c.dp);
    double fraction = (c.tq - floor_q) - w;
    const double error = 8 * unit_roundoff * (fabs(fraction) + fabs(w)) + underflow_term;
    fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    const double rise = h1 - h0;
    near_term = fraction * rise;
    near_magnitude = fabs(near_term) + fabs(rise);
    fraction_error = 2 * error * fabs(rise);
  }
  const double v = (d0 + near_term) + far_term;
  const double bound = 16 * unit_roundoff * (((fabs(d0) + fabs(top)) + near_magnitude) + far_magnitude) +
                       fraction_error + underflow_term;
  if (!(isfinite(v) && isfinite(bound))) return 0;
  return v > bound ? 1 : v < -bound ? -1 : 0;
}

// True when the crossing hides the target: h - ez > t Z.  h0 and h1 are the
// heights of the centres (k, floor_q) and (k, floor_q + 1) on the line, in
// the line's axes; on a centre only h0 counts.
inline bool crossing_hides(const sight_line& s, const crossing_axes& c, double k, double floor_q,
                           bool on_centre, double h0, double h1) {
  if (s.filters && fabs(h0) <= filter_limit && fabs(h1) <= filter_limit) {
    const double dp = fabs(c.dp), a = fabs(k - c.ep), d0 = h0 - s.ez;
    double v, magnitude, factor;
    if (on_centre) {
      // Five roundings deep: d0 or the differences, the products, the sum.
      v = d0 * dp - a * s.z;
      magnitude = fabs(d0) * dp + a * s.z_magnitude;
      factor = 16 * unit_roundoff;
    } else {
      // Six deep: differences, products, their sum, times the rise, two sums.
      const double eq_m = c.eq - floor_q, rise = h1 - h0;
      const double offset = eq_m * dp + a * c.dq;
      v = (d0 * dp + offset * rise) - a * s.z;
      magnitude = (fabs(d0) * dp + (fabs(eq_m) * dp + a * fabs(c.dq)) * fabs(rise)) + a * s.z_magnitude;
      factor = 32 * unit_roundoff;
    }
    const double bound = factor * magnitude + underflow_term;
    if (v > bound) return true;
    if (v < -bound) return false;
  }
  const int sign = scaled_hiding_filter(s, c, k, floor_q, on_centre, h0, h1);
  if (sign != 0) return sign > 0;
  return exact_hiding_sign(s, c, k, floor_q, on_centre, h0, h1) > 0;
}

}  // namespace line_of_sight

#endif
