/* The vector units, in one place.
 *
 * Every list indexed by unit is derived from NUMERIC_UNITS or checked against
 * it when compiling: the libraries' kernel passes and tables
 * (for_each_unit.h, numeric::per_unit), the benchmark's goals and machine
 * limits, and the build's per-unit test copies (cmake/NumericLibrary.cmake
 * has the compiler expand NUMERIC_UNITS).
 *
 * One table per kind of CPU, narrowest unit first; the compiler's target
 * picks the table, and the build asks the compiler which one it sees:
 *   UNIT(name, level, lanes, target, cpu, operations)
 *     name        the unit's identifier: namespace of its kernels, name of
 *                 its test build and of its benchmark rows
 *     level       its place in this table (checked), what the dispatch and
 *                 NUMERIC_FORCE_LEVEL compare
 *     lanes       binary64 values per vector
 *     target      the attribute that compiles a function for it, such as
 *                 target("avx2"); empty where the compiler's own target is
 *                 the unit's
 *     cpu         the member of numeric::cpu_features that says the CPU and
 *                 the operating system both support it
 *     operations  the header of its operations (unit/<name>.h)
 *
 * x86-64 has three units, picked per call by what the CPU supports.  Every
 * AArch64 CPU has NEON (Advanced SIMD), so it needs no probe.  Any other
 * 64-bit CPU gets the portable unit, the same kernels over the compiler's
 * generic vectors, which it compiles to whatever the target has.
 *
 * Adding a unit: one line here and its operations header (and, when the CPU
 * requirement is one the probe does not read yet, its member in
 * cpu_features.h).  The build then makes its test copy, every kernel is
 * compiled for it, the dispatch may pick it, and the benchmark measures it
 * (with no ratio floor until one is added to the goal lists). */
#ifndef NUMERIC_UNITS_H
#define NUMERIC_UNITS_H

// clang-format off
#if defined(__x86_64__)
#define NUMERIC_UNITS(UNIT)                                                                  \
  UNIT(sse2,     0, 2, target("sse2"),                      baseline, "unit/sse2.h")         \
  UNIT(avx2,     1, 4, target("avx2"),                      avx2,     "unit/avx2.h")         \
  UNIT(avx512,   2, 8, target("avx512f,avx512dq,avx512vl"), avx512,   "unit/avx512.h")
#elif defined(__aarch64__)
#define NUMERIC_UNITS(UNIT)                                                                  \
  UNIT(neon,     0, 2, target("+simd"),                     baseline, "unit/neon.h")
#else
#define NUMERIC_UNITS(UNIT)                                                                  \
  UNIT(portable, 0, 2, ,                                    baseline, "unit/portable.h")
#endif
// clang-format on

#ifdef __cplusplus

#include <array>

#include "cpu_features.h"

namespace numeric {

struct unit_info {
  const char* name;
  int level;
  int lanes;
};

#define NUMERIC_UNIT_INFO(name, level, lanes, target, cpu, operations) \
  unit_info{#name, level, lanes},
constexpr unit_info unit_table[] = {NUMERIC_UNITS(NUMERIC_UNIT_INFO)};
#undef NUMERIC_UNIT_INFO

constexpr int unit_count = sizeof unit_table / sizeof unit_table[0];

// A value for every unit, indexed by level: a table with a missing or an
// extra entry does not compile.
template <typename T>
using per_unit = std::array<T, unit_count>;

constexpr bool levels_in_order() {
  for (int u = 0; u < unit_count; ++u)
    if (unit_table[u].level != u) return false;
  return true;
}
static_assert(levels_in_order(), "each unit's level is its place in the table");

/* The widest unit that this CPU and operating system support.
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
inline int widest_unit_supported() {
  const cpu_features cpu = probe_cpu();
  // A unit counts only when every narrower one does too.
  int level = -1;
#define NUMERIC_UNIT_SUPPORTED(name, unit_level, lanes, target, feature, operations) \
  if (cpu.feature && level == unit_level - 1) level = unit_level;
  NUMERIC_UNITS(NUMERIC_UNIT_SUPPORTED)
#undef NUMERIC_UNIT_SUPPORTED
  return level;
}

inline int simd_level() {
  static int cached = -1;
  int level = __atomic_load_n(&cached, __ATOMIC_RELAXED);
  if (level < 0) {
    level = widest_unit_supported();
    __atomic_store_n(&cached, level, __ATOMIC_RELAXED);
  }
#ifdef NUMERIC_FORCE_LEVEL
  if (level > NUMERIC_FORCE_LEVEL) level = NUMERIC_FORCE_LEVEL;
#endif
  return level;
}

}  // namespace numeric

#endif  // __cplusplus

#endif
