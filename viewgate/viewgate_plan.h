// Per-call plans of the visibility masks: everything that depends only on
// the frame, worked out once per call before any point is read.
//
//  * Shared divisions (perspective).  Bit-identical operands give
//    bit-identical quotients, so q = corner_z / cam_z is computed once per
//    distinct corner z, and the edge once per distinct (|value|, corner z)
//    pair.  Rounding is symmetric in sign, so an edge is its magnitude
//    |v| / q with the sign of v applied:
//        -(v / (cz / depth)) == v / (cz / cam_z) == sign(v) * (|v| / (cz / cam_z)).
//  * Accepted intervals (orthographic).  The edges do not depend on the
//    point, so the accepted cam_x (and cam_y) form an interval of doubles
//    whose ends are found once per call with the exact per-point rule.  A
//    point then costs four comparisons.
#ifndef VIEWGATE_PLAN_H
#define VIEWGATE_PLAN_H

#include <stdint.h>
#include <string.h>

namespace {

inline uint64_t bits_of(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

inline double double_of(uint64_t b) {
  double v;
  memcpy(&v, &b, sizeof v);
  return v;
}

constexpr uint64_t sign_bit = 0x8000000000000000u;
constexpr uint64_t magnitude_bits = 0x7FFFFFFFFFFFFFFFu;

// Whether a point whose position across the rectangle is a / D counts as
// inside on that axis, computed the plain way.
inline bool unit_quotient(double a, double d) {
  const double f = a / d;
  return f <= 1.0 && f >= 0.0;
}

// ---------------------------------------------------------------------------
// Perspective: which divisions a call needs.

// The edges in the order top, right, bottom, left: the frame element that
// holds each edge's value and the one that holds its corner z.
constexpr int edge_value_at[4] = {1, 3, 4, 6};
constexpr int edge_corner_z_at[4] = {2, 5, 5, 8};
enum { top_edge, right_edge, bottom_edge, left_edge };

// corner_z[j] (j < quotients) are the distinct corner z values;
// magnitude[k] (k < divisions) the distinct (|value|, corner z) pairs, pair k
// dividing by quotient quotient_of[k].  Edge n is magnitude quotient
// division_of[n] with sign_of[n] applied.
struct perspective_plan {
  int quotients = 0;
  int divisions = 0;
  double corner_z[3];
  double magnitude[4];
  int quotient_of[4];
  int division_of[4];
  uint64_t sign_of[4];
};

inline perspective_plan plan_perspective(const double* frame) {
  perspective_plan plan;
  int quotient_of_edge[4];
  for (int n = 0; n < 4; ++n) {
    const uint64_t z = bits_of(frame[edge_corner_z_at[n]]);
    int j = 0;
    while (j < plan.quotients && bits_of(plan.corner_z[j]) != z) ++j;
    if (j == plan.quotients) plan.corner_z[plan.quotients++] = frame[edge_corner_z_at[n]];
    quotient_of_edge[n] = j;
  }
  for (int n = 0; n < 4; ++n) {
    const uint64_t v = bits_of(frame[edge_value_at[n]]);
    const uint64_t magnitude = v & magnitude_bits;
    int k = 0;
    while (k < plan.divisions &&
           !(bits_of(plan.magnitude[k]) == magnitude && plan.quotient_of[k] == quotient_of_edge[n]))
      ++k;
    if (k == plan.divisions) {
      plan.magnitude[k] = double_of(magnitude);
      plan.quotient_of[k] = quotient_of_edge[n];
      ++plan.divisions;
    }
    plan.division_of[n] = k;
    plan.sign_of[n] = v & sign_bit;
  }
  return plan;
}

// The shapes a plan can take, for kernels that fix its divisions at compile
// time: Quotients distinct corner z, Divisions distinct edges, and whether
// the frame is the symmetric one (top and bottom, right and left mirrored).
enum edge_pattern { pattern_from_plan, pattern_symmetric };

// Which corner z each edge divides by, when all three differ: top its own,
// right and bottom the bottom-right corner's, left its own.
constexpr int corner_of_edge[4] = {0, 1, 1, 2};

// Which quotient division k takes and which division edge n takes, for one
// shape: fixed wherever the shape decides it, read from the plan otherwise.
template <int Quotients, int Divisions, edge_pattern Pattern>
struct division_shape {
  static constexpr int from_plan = -1;

  static constexpr int fixed_quotient_of(int k) {
    if (Quotients == 1) return 0;                                    // a single corner z
    if (Quotients == 3 && Divisions == 4) return corner_of_edge[k];  // division k is edge k
    if (Quotients == 3) return k;  // right and bottom share the one division of their corner
    return from_plan;
  }

  static constexpr int fixed_division_of(int n) {
    if (Divisions == 1) return 0;  // four edges of one magnitude
    if (Divisions == 4) return n;  // four distinct edges
    if (Quotients == 3) return corner_of_edge[n];
    if (Pattern == pattern_symmetric) return n & 1;  // top with bottom, right with left
    return from_plan;
  }

  static int quotient_of(const perspective_plan& plan, int k) {
    return fixed_quotient_of(k) != from_plan ? fixed_quotient_of(k) : plan.quotient_of[k];
  }

  static int division_of(const perspective_plan& plan, int n) {
    return fixed_division_of(n) != from_plan ? fixed_division_of(n) : plan.division_of[n];
  }
};

// ---------------------------------------------------------------------------
// Orthographic: the accepted intervals.

// Doubles in increasing order as unsigned integers: -inf first, -0 just
// before +0, +inf last.  NaN never takes part.
inline uint64_t order_of(double v) {
  const uint64_t b = bits_of(v);
  return (b & sign_bit) ? ~b : b | sign_bit;
}

inline double double_at(uint64_t order) {
  return double_of((order & sign_bit) ? order & magnitude_bits : ~order);
}

constexpr uint64_t lowest_order = 0x000FFFFFFFFFFFFFu;   // -inf
constexpr uint64_t highest_order = 0xFFF0000000000000u;  // +inf

// The values c that are accepted on one axis of the orthographic rectangle,
// from low to high; empty when low > high.
struct interval {
  double low, high;
};

// Walks from `seed`, which is accepted, away from it in one direction while
// the values stay accepted, doubling the stride, then halves back to the
// last accepted value.  Returns the order of the farthest accepted value.
inline uint64_t farthest_accepted(uint64_t seed, bool upward, double from, double span) {
  auto accepted = [&](uint64_t order) { return unit_quotient(double_at(order) - from, span); };
  uint64_t good = seed;
  uint64_t bad;
  uint64_t stride = 1;
  for (;;) {
    const uint64_t room = upward ? highest_order - good : good - lowest_order;
    if (room == 0) return good;
    const uint64_t step = stride < room ? stride : room;
    const uint64_t candidate = upward ? good + step : good - step;
    if (!accepted(candidate)) {
      bad = candidate;
      break;
    }
    good = candidate;
    if (stride < (uint64_t{1} << 62)) stride *= 2;
  }
  while ((upward ? bad - good : good - bad) > 1) {
    const uint64_t middle = upward ? good + (bad - good) / 2 : good - (good - bad) / 2;
    if (accepted(middle))
      good = middle;
    else
      bad = middle;
  }
  return good;
}

// On one axis of the orthographic rectangle a point is inside when
// 0 <= RN(RN(c - from) / span) <= 1, with span = RN(to - from) fixed for the
// call.  RN(c - from) does not decrease as c grows, and the accepted values
// of RN(c - from) form an interval for any fixed span, so the accepted c do
// too.  It is empty unless c = from is accepted (then RN(c - from) = +0 and
// the quotient is ±0); c = to is accepted too whenever it is accepted at all,
// so the search starts from both and walks outwards.  +0 and -0 are accepted
// alike, so comparing c with the ends decides every point.
inline interval accepted_interval(double from, double to) {
  const double span = to - from;
  if (!unit_quotient(from - from, span)) return {__builtin_inf(), -__builtin_inf()};
  uint64_t low = order_of(from);
  uint64_t high = low;
  if (to == to && unit_quotient(to - from, span)) {
    const uint64_t other = order_of(to);
    if (other < low) low = other;
    if (other > high) high = other;
  }
  return {double_at(farthest_accepted(low, false, from, span)),
          double_at(farthest_accepted(high, true, from, span))};
}

struct ortho_plan {
  interval x, y;
};

inline ortho_plan plan_ortho(const double* frame) {
  return {accepted_interval(frame[6], frame[3]), accepted_interval(frame[4], frame[1])};
}

}  // namespace

#endif
