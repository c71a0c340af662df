/* The floating-point environment that a call computes in.
 *
 * Every result is fixed by IEEE binary64 operations rounded to nearest even,
 * with subnormal operands and results kept as they are.  On x86-64 that
 * environment is the SSE control register MXCSR, which belongs to the
 * calling thread, and a host may have set it otherwise: flush-to-zero and
 * denormals-are-zero (common in graphics and audio programs), a directed
 * rounding mode, or exceptions unmasked so that they trap.  Left as it is,
 * such a setting would change results, differently in the vector kernels and
 * in the scalar loop, and the kernels' exact shortcuts (scalings that may
 * overflow on purpose, comparisons with the NaN that stands for cells outside
 * a grid) would trap where the plain formulas raise nothing.
 *
 * So every export that does floating-point arithmetic runs it through
 * `in_default_environment`: round to nearest even, no flush-to-zero, no
 * denormals-are-zero, every exception masked; and when the work is done
 * MXCSR is given back to the caller exactly as it was, status flags
 * included, so the flags that the work raised do not leak either.  It is
 * read once and written twice without a test: reading it again to find out
 * whether a write is needed costs more than the write.
 *
 * Nothing tells the compiler that arithmetic depends on MXCSR, so the work is
 * called through a pointer that it cannot see through: it can neither inline
 * the work nor move any of its arithmetic across the register's writes, which
 * are asm statements that touch memory, as the call does.  The export must
 * pass its arguments on unchanged, with no arithmetic of its own. */
#ifndef NUMERIC_FP_ENVIRONMENT_H
#define NUMERIC_FP_ENVIRONMENT_H

#include <stdint.h>

namespace numeric {

/* Every exception masked, round to nearest even, FTZ and DAZ off, no flags. */
constexpr uint32_t mxcsr_default = 0x1F80;

/* MXCSR read and written by asm statements that also touch memory, so that
 * the compiler keeps them in place relative to the loads and stores around
 * them.  The test harness uses the same two. */
inline uint32_t read_mxcsr() {
  uint32_t value;
  __asm__ volatile("stmxcsr %0" : "=m"(value) : : "memory");
  return value;
}

inline void write_mxcsr(uint32_t value) {
  __asm__ volatile("ldmxcsr %0" : : "m"(value) : "memory");
}

/* Calls work(args...) in the default environment and gives the caller's
 * MXCSR back before returning. */
template <typename... Params, typename... Args>
inline void in_default_environment(void (*work)(Params...), Args... args) {
  const uint32_t caller = read_mxcsr();
  write_mxcsr(mxcsr_default);
  __asm__("" : "+r"(work));
  work(args...);
  write_mxcsr(caller);
}

}  // namespace numeric

#endif
