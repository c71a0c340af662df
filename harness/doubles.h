// Doubles as the tests, fuzzers and benchmarks judge them: by bit pattern
// (-0.0 against +0.0 and NaN payloads count), with the special values and
// ulp steps that probe the edges of a rule.
#ifndef NUMERIC_HARNESS_DOUBLES_H
#define NUMERIC_HARNESS_DOUBLES_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>

namespace testing_support {

inline uint64_t bits_of(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline double from_bits(uint64_t bits) {
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double denorm_min = std::numeric_limits<double>::denorm_min();
constexpr double max_double = std::numeric_limits<double>::max();

// v moved by `ulps` representable doubles (negative: downwards).
inline double step_ulps(double v, int ulps) {
  for (; ulps > 0; --ulps) v = nextafter(v, inf);
  for (; ulps < 0; ++ulps) v = nextafter(v, -inf);
  return v;
}

// A 64-bit digest (FNV-1a) of the values' bit patterns, in order: results
// compared with those of another CPU by one number.
inline uint64_t bits_digest(const double* values, size_t count) {
  uint64_t digest = 0xcbf29ce484222325u;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t bits = bits_of(values[i]);
    for (int byte = 0; byte < 8; ++byte) {
      digest ^= (bits >> (8 * byte)) & 0xFFu;
      digest *= 0x100000001b3u;
    }
  }
  return digest;
}

// Reproducible pseudo-random values for test data: a 64-bit mix
// (splitmix64's finaliser), and from it a double in [0, 1) for each seed and
// index.
inline uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline double unit_value(uint64_t seed, uint64_t index) {
  return static_cast<double>(mix(seed * 0x9E3779B97F4A7C15ull + index) >> 11) * 0x1p-53;
}

inline double up(double v, int ulps = 1) { return step_ulps(v, ulps); }
inline double down(double v, int ulps = 1) { return step_ulps(v, -ulps); }

}  // namespace testing_support

#endif
