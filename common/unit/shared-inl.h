/* Operations that every unit has in the same form, written once against the
 * unit's own types (real, real_bits, lanes_set, code, codes) and included by
 * each operations header inside its namespace.  No include guard: the
 * operations header that includes it has one. */

constexpr int lanes = NUMERIC_UNIT_LANES;
static_assert(sizeof(real) == lanes * sizeof(double), "a vector holds the unit's lanes");

NUMERIC_INLINE real_bits bits(real v) { return (real_bits)v; }
NUMERIC_INLINE real from_bits(real_bits v) { return (real)v; }

// Every lane set to s, bit for bit (0 + s would turn -0 into +0).
NUMERIC_INLINE real splat(double s) {
  real v;
  for (int k = 0; k < lanes; ++k) v[k] = s;
  return v;
}

NUMERIC_INLINE real_bits splat_bits(uint64_t s) {
  real_bits v;
  for (int k = 0; k < lanes; ++k) v[k] = static_cast<long long>(s);
  return v;
}

NUMERIC_INLINE lanes_set greater_equal(real a, real b) { return less_equal(b, a); }
NUMERIC_INLINE lanes_set greater(real a, real b) { return less(b, a); }

// The NaN that a pass leaves in a cell that was not NaN, on every CPU: the
// rate's NaN made quiet when the rate is NaN (every amount is then that NaN,
// and so is every result it reaches), else the negative quiet NaN that an
// invalid operation (0 * inf, inf - inf) gives on x86-64.  x86-64 gives
// these by itself; AArch64 generates a positive NaN, and RISC-V passes no
// NaN on at all, so their units put this one in place.
NUMERIC_INLINE real produced_nan(real rates) {
  const real_bits quiet_rate = bits(rates) | splat_bits(0x0008000000000000u);
  return from_bits((real_bits)(rates == rates) ? splat_bits(0xFFF8000000000000u) : quiet_rate);
}
