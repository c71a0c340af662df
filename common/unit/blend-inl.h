/* The moves and the codes' tests written with the language's vector
 * selects and integer comparisons, for units whose compiler turns a select
 * into a blend (AVX2, the portable unit): codes are compared as bit
 * patterns, which keeps those tests off the floating-point adders that every
 * drop and every move already keeps busy.  Included by those operations
 * headers inside their namespace, after their types and splat_code; no
 * include guard: the operations header that includes it has one. */

// Codes are small positive doubles or +0.0, so their bit patterns order as
// their values do.
NUMERIC_INLINE lanes_set gives(codes c) { return (lanes_set)((real_bits)c > 0); }
NUMERIC_INLINE lanes_set is_code(codes c, int code_value) {
  return (lanes_set)((real_bits)c == (real_bits)splat_code(code_value));
}

NUMERIC_INLINE real encode_amount(real amount) { return amount; }

// value - amount in the lanes of the set, value itself in the others.
NUMERIC_INLINE real subtract_where(real value, lanes_set set, real stored) {
  return set ? value - stored : value;
}

// amount + value in the lanes of the set, value itself in the others.
NUMERIC_INLINE real add_where(real value, lanes_set set, real stored) {
  return set ? stored + value : value;
}
