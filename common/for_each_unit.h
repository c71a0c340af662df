/* Compiles a file of kernels once for every vector unit of the table.
 *
 *   #define NUMERIC_PER_UNIT "name-inl.h"
 *   #include "for_each_unit.h"
 *
 * For each unit in turn, narrowest first, this defines
 *   NUMERIC_UNIT           the unit's name: the namespace of its kernels
 *   NUMERIC_UNIT_LANES     binary64 values per vector
 *   NUMERIC_UNIT_TARGET    the attribute that compiles a function for it
 *   NUMERIC_TARGET         the attribute for a function compiled for it
 *   NUMERIC_INLINE         the same for a function always inlined
 * then includes the unit's operations header and NUMERIC_PER_UNIT.  Every
 * function of a pass is compiled for its unit: a helper compiled for a
 * narrower unit than its caller would have its vector code split into
 * scalar pieces, and one for a wider unit cannot be inlined at all.
 *
 * Which unit a pass compiles is chosen by its level alone, so this file
 * names no unit: slot k keeps the table's entry with level k. */
#include "units.h"

#ifndef NUMERIC_PER_UNIT
#error "define NUMERIC_PER_UNIT as the file to compile once per vector unit"
#endif

#define NUMERIC_UNIT_KEEP(...) __VA_ARGS__
// The one field left, without the empty expansions of the others around it
// (which a computed #include would take for extra tokens).
#define NUMERIC_UNIT_ONE(x) NUMERIC_UNIT_ONE_(x)
#define NUMERIC_UNIT_ONE_(x) x
#define NUMERIC_UNIT_DROP(...)
#define NUMERIC_UNIT_SLOT_0 NUMERIC_UNIT_DROP
#define NUMERIC_UNIT_SLOT_1 NUMERIC_UNIT_DROP
#define NUMERIC_UNIT_SLOT_2 NUMERIC_UNIT_DROP
#define NUMERIC_UNIT_SLOT_3 NUMERIC_UNIT_DROP
#define NUMERIC_UNIT_SLOT_4 NUMERIC_UNIT_DROP
#define NUMERIC_UNIT_SLOT_5 NUMERIC_UNIT_DROP
#define NUMERIC_UNIT_SLOT_6 NUMERIC_UNIT_DROP
#define NUMERIC_UNIT_SLOT_7 NUMERIC_UNIT_DROP
static_assert(numeric::unit_count <= 8, "for_each_unit.h has a slot for eight units");

// One field of the entry whose level is the open slot; nothing for the others.
#define NUMERIC_UNIT_PRESENT_(name, level, lanes, target, cpu, operations) \
  NUMERIC_UNIT_SLOT_##level(+1)
#define NUMERIC_UNIT_NAME_(name, level, lanes, target, cpu, operations) \
  NUMERIC_UNIT_SLOT_##level(name)
#define NUMERIC_UNIT_LANES_(name, level, lanes, target, cpu, operations) \
  NUMERIC_UNIT_SLOT_##level(lanes)
#define NUMERIC_UNIT_TARGET_(name, level, lanes, target, cpu, operations) \
  NUMERIC_UNIT_SLOT_##level(target)
#define NUMERIC_UNIT_OPERATIONS_(name, level, lanes, target, cpu, operations) \
  NUMERIC_UNIT_SLOT_##level(operations)

#define NUMERIC_UNIT NUMERIC_UNITS(NUMERIC_UNIT_NAME_)
#define NUMERIC_UNIT_LANES NUMERIC_UNITS(NUMERIC_UNIT_LANES_)
#define NUMERIC_UNIT_TARGET NUMERIC_UNITS(NUMERIC_UNIT_TARGET_)
#define NUMERIC_UNIT_OPERATIONS NUMERIC_UNIT_ONE(NUMERIC_UNITS(NUMERIC_UNIT_OPERATIONS_))
#define NUMERIC_TARGET __attribute__((NUMERIC_UNIT_TARGET))
#define NUMERIC_INLINE inline __attribute__((always_inline, NUMERIC_UNIT_TARGET))

#undef NUMERIC_UNIT_SLOT_0
#define NUMERIC_UNIT_SLOT_0 NUMERIC_UNIT_KEEP
#include "unit_pass.h"
#undef NUMERIC_UNIT_SLOT_0
#define NUMERIC_UNIT_SLOT_0 NUMERIC_UNIT_DROP

#undef NUMERIC_UNIT_SLOT_1
#define NUMERIC_UNIT_SLOT_1 NUMERIC_UNIT_KEEP
#include "unit_pass.h"
#undef NUMERIC_UNIT_SLOT_1
#define NUMERIC_UNIT_SLOT_1 NUMERIC_UNIT_DROP

#undef NUMERIC_UNIT_SLOT_2
#define NUMERIC_UNIT_SLOT_2 NUMERIC_UNIT_KEEP
#include "unit_pass.h"
#undef NUMERIC_UNIT_SLOT_2
#define NUMERIC_UNIT_SLOT_2 NUMERIC_UNIT_DROP

#undef NUMERIC_UNIT_SLOT_3
#define NUMERIC_UNIT_SLOT_3 NUMERIC_UNIT_KEEP
#include "unit_pass.h"
#undef NUMERIC_UNIT_SLOT_3
#define NUMERIC_UNIT_SLOT_3 NUMERIC_UNIT_DROP

#undef NUMERIC_UNIT_SLOT_4
#define NUMERIC_UNIT_SLOT_4 NUMERIC_UNIT_KEEP
#include "unit_pass.h"
#undef NUMERIC_UNIT_SLOT_4
#define NUMERIC_UNIT_SLOT_4 NUMERIC_UNIT_DROP

#undef NUMERIC_UNIT_SLOT_5
#define NUMERIC_UNIT_SLOT_5 NUMERIC_UNIT_KEEP
#include "unit_pass.h"
#undef NUMERIC_UNIT_SLOT_5
#define NUMERIC_UNIT_SLOT_5 NUMERIC_UNIT_DROP

#undef NUMERIC_UNIT_SLOT_6
#define NUMERIC_UNIT_SLOT_6 NUMERIC_UNIT_KEEP
#include "unit_pass.h"
#undef NUMERIC_UNIT_SLOT_6
#define NUMERIC_UNIT_SLOT_6 NUMERIC_UNIT_DROP

#undef NUMERIC_UNIT_SLOT_7
#define NUMERIC_UNIT_SLOT_7 NUMERIC_UNIT_KEEP
#include "unit_pass.h"
#undef NUMERIC_UNIT_SLOT_7
#define NUMERIC_UNIT_SLOT_7 NUMERIC_UNIT_DROP

#undef NUMERIC_UNIT
#undef NUMERIC_UNIT_LANES
#undef NUMERIC_UNIT_TARGET
#undef NUMERIC_UNIT_OPERATIONS
#undef NUMERIC_TARGET
#undef NUMERIC_INLINE
#undef NUMERIC_UNIT_PRESENT_
#undef NUMERIC_UNIT_NAME_
#undef NUMERIC_UNIT_LANES_
#undef NUMERIC_UNIT_TARGET_
#undef NUMERIC_UNIT_OPERATIONS_
#undef NUMERIC_UNIT_SLOT_0
#undef NUMERIC_UNIT_SLOT_1
#undef NUMERIC_UNIT_SLOT_2
#undef NUMERIC_UNIT_SLOT_3
#undef NUMERIC_UNIT_SLOT_4
#undef NUMERIC_UNIT_SLOT_5
#undef NUMERIC_UNIT_SLOT_6
#undef NUMERIC_UNIT_SLOT_7
#undef NUMERIC_UNIT_KEEP
#undef NUMERIC_UNIT_ONE
#undef NUMERIC_UNIT_ONE_
#undef NUMERIC_UNIT_DROP
#undef NUMERIC_PER_UNIT
