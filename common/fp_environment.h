/* The floating-point environment that a call computes in.
 *
 * Every result is fixed by IEEE binary64 operations rounded to nearest even,
 * with subnormal operands and results kept as they are and NaN operands
 * passed on as they are.  Each CPU keeps that environment in a register of
 * the calling thread, which a host may have set otherwise: flush-to-zero and
 * denormals-are-zero (common in graphics and audio programs), default NaN, a
 * directed rounding mode, or exceptions unmasked so that they trap.  Left as
 * it is, such a setting would change results, differently in the vector
 * kernels and in the scalar loop, and the kernels' exact shortcuts
 * (scalings that may overflow on purpose, comparisons with the NaN that
 * stands for cells outside a grid) would trap where the plain formulas raise
 * nothing.
 *
 * So every export that does floating-point arithmetic runs it through
 * `in_default_environment`: round to nearest even, nothing flushed to zero,
 * NaNs propagated, every exception masked; and when the work is done the
 * caller's environment is given back exactly as it was, status flags
 * included, so the flags that the work raised do not leak either.
 *
 * Nothing tells the compiler that arithmetic depends on that register, so
 * the work is called through a pointer that it cannot see through: it can
 * neither inline the work nor move any of its arithmetic across the
 * register's writes, which are asm statements that touch memory (or, on the
 * portable build, calls into the C library), as the call does.  The export
 * must pass its arguments on unchanged, with no arithmetic of its own.
 *
 *   x86-64   MXCSR.  It is read once and written twice without a test:
 *            reading it again to find out whether a write is needed costs
 *            more than the write.
 *   AArch64  FPCR (controls) and FPSR (status flags).  FPCR's IEEE default
 *            is all zeros: round to nearest, FZ, DN, FIZ, AH and NEP off,
 *            no trap enabled.  Writing FPCR can stall the pipeline on some
 *            cores, so it is written only when the caller's differs.
 *   others   <fenv.h>: the C library's default environment for the call,
 *            and the caller's whole environment back afterwards. */
#ifndef NUMERIC_FP_ENVIRONMENT_H
#define NUMERIC_FP_ENVIRONMENT_H

#include <stdint.h>

#if !defined(__x86_64__) && !defined(__aarch64__)
#include <fenv.h>
#endif

namespace numeric {

#if defined(__x86_64__)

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

#elif defined(__aarch64__)

constexpr uint64_t fpcr_default = 0;

/* FPCR and FPSR read and written by asm statements that also touch memory,
 * so that the compiler keeps them in place relative to the loads and stores
 * around them.  The test harness uses the same four. */
inline uint64_t read_fpcr() {
  uint64_t value;
  __asm__ volatile("mrs %0, fpcr" : "=r"(value) : : "memory");
  return value;
}

inline void write_fpcr(uint64_t value) {
  __asm__ volatile("msr fpcr, %0" : : "r"(value) : "memory");
}

inline uint64_t read_fpsr() {
  uint64_t value;
  __asm__ volatile("mrs %0, fpsr" : "=r"(value) : : "memory");
  return value;
}

inline void write_fpsr(uint64_t value) {
  __asm__ volatile("msr fpsr, %0" : : "r"(value) : "memory");
}

/* Calls work(args...) in the default environment and gives the caller's
 * FPCR and FPSR back before returning. */
template <typename... Params, typename... Args>
inline void in_default_environment(void (*work)(Params...), Args... args) {
  const uint64_t caller_control = read_fpcr();
  const uint64_t caller_status = read_fpsr();
  if (caller_control != fpcr_default) write_fpcr(fpcr_default);
  __asm__("" : "+r"(work));
  work(args...);
  write_fpsr(caller_status);
  if (caller_control != fpcr_default) write_fpcr(caller_control);
}

#else

/* Calls work(args...) in the C library's default environment and gives the
 * caller's back before returning. */
template <typename... Params, typename... Args>
inline void in_default_environment(void (*work)(Params...), Args... args) {
  fenv_t caller;
  fegetenv(&caller);
  fesetenv(FE_DFL_ENV);
  __asm__("" : "+r"(work));
  work(args...);
  fesetenv(&caller);
}

#endif

}  // namespace numeric

#endif
