/* Which vector unit a call may use.
 *
 * The CPU is asked on the first call that needs to know and the answer is
 * cached in a plain int with relaxed atomic loads and stores: every thread
 * computes the same value, so a race only repeats the question.  Nothing runs
 * when the library is loaded, and no compiler runtime constructor is pulled in
 * (which is what the compiler's own cpu-feature builtins would do).
 *
 * Builds made for the test suite define NUMERIC_FORCE_LEVEL to cap the level,
 * so that every kernel can be checked on a machine that has a wider one.  The
 * shipped libraries never define it and read no environment. */
#ifndef NUMERIC_SIMD_LEVEL_H
#define NUMERIC_SIMD_LEVEL_H

#include <cpuid.h>
#include <stdint.h>

namespace numeric {

enum simd_level : int {
  level_sse2 = 0,   /* the x86-64 baseline */
  level_avx2 = 1,   /* AVX2 with OS-enabled YMM state */
  level_avx512 = 2, /* AVX-512 F, DQ, VL with OS-enabled ZMM and mask state */
};

namespace detail {

inline uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

inline int detect_simd_level() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return level_sse2;
  const bool osxsave = (c >> 27) & 1u;
  const bool avx = (c >> 28) & 1u;
  if (!osxsave || !avx) return level_sse2;
  const uint64_t xcr0 = read_xcr0();
  if ((xcr0 & 0x6u) != 0x6u) return level_sse2; /* XMM and YMM state */
  if (__get_cpuid_max(0, nullptr) < 7) return level_sse2;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx2 = (b >> 5) & 1u;
  if (!avx2) return level_sse2;
  const bool avx512f = (b >> 16) & 1u;
  const bool avx512dq = (b >> 17) & 1u;
  const bool avx512vl = (b >> 31) & 1u;
  const bool zmm_state = (xcr0 & 0xE6u) == 0xE6u; /* opmask, ZMM_Hi256, Hi16_ZMM */
  if (avx512f && avx512dq && avx512vl && zmm_state) return level_avx512;
  return level_avx2;
}

}  // namespace detail

inline int simd_level() {
  static int cached = -1;
  int level = __atomic_load_n(&cached, __ATOMIC_RELAXED);
  if (level < 0) {
    level = detail::detect_simd_level();
    __atomic_store_n(&cached, level, __ATOMIC_RELAXED);
  }
#ifdef NUMERIC_FORCE_LEVEL
  if (level > NUMERIC_FORCE_LEVEL) level = NUMERIC_FORCE_LEVEL;
#endif
  return level;
}

}  // namespace numeric

#endif
