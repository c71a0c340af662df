// Camera visibility mask.
//
// Each point is transformed, tested against the near band and then against
// the view rectangle, with every binary64 operation rounded on its own in the
// order below; that order decides the points that sit on or next to an edge.
//
// The plain per-point form is `mask_points`.  The vector kernels compute the
// same bits for W points at a time (W = 2 with SSE2, 4 with AVX2, 8 with
// AVX-512) and take three exact shortcuts, each decided once per call:
//
//  * Shared divisions.  Bit-identical operands give bit-identical quotients,
//    so q = corner_z / cam_z is computed once per distinct corner z, and the
//    edge once per distinct (|value|, corner z) pair.  Rounding is symmetric
//    in sign, so an edge is its magnitude |v| / q with the sign of v applied:
//        -(v / (cz / depth)) == v / (cz / cam_z) == sign(v) * (|v| / (cz / cam_z)).
//  * No final division.  Only whether 0 <= RN(a / D) <= 1 matters, and that
//    is decided exactly by comparisons (see `within_unit`).
//  * Orthographic edges do not depend on the point, so D is the same for
//    every point and the accepted cam_x (and cam_y) form an interval of
//    doubles whose ends are found once per call with the exact per-point
//    formula (see `accepted_interval`).  A point then costs four comparisons.
//
// The kernels are written once with the compiler's generic vector types, in
// the second half of this file, which the first half includes three times:
// once per vector unit, with every function of that pass compiled for its
// unit (a helper compiled for a narrower unit than its caller would have its
// vector code split into scalar pieces).  Nothing contracts a multiply and an
// add: the build forbids it, and the machine code is checked for fused
// instructions.
#ifndef VIEWGATE_KERNEL_PASS
#include "viewgate.h"

#include <stdint.h>
#include <string.h>

#include <immintrin.h>

#include "fp_environment.h"
#include "simd_level.h"

namespace {

// The near band: depths strictly between -near_band and near_band are seen
// whatever their x and y.
constexpr double near_band = 0.001;

struct edges {
  double left, right, bottom, top;
};

// Moves an edge given at its corner's distance to the point's depth.  The
// grouping fixes the rounding: q = cz / depth, then v / q, then the sign.
inline double edge_at_depth(double v, double corner_z, double depth) {
  return -(v / (corner_z / depth));
}

inline edges ortho_edges(const double* frame, double /*depth*/) {
  return {frame[6], frame[3], frame[4], frame[1]};
}

inline edges perspective_edges(const double* frame, double depth) {
  return {edge_at_depth(frame[6], frame[8], depth), edge_at_depth(frame[3], frame[5], depth),
          edge_at_depth(frame[4], frame[5], depth), edge_at_depth(frame[1], frame[2], depth)};
}

// One row of the matrix times the point: four rounded products summed from
// left to right.
inline double row_dot(const double* row, const double* p) {
  return ((row[0] * p[0] + row[1] * p[1]) + row[2] * p[2]) + row[3] * p[3];
}

// Whether a point whose position across the rectangle is a / D counts as
// inside on that axis, computed the plain way.
inline bool unit_quotient(double a, double d) {
  const double f = a / d;
  return f <= 1.0 && f >= 0.0;
}

// The plain per-point loop, for points [begin, end).  The vector kernels
// hand it the few points left over after their last full block.
template <edges (*EdgesAt)(const double*, double)>
void mask_points(double* mask, const double* points, int64_t begin, int64_t end,
                 const double* frame, const double* m) {
  for (int64_t i = begin; i < end; ++i) {
    const double* p = points + 4 * i;
    const double cam_x = row_dot(m, p);
    const double cam_y = row_dot(m + 4, p);
    const double depth = -row_dot(m + 8, p);
    if (depth > -near_band && depth < near_band) {
      mask[i] = 1.0;
      continue;
    }
    const edges e = EdgesAt(frame, depth);
    const bool seen = unit_quotient(cam_x - e.left, e.right - e.left) &&
                      unit_quotient(cam_y - e.bottom, e.top - e.bottom) && depth >= 0.0;
    mask[i] = seen ? 1.0 : 0.0;
  }
}

// ---------------------------------------------------------------------------
// Per-call plans: everything that depends only on frame.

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

// The perspective edges in the order top, right, bottom, left: the frame
// element that holds each edge's value and the one that holds its corner z.
constexpr int edge_value_at[4] = {1, 3, 4, 6};
constexpr int edge_corner_z_at[4] = {2, 5, 5, 8};
enum { top_edge, right_edge, bottom_edge, left_edge };

// Which divisions a perspective call needs.  corner_z[j] (j < quotients) are
// the distinct corner z values; magnitude[k] (k < divisions) the distinct
// (|value|, corner z) pairs, pair k dividing by quotient quotient_of[k].
// Edge n is magnitude quotient division_of[n] with sign_of[n] applied.
struct perspective_plan {
  int quotients = 0;
  int divisions = 0;
  double corner_z[3];
  double magnitude[4];
  int quotient_of[4];
  int division_of[4];
  uint64_t sign_of[4];
};

perspective_plan plan_perspective(const double* frame) {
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
    while (k < plan.divisions && !(bits_of(plan.magnitude[k]) == magnitude &&
                                   plan.quotient_of[k] == quotient_of_edge[n]))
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
uint64_t farthest_accepted(uint64_t seed, bool upward, double from, double span) {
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
interval accepted_interval(double from, double to) {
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

ortho_plan plan_ortho(const double* frame) {
  return {accepted_interval(frame[6], frame[3]), accepted_interval(frame[4], frame[1])};
}

}  // namespace

// The kernels, once per vector unit: VIEWGATE_UNIT names the pass's
// namespace, VIEWGATE_LANES its points per block and VIEWGATE_TARGET the
// unit that its functions are compiled for.
#define VIEWGATE_KERNEL_PASS
#define VIEWGATE_UNIT sse2
#define VIEWGATE_LANES 2
#define VIEWGATE_TARGET
#include "viewgate.cpp"
#undef VIEWGATE_UNIT
#undef VIEWGATE_LANES
#undef VIEWGATE_TARGET
#define VIEWGATE_UNIT avx2
#define VIEWGATE_LANES 4
#define VIEWGATE_TARGET __attribute__((target("avx2")))
#include "viewgate.cpp"
#undef VIEWGATE_UNIT
#undef VIEWGATE_LANES
#undef VIEWGATE_TARGET
#define VIEWGATE_UNIT avx512
#define VIEWGATE_LANES 8
#define VIEWGATE_TARGET __attribute__((target("avx512f,avx512dq,avx512vl")))
#include "viewgate.cpp"
#undef VIEWGATE_UNIT
#undef VIEWGATE_LANES
#undef VIEWGATE_TARGET

namespace {

// Kernels by vector unit, widest last; lanes[u] points per block.
template <typename Plan>
struct kernel_table {
  int lanes;
  void (*run)(double*, const double*, int64_t, const Plan&, const double*);
};

const kernel_table<perspective_plan> perspective_kernels[] = {
    {2, sse2::perspective_blocks}, {4, avx2::perspective_blocks}, {8, avx512::perspective_blocks}};
const kernel_table<ortho_plan> ortho_kernels[] = {
    {2, sse2::ortho_blocks}, {4, avx2::ortho_blocks}, {8, avx512::ortho_blocks}};

// Runs the widest kernel over whole blocks and the plain loop over the rest.
template <typename Plan, edges (*EdgesAt)(const double*, double)>
void mask_call(const kernel_table<Plan>* kernels, const Plan& plan, double* mask,
               const double* points, int64_t count, const double* frame, const double* m) {
  const kernel_table<Plan>& kernel = kernels[numeric::simd_level()];
  const int64_t blocks = count / kernel.lanes;
  kernel.run(mask, points, blocks, plan, m);
  mask_points<EdgesAt>(mask, points, blocks * kernel.lanes, count, frame, m);
}

// The exports' work, which the exports run in the default floating-point
// environment.
void perspective_mask(double* mask, const double* points, int32_t count, const double* frame,
                      const double* world_to_camera) {
  if (count <= 0) return;
  mask_call<perspective_plan, perspective_edges>(perspective_kernels, plan_perspective(frame),
                                                 mask, points, count, frame, world_to_camera);
}

void ortho_mask(double* mask, const double* points, int32_t count, const double* frame,
                const double* world_to_camera) {
  if (count <= 0) return;
  mask_call<ortho_plan, ortho_edges>(ortho_kernels, plan_ortho(frame), mask, points, count, frame,
                                     world_to_camera);
}

}  // namespace

extern "C" {

VIEWGATE_API void camera_mask_perspective(double* mask, const double* points, int32_t count,
                                          const double* frame, const double* world_to_camera) {
  numeric::in_default_environment(perspective_mask, mask, points, count, frame, world_to_camera);
}

VIEWGATE_API void camera_mask_ortho(double* mask, const double* points, int32_t count,
                                    const double* frame, const double* world_to_camera) {
  numeric::in_default_environment(ortho_mask, mask, points, count, frame, world_to_camera);
}

}  // extern "C"

#else  // VIEWGATE_KERNEL_PASS

// One vector unit's kernels: VIEWGATE_LANES points per block, every function
// compiled for VIEWGATE_TARGET and inlined into the two entry points at the
// end, which the dispatch tables above call.
#define VIEWGATE_KERNEL inline __attribute__((always_inline)) VIEWGATE_TARGET

namespace {
namespace VIEWGATE_UNIT {

constexpr int W = VIEWGATE_LANES;

// The unit's own pieces: a vector of W doubles (`real`, with the compiler's
// arithmetic operators, each one rounded on its own), its bits, a set of
// lanes (`lanes_set`), the comparisons that give one (false where an operand
// is NaN) and the store of the mask values.
#if VIEWGATE_LANES == 2
typedef __m128d real;
typedef __m128i real_bits;
typedef __m128i lanes_set;
VIEWGATE_KERNEL real load(const double* p) { return _mm_loadu_pd(p); }
VIEWGATE_KERNEL lanes_set less_equal(real a, real b) { return _mm_castpd_si128(_mm_cmple_pd(a, b)); }
VIEWGATE_KERNEL lanes_set less(real a, real b) { return _mm_castpd_si128(_mm_cmplt_pd(a, b)); }
VIEWGATE_KERNEL lanes_set both(lanes_set a, lanes_set b) { return a & b; }
VIEWGATE_KERNEL lanes_set either(lanes_set a, lanes_set b) { return a | b; }
VIEWGATE_KERNEL lanes_set first_only(lanes_set a, lanes_set b) { return a & ~b; }
VIEWGATE_KERNEL lanes_set sign_set(real_bits x) {
  return _mm_shuffle_epi32(_mm_srai_epi32(x, 31), _MM_SHUFFLE(3, 3, 1, 1));
}
VIEWGATE_KERNEL void store_seen(double* out, lanes_set seen) {
  _mm_storeu_pd(out, _mm_and_pd(_mm_castsi128_pd(seen), _mm_set1_pd(1.0)));
}
#elif VIEWGATE_LANES == 4
typedef __m256d real;
typedef __m256i real_bits;
typedef __m256i lanes_set;
VIEWGATE_KERNEL real load(const double* p) { return _mm256_loadu_pd(p); }
VIEWGATE_KERNEL lanes_set less_equal(real a, real b) {
  return _mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_LE_OQ));
}
VIEWGATE_KERNEL lanes_set less(real a, real b) {
  return _mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_LT_OQ));
}
VIEWGATE_KERNEL lanes_set both(lanes_set a, lanes_set b) { return a & b; }
VIEWGATE_KERNEL lanes_set either(lanes_set a, lanes_set b) { return a | b; }
VIEWGATE_KERNEL lanes_set first_only(lanes_set a, lanes_set b) { return a & ~b; }
VIEWGATE_KERNEL lanes_set sign_set(real_bits x) {
  return _mm256_cmpgt_epi64(_mm256_setzero_si256(), x);
}
VIEWGATE_KERNEL void store_seen(double* out, lanes_set seen) {
  _mm256_storeu_pd(out, _mm256_and_pd(_mm256_castsi256_pd(seen), _mm256_set1_pd(1.0)));
}
#else
typedef __m512d real;
typedef __m512i real_bits;
typedef __mmask8 lanes_set;
VIEWGATE_KERNEL real load(const double* p) { return _mm512_loadu_pd(p); }
VIEWGATE_KERNEL lanes_set less_equal(real a, real b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
VIEWGATE_KERNEL lanes_set less(real a, real b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
VIEWGATE_KERNEL lanes_set both(lanes_set a, lanes_set b) { return static_cast<lanes_set>(a & b); }
VIEWGATE_KERNEL lanes_set either(lanes_set a, lanes_set b) {
  return static_cast<lanes_set>(a | b);
}
VIEWGATE_KERNEL lanes_set first_only(lanes_set a, lanes_set b) {
  return static_cast<lanes_set>(a & ~b);
}
VIEWGATE_KERNEL lanes_set sign_set(real_bits x) { return _mm512_movepi64_mask(x); }
VIEWGATE_KERNEL void store_seen(double* out, lanes_set seen) {
  _mm512_storeu_pd(out, _mm512_maskz_mov_pd(seen, _mm512_set1_pd(1.0)));
}
#endif

VIEWGATE_KERNEL lanes_set greater_equal(real a, real b) { return less_equal(b, a); }
VIEWGATE_KERNEL lanes_set greater(real a, real b) { return less(b, a); }

VIEWGATE_KERNEL real_bits bits(real v) { return (real_bits)v; }
VIEWGATE_KERNEL real from_bits(real_bits v) { return (real)v; }

// Every lane set to s, bit for bit (0 + s would turn -0 into +0).
VIEWGATE_KERNEL real splat(double s) {
  real v;
  for (int k = 0; k < W; ++k) v[k] = s;
  return v;
}

VIEWGATE_KERNEL real_bits splat_bits(uint64_t s) {
  real_bits v;
  for (int k = 0; k < W; ++k) v[k] = static_cast<long long>(s);
  return v;
}

struct point_block {
  real x, y, z, w;
};

// W points of four doubles each, turned into one vector per coordinate.
VIEWGATE_KERNEL point_block load_points(const double* p) {
#if VIEWGATE_LANES == 2
  const real xy0 = load(p), zw0 = load(p + 2), xy1 = load(p + 4), zw1 = load(p + 6);
  return {__builtin_shufflevector(xy0, xy1, 0, 2), __builtin_shufflevector(xy0, xy1, 1, 3),
          __builtin_shufflevector(zw0, zw1, 0, 2), __builtin_shufflevector(zw0, zw1, 1, 3)};
#elif VIEWGATE_LANES == 4
  const real p0 = load(p), p1 = load(p + 4), p2 = load(p + 8), p3 = load(p + 12);
  const real xz01 = __builtin_shufflevector(p0, p1, 0, 4, 2, 6);
  const real yw01 = __builtin_shufflevector(p0, p1, 1, 5, 3, 7);
  const real xz23 = __builtin_shufflevector(p2, p3, 0, 4, 2, 6);
  const real yw23 = __builtin_shufflevector(p2, p3, 1, 5, 3, 7);
  return {__builtin_shufflevector(xz01, xz23, 0, 1, 4, 5),
          __builtin_shufflevector(yw01, yw23, 0, 1, 4, 5),
          __builtin_shufflevector(xz01, xz23, 2, 3, 6, 7),
          __builtin_shufflevector(yw01, yw23, 2, 3, 6, 7)};
#else
  const real p01 = load(p), p23 = load(p + 8), p45 = load(p + 16), p67 = load(p + 24);
  const real xy03 = __builtin_shufflevector(p01, p23, 0, 4, 8, 12, 1, 5, 9, 13);
  const real zw03 = __builtin_shufflevector(p01, p23, 2, 6, 10, 14, 3, 7, 11, 15);
  const real xy47 = __builtin_shufflevector(p45, p67, 0, 4, 8, 12, 1, 5, 9, 13);
  const real zw47 = __builtin_shufflevector(p45, p67, 2, 6, 10, 14, 3, 7, 11, 15);
  return {__builtin_shufflevector(xy03, xy47, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(xy03, xy47, 4, 5, 6, 7, 12, 13, 14, 15),
          __builtin_shufflevector(zw03, zw47, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(zw03, zw47, 4, 5, 6, 7, 12, 13, 14, 15)};
#endif
}

// The matrix rows and the near band, broadcast once per call.
struct camera {
  real row[3][4];
  real band_low, band_high, zero;
};

VIEWGATE_KERNEL camera splat_camera(const double* m) {
  camera c;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) c.row[r][k] = splat(m[4 * r + k]);
  c.band_low = splat(-near_band);
  c.band_high = splat(near_band);
  c.zero = splat(0.0);
  return c;
}

// One matrix row times the points, in the order of the scalar row_dot.
VIEWGATE_KERNEL real row_dot(const real* row, const point_block& p) {
  return ((row[0] * p.x + row[1] * p.y) + row[2] * p.z) + row[3] * p.w;
}

// The lanes that are seen whatever the rectangle says (the near band, tested
// on cam_z = -depth, an exact negation), and the lanes in front of it.
VIEWGATE_KERNEL lanes_set in_band(const camera& cam, real cam_z) {
  return both(greater(cam_z, cam.band_low), less(cam_z, cam.band_high));
}
VIEWGATE_KERNEL lanes_set in_front(const camera& cam, real cam_z) {
  return less_equal(cam_z, cam.zero);  // depth >= 0
}

// Whether 0 <= RN(a / D) <= 1, lane by lane, without dividing.  With
// A = |a| and B = |D|:
//  * a and D of the same sign: the quotient is >= +0, and it rounds to at
//    most 1 exactly when A <= B (if A > B then A / B >= 1 + 2^-52 and cannot
//    round down to 1);
//  * opposite signs: the quotient is <= -0 and passes only when it rounds to
//    -0, that is when A / B <= 2^-1075 (the tie rounds to the even zero):
//    A * 2^1075 <= B, computed as two exact scalings that overflow to +inf
//    exactly when the product exceeds every finite B;
//  * 0 / 0, inf / inf and x / 0 (x != 0) fail, and these are exactly the
//    cases above that pass with B == 0 or A == inf; NaN fails every
//    comparison.
// A * 2^1075 >= A, so its test may be applied whatever the signs.
VIEWGATE_KERNEL lanes_set within_unit(real a, real d) {
  const real_bits magnitude = splat_bits(magnitude_bits);
  const real a_abs = from_bits(bits(a) & magnitude);
  const real d_abs = from_bits(bits(d) & magnitude);
  const lanes_set opposite_signs = sign_set(bits(a) ^ bits(d));
  const real a_scaled = (a_abs * splat(0x1p1000)) * splat(0x1p75);
  const lanes_set fits = either(first_only(less_equal(a_abs, d_abs), opposite_signs),
                                less_equal(a_scaled, d_abs));
  return both(both(fits, greater(d_abs, splat(0.0))), less(a_abs, splat(__builtin_inf())));
}

// Perspective, W points per block, for a plan with this many distinct
// corner z values and distinct edges.  Each edge is computed as
// sign(v) * (|v| / (cz / cam_z)), equal bit for bit to -(v / (cz / depth)).
//
// Which quotient a division uses and which division an edge takes are fixed
// at compile time wherever the shape decides them (one corner z; four
// distinct edges; three corner z; the symmetric frame, whose top and bottom
// and whose right and left share their magnitudes), and read from the plan
// otherwise.
enum edge_pattern { pattern_from_plan, pattern_symmetric };

template <int Quotients, int Divisions, edge_pattern Pattern>
VIEWGATE_KERNEL void perspective_shape(double* mask, const double* points, int64_t blocks,
                                       const perspective_plan& plan, const double* m) {
  const camera cam = splat_camera(m);
  real corner_z[Quotients], magnitude[Divisions];
  for (int j = 0; j < Quotients; ++j) corner_z[j] = splat(plan.corner_z[j]);
  for (int k = 0; k < Divisions; ++k) magnitude[k] = splat(plan.magnitude[k]);
  real_bits sign_of[4];
  for (int n = 0; n < 4; ++n) sign_of[n] = splat_bits(plan.sign_of[n]);
  constexpr int by_corner[4] = {0, 1, 1, 2};  // top, right, bottom, left
  int quotient_of[Divisions], division_of[4];
  for (int k = 0; k < Divisions; ++k)
    quotient_of[k] = Quotients == 1                      ? 0
                     : Quotients == 3 && Divisions == 4  ? by_corner[k]
                     : Quotients == 3                    ? k
                                                         : plan.quotient_of[k];
  for (int n = 0; n < 4; ++n)
    division_of[n] = Divisions == 1                     ? 0
                     : Divisions == 4                   ? n
                     : Quotients == 3                   ? by_corner[n]
                     : Pattern == pattern_symmetric     ? n & 1
                                                        : plan.division_of[n];
  for (int64_t b = 0; b < blocks; ++b) {
    const point_block p = load_points(points + 4 * W * b);
    const real cam_x = row_dot(cam.row[0], p);
    const real cam_y = row_dot(cam.row[1], p);
    const real cam_z = row_dot(cam.row[2], p);
    real q[Quotients], edge_magnitude[Divisions];
    for (int j = 0; j < Quotients; ++j) q[j] = corner_z[j] / cam_z;
    for (int k = 0; k < Divisions; ++k) edge_magnitude[k] = magnitude[k] / q[quotient_of[k]];
    real edge[4];
    for (int n = 0; n < 4; ++n)
      edge[n] = from_bits(bits(edge_magnitude[division_of[n]]) ^ sign_of[n]);
    const lanes_set inside =
        both(both(within_unit(cam_x - edge[left_edge], edge[right_edge] - edge[left_edge]),
                  within_unit(cam_y - edge[bottom_edge], edge[top_edge] - edge[bottom_edge])),
             in_front(cam, cam_z));
    store_seen(mask + W * b, either(inside, in_band(cam, cam_z)));
  }
}

VIEWGATE_TARGET void perspective_blocks(double* mask, const double* points, int64_t blocks,
                                        const perspective_plan& plan, const double* m) {
  // Every shape that a frame can give: each distinct corner z is used by at
  // least one edge, so there are at least as many edges as corner z values.
  const bool symmetric = plan.division_of[0] == plan.division_of[2] &&
                         plan.division_of[1] == plan.division_of[3];
  if (plan.quotients == 1 && plan.divisions == 2 && symmetric)
    return perspective_shape<1, 2, pattern_symmetric>(mask, points, blocks, plan, m);
#define VIEWGATE_SHAPE(Q, D)                                                 \
  if (plan.quotients == Q && plan.divisions == D)                            \
    return perspective_shape<Q, D, pattern_from_plan>(mask, points, blocks, plan, m);
  VIEWGATE_SHAPE(1, 1)
  VIEWGATE_SHAPE(1, 2)
  VIEWGATE_SHAPE(1, 3)
  VIEWGATE_SHAPE(1, 4)
  VIEWGATE_SHAPE(2, 2)
  VIEWGATE_SHAPE(2, 3)
  VIEWGATE_SHAPE(2, 4)
  VIEWGATE_SHAPE(3, 3)
#undef VIEWGATE_SHAPE
  perspective_shape<3, 4, pattern_from_plan>(mask, points, blocks, plan, m);
}

// Orthographic, W points per block: four comparisons with the ends of the
// accepted intervals.
VIEWGATE_TARGET void ortho_blocks(double* mask, const double* points, int64_t blocks,
                                  const ortho_plan& plan, const double* m) {
  const camera cam = splat_camera(m);
  const real x_low = splat(plan.x.low), x_high = splat(plan.x.high);
  const real y_low = splat(plan.y.low), y_high = splat(plan.y.high);
  for (int64_t b = 0; b < blocks; ++b) {
    const point_block p = load_points(points + 4 * W * b);
    const real cam_x = row_dot(cam.row[0], p);
    const real cam_y = row_dot(cam.row[1], p);
    const real cam_z = row_dot(cam.row[2], p);
    const lanes_set inside =
        both(both(both(greater_equal(cam_x, x_low), less_equal(cam_x, x_high)),
                  both(greater_equal(cam_y, y_low), less_equal(cam_y, y_high))),
             in_front(cam, cam_z));
    store_seen(mask + W * b, either(inside, in_band(cam, cam_z)));
  }
}

}  // namespace VIEWGATE_UNIT
}  // namespace

#undef VIEWGATE_KERNEL

#endif  // VIEWGATE_KERNEL_PASS
