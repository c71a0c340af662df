// The visibility-mask kernels, written once against a vector unit's
// operations and compiled once per unit (for_each_unit.h): W points per
// block, the same bits as the per-point rule in viewgate.cpp.  No include
// guard: viewgate.cpp includes this once per unit.
//
// Only the ends of a division's result decide the mask, so no final
// division is made (see within_unit); the perspective edges take the plan's
// shared divisions, the orthographic test the plan's accepted intervals.
namespace {
namespace NUMERIC_UNIT {

using namespace numeric::NUMERIC_UNIT;

constexpr int W = lanes;

struct point_block {
  real x, y, z, w;
};

NUMERIC_INLINE point_block load_points(const double* p) {
  point_block b;
  load_quads(p, b.x, b.y, b.z, b.w);
  return b;
}

// The matrix rows and the near band, broadcast once per call.
struct camera {
  real row[3][4];
  real band_low, band_high, zero;
};

NUMERIC_INLINE camera splat_camera(const double* m) {
  camera c;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) c.row[r][k] = splat(m[4 * r + k]);
  c.band_low = splat(-near_band);
  c.band_high = splat(near_band);
  c.zero = splat(0.0);
  return c;
}

// One matrix row times the points, in the order of the scalar row_dot.
NUMERIC_INLINE real row_dot(const real* row, const point_block& p) {
  return ((row[0] * p.x + row[1] * p.y) + row[2] * p.z) + row[3] * p.w;
}

// The lanes that are seen whatever the rectangle says (the near band, tested
// on cam_z = -depth, an exact negation), and the lanes in front of it.
NUMERIC_INLINE lanes_set in_band(const camera& cam, real cam_z) {
  return both(greater(cam_z, cam.band_low), less(cam_z, cam.band_high));
}
NUMERIC_INLINE lanes_set in_front(const camera& cam, real cam_z) {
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
NUMERIC_INLINE lanes_set within_unit(real a, real d) {
  const real_bits magnitude = splat_bits(magnitude_bits);
  const real a_abs = from_bits(bits(a) & magnitude);
  const real d_abs = from_bits(bits(d) & magnitude);
  const lanes_set opposite_signs = sign_set(bits(a) ^ bits(d));
  const real a_scaled = (a_abs * splat(0x1p1000)) * splat(0x1p75);
  const lanes_set fits =
      either(first_only(less_equal(a_abs, d_abs), opposite_signs), less_equal(a_scaled, d_abs));
  return both(both(fits, greater(d_abs, splat(0.0))), less(a_abs, splat(__builtin_inf())));
}

// Perspective, W points per block, for a plan of one shape (see
// division_shape).  Each edge is computed as sign(v) * (|v| / (cz / cam_z)),
// equal bit for bit to -(v / (cz / depth)).
template <int Quotients, int Divisions, edge_pattern Pattern>
NUMERIC_INLINE void perspective_shape(double* mask, const double* points, int64_t blocks,
                                      const perspective_plan& plan, const double* m) {
  using shape = division_shape<Quotients, Divisions, Pattern>;
  const camera cam = splat_camera(m);
  real corner_z[Quotients], magnitude[Divisions];
  for (int j = 0; j < Quotients; ++j) corner_z[j] = splat(plan.corner_z[j]);
  for (int k = 0; k < Divisions; ++k) magnitude[k] = splat(plan.magnitude[k]);
  real_bits sign_of[4];
  for (int n = 0; n < 4; ++n) sign_of[n] = splat_bits(plan.sign_of[n]);
  int quotient_of[Divisions], division_of[4];
  for (int k = 0; k < Divisions; ++k) quotient_of[k] = shape::quotient_of(plan, k);
  for (int n = 0; n < 4; ++n) division_of[n] = shape::division_of(plan, n);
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
    store_ones_where(mask + W * b, either(inside, in_band(cam, cam_z)));
  }
}

NUMERIC_TARGET void perspective_blocks(double* mask, const double* points, int64_t blocks,
                                       const perspective_plan& plan, const double* m) {
  // Every shape that a frame can give: each distinct corner z is used by at
  // least one edge, so there are at least as many edges as corner z values.
  const bool symmetric =
      plan.division_of[0] == plan.division_of[2] && plan.division_of[1] == plan.division_of[3];
  if (plan.quotients == 1 && plan.divisions == 2 && symmetric)
    return perspective_shape<1, 2, pattern_symmetric>(mask, points, blocks, plan, m);
#define VIEWGATE_SHAPE(Q, D)                      \
  if (plan.quotients == Q && plan.divisions == D) \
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
NUMERIC_TARGET void ortho_blocks(double* mask, const double* points, int64_t blocks,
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
    store_ones_where(mask + W * b, either(inside, in_band(cam, cam_z)));
  }
}

}  // namespace NUMERIC_UNIT
}  // namespace
