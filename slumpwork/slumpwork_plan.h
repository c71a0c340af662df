// How an erosion pass is laid out: the neighbours in direction-code order,
// the order in which a cell's moves land, the codes that record a decision,
// and the strips of columns that a pass works through.
//
// The pass runs in gather form.  Every decision of a pass (the neighbour a
// cell gives to and how much) depends on the snapshot alone, and the only
// visits that touch a cell are those of the nine cells of the 3x3 block
// around it, which row-major order makes in reading order of that block.  So
// a cell's final value is its snapshot value with, in that order, the
// additions of the neighbours that chose it and its own subtraction applied:
// the very operations, operands and order of the cell-by-cell loop, hence the
// same bits.  Each cell is then independent work, done a vector of cells at a
// time, reading the snapshot and writing each live cell once.
#ifndef SLUMPWORK_PLAN_H
#define SLUMPWORK_PLAN_H

#include <stdint.h>
#include <string.h>

#include <utility>

namespace {

struct offset {
  int32_t dx, dy;
};

// The eight neighbours in direction-code order: the 3x3 block around the
// cell in reading order, centre left out.  get_surrounding_ind and the pass
// both address neighbours through this one table.
constexpr offset neighbour_offsets[8] = {
    {-1, -1}, {0, -1}, {+1, -1},  //
    {-1, 0},  {+1, 0},            //
    {-1, +1}, {0, +1}, {+1, +1},
};

// --- The order of the moves -------------------------------------------------

constexpr bool before_centre(offset o) { return o.dy < 0 || (o.dy == 0 && o.dx < 0); }

// The gather walks the table as the reading order of the 3x3 block, with the
// cell's own visit between the codes before the centre and those after it.
constexpr bool table_in_reading_order() {
  for (int d = 1; d < 8; ++d) {
    const offset a = neighbour_offsets[d - 1], b = neighbour_offsets[d];
    if (a.dy > b.dy || (a.dy == b.dy && a.dx >= b.dx)) return false;
  }
  return true;
}
static_assert(table_in_reading_order(), "the gather visits neighbours in table order");

constexpr int codes_before_centre() {
  int count = 0;
  for (const offset o : neighbour_offsets) count += before_centre(o) ? 1 : 0;
  return count;
}

// The code with which the neighbour in direction d addresses this cell: the
// one pointing back.
constexpr int code_back(int d) {
  for (int back = 0; back < 8; ++back) {
    if (neighbour_offsets[back].dx == -neighbour_offsets[d].dx &&
        neighbour_offsets[back].dy == -neighbour_offsets[d].dy)
      return back;
  }
  return -1;
}
static_assert(code_back(0) >= 0 && code_back(1) >= 0 && code_back(2) >= 0 && code_back(3) >= 0 &&
                  code_back(4) >= 0 && code_back(5) >= 0 && code_back(6) >= 0 && code_back(7) >= 0,
              "every neighbour can address the cell back");

// The eight codes as compile-time constants, so that every offset, constant
// and the place of the cell's own move are fixed in the code at any
// optimisation level.
using every_code = std::make_integer_sequence<int, 8>;

// A decision is stored as a code: 0 when the cell gives nothing, or one more
// than the direction code of the neighbour that it gives to.  Later
// directions have larger codes, so the last steeper drop is also the
// largest code that was steeper.
constexpr int no_neighbour = 0;
constexpr int decision_code(int direction) { return direction + 1; }

// --- Strips -----------------------------------------------------------------

// Columns handled per strip of the grid: the working rows live on the stack,
// so a pass needs no memory besides its snapshot.
constexpr int64_t strip_columns = 256;

// The strip [first_column, first_column + columns) needs the decisions of one
// column more on either side, and those need one more again.  Snapshot rows
// are copied with two columns on each side; a column or row outside the grid
// reads as NaN, which fails every comparison exactly as a neighbour that is
// not considered at all: it is never chosen and never gives.
struct strip {
  int64_t first_column, columns;
};

// The strips split the width evenly, none wider than strip_columns: each
// holds this many columns, the last one possibly fewer.
inline int64_t columns_per_strip(int32_t width) {
  const int64_t strips = (width + strip_columns - 1) / strip_columns;
  return (width + strips - 1) / strips;
}

inline strip strip_from(int64_t first_column, int64_t columns, int32_t width) {
  return strip{first_column, first_column + columns <= width ? columns : width - first_column};
}

// Working rows are kept for three grid rows at a time, in turn.
inline int64_t slot(int64_t row) { return (row + 3) % 3; }

// Copies snapshot row `row` of the strip into `to`, a working row of `room`
// doubles where index k holds column first_column - margin + k: the strip's
// columns and two more on either side, NaN everywhere else.
inline __attribute__((always_inline)) void load_snapshot_row(double* to, const double* snapshot,
                                                             int64_t row, strip s, int32_t width,
                                                             int32_t height, int64_t margin,
                                                             int64_t room) {
  const double outside = __builtin_nan("");
  int64_t k = 0;
  if (row >= 0 && row < height) {
    const int64_t first = s.first_column - margin;
    const int64_t begin = first < 0 ? 0 : first;
    const int64_t end =
        s.first_column + s.columns + 2 > width ? width : s.first_column + s.columns + 2;
    for (; k < begin - first; ++k) to[k] = outside;
    memcpy(to + k, snapshot + row * width + begin,
           static_cast<size_t>(end - begin) * sizeof(double));
    k += end - begin;
  }
  for (; k < room; ++k) to[k] = outside;
}

}  // namespace

#endif
