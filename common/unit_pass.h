/* One slot of for_each_unit.h: the unit whose level is the open slot, if the
 * table has one.  No include guard: included once per slot. */
#if 0 NUMERIC_UNITS(NUMERIC_UNIT_PRESENT_)
#include NUMERIC_UNIT_OPERATIONS
#include NUMERIC_PER_UNIT
#endif
