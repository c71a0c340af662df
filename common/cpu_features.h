/* What the CPU and the operating system support.  Each member is one unit's
 * requirement, named in the unit table (units.h).  On x86-64 they are read
 * with cpuid and xgetbv; on every other CPU the table holds one unit that
 * the CPU always has, and nothing is read. */
#ifndef NUMERIC_CPU_FEATURES_H
#define NUMERIC_CPU_FEATURES_H

#include <stdint.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace numeric {

#if defined(__x86_64__)

struct cpu_features {
  bool baseline = true; /* SSE2: every x86-64 CPU */
  bool avx2 = false;    /* AVX2 with OS-enabled YMM state */
  bool avx512 = false;  /* AVX-512 F, DQ, VL with OS-enabled ZMM and mask state */
};

namespace detail {

inline uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace detail

inline cpu_features probe_cpu() {
  cpu_features cpu;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return cpu;
  const bool osxsave = (c >> 27) & 1u;
  const bool avx = (c >> 28) & 1u;
  if (!osxsave || !avx) return cpu;
  const uint64_t xcr0 = detail::read_xcr0();
  if ((xcr0 & 0x6u) != 0x6u) return cpu; /* XMM and YMM state */
  if (__get_cpuid_max(0, nullptr) < 7) return cpu;
  __cpuid_count(7, 0, a, b, c, d);
  cpu.avx2 = (b >> 5) & 1u;
  const bool avx512f = (b >> 16) & 1u;
  const bool avx512dq = (b >> 17) & 1u;
  const bool avx512vl = (b >> 31) & 1u;
  const bool zmm_state = (xcr0 & 0xE6u) == 0xE6u; /* opmask, ZMM_Hi256, Hi16_ZMM */
  cpu.avx512 = avx512f && avx512dq && avx512vl && zmm_state;
  return cpu;
}

#else

struct cpu_features {
  bool baseline = true; /* NEON on AArch64, the compiler's own target elsewhere */
};

inline cpu_features probe_cpu() { return cpu_features{}; }

#endif

}  // namespace numeric

#endif
