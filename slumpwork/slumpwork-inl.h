// The erosion kernel, written once against a vector unit's operations and
// compiled once per unit (for_each_unit.h).  No include guard: slumpwork.cpp
// includes this once per unit.
//
// One pass works through the grid strip by strip (slumpwork_plan.h), and
// each strip row by row: a row's snapshot is copied into a working row, its
// decisions (code and amount of every cell) are made from the three snapshot
// rows around it, and a row is settled once the decisions of the rows above
// and below it are made.  Three working rows of each kind are kept, in turn.
//
// How the working rows are laid out and walked is a layout type:
// - `any_offset_rows`: vectors loaded at any offset; a row's last vector
//   overlaps cells already done, which get the same values.
// - `aligned_rows`, for a unit whose vector is a whole cache line, where a
//   load that is not aligned spans two lines and costs more than the
//   subtraction it feeds: every working row starts on a cache line;
//   settling, the decisions one column to either side are shifted into
//   place from aligned vectors that the loop keeps in registers as it moves
//   along the row (deciding, the subtractions already keep the pipe that
//   shifts busy, so there the side neighbours are loaded as they are); the
//   last vector of a row stores only the cells that are left.
namespace {
namespace NUMERIC_UNIT {

using namespace numeric::NUMERIC_UNIT;

// --- Deciding ---------------------------------------------------------------
//
// A layout hands the decision a view of the snapshot around a vector of
// cells: cell<dy, dx>() is the vector of the neighbours in that direction,
// read where the layout keeps them.

// One neighbour of the decision: a drop that beats the largest so far is
// taken, so ties keep the lower code.  The largest drop starts at 0: a drop
// that beats it is strictly positive, which is exactly what both strict
// comparisons of the cell-by-cell rule ask.
template <int d, typename Snapshot>
NUMERIC_INLINE void weigh(const Snapshot& at, real h, real& largest, codes& chosen) {
  constexpr offset o = neighbour_offsets[d];
  keep_steeper(h - at.template cell<o.dy, o.dx>(), largest, chosen, decision_code(d));
}

// Each decision is a chain of eight dependent steps; the vectors of a group
// take their steps side by side, so that those chains overlap.
template <int group, int d, typename Snapshot>
NUMERIC_INLINE void weigh_each(const Snapshot (&at)[group], const real (&h)[group],
                               real (&largest)[group], codes (&chosen)[group]) {
  for (int v = 0; v < group; ++v) weigh<d>(at[v], h[v], largest[v], chosen[v]);
}

template <int group, typename Snapshot, int... d>
NUMERIC_INLINE void weigh_group(const Snapshot (&at)[group], const real (&h)[group],
                                real (&largest)[group], codes (&chosen)[group],
                                std::integer_sequence<int, d...>) {
  (weigh_each<group, d>(at, h, largest, chosen), ...);
}

// --- Settling ---------------------------------------------------------------
//
// A layout hands the settling a view of the decisions around a vector of
// cells: code_of<dy, dx>() and amount_of<dy, dx>() are those of the neighbours in
// that direction (<0, 0>: the cells' own).

// The moves that touch a vector of cells, from the visit of its neighbour
// in direction d and, just before the first neighbour after the centre, its
// own.
template <int d, typename Decisions>
NUMERIC_INLINE void receive(const Decisions& at, real& value) {
  constexpr offset o = neighbour_offsets[d];
  const codes theirs = at.template code_of<o.dy, o.dx>();
  const real given = at.template amount_of<o.dy, o.dx>();
  if (d == codes_before_centre())
    value = subtract_where(value, gives(at.template code_of<0, 0>()), at.template amount_of<0, 0>());
  value = add_where(value, is_code(theirs, decision_code(code_back(d))), given);
}

// A cell's final value: its snapshot value, then each move that touches it
// in the order the visits make them; a NaN cell keeps its bits, and a NaN
// that the moves produce is the one every CPU gives (restore_nan).
template <typename Decisions, int... d>
NUMERIC_INLINE real settle(const Decisions& at, real start, real rates,
                           std::integer_sequence<int, d...>) {
  real value = start;
  (receive<d>(at, value), ...);
  return restore_nan(value, start, rates);
}

// --- Layouts ----------------------------------------------------------------

// Vectors at any offset.  Snapshot index k holds column first_column - 2 + k,
// decision index j column first_column - 1 + j.
template <int W>
struct any_offset_rows {
  static constexpr int64_t snapshot_margin = 2;
  // Room past the strip for a whole vector that starts at its last cell.
  static constexpr int64_t room = strip_columns + 16;
  struct rows {
    double snapshot[3][room];  // rows y, y+1, y+2 around the row settled
    code codes[3][room];       // decisions of rows y-1, y, y+1
    double amount[3][room];
  };

  // The snapshot around cells j.. of a decision row, read where needed.
  struct snapshot_at {
    const double* const* rows;
    int64_t j;
    template <int dy, int dx>
    NUMERIC_INLINE real cell() const {
      return load(rows[dy + 1] + j + 1 + dx);
    }
  };

  // Decisions of one row over the strip plus a column either side (and, for
  // a strip narrower than a vector, as far as its one vector reads).
  static NUMERIC_INLINE void decide_row(code* out_codes, double* out_amount,
                                        const double* const snapshot[3], int64_t columns,
                                        real rates) {
    const int64_t end = (columns > W ? columns : W) + 2;
    for (int64_t j = 0; j < end; j += W) {
      const snapshot_at at[1] = {{snapshot, j}};
      const real h[1] = {load(snapshot[1] + j + 1)};
      real largest[1] = {splat(0.0)};
      codes chosen[1] = {splat_code(no_neighbour)};
      weigh_group<1>(at, h, largest, chosen, every_code());
      store_codes(out_codes + j, chosen[0]);
      store(out_amount + j, encode_amount(rates * largest[0]));
    }
  }

  // The decisions around cells j.., read where needed.
  struct decisions_at {
    const code* const* code_rows;
    const double* const* amount_rows;
    int64_t j;
    template <int dy, int dx>
    NUMERIC_INLINE codes code_of() const {
      return load_codes(code_rows[dy + 1] + j + dx);
    }
    template <int dy, int dx>
    NUMERIC_INLINE real amount_of() const {
      return load(amount_rows[dy + 1] + j + dx);
    }
  };

  // Final values of cells [i, i + W) of the strip's row.
  static NUMERIC_INLINE real settle_at(const double* centre, const code* const row_codes[3],
                                       const double* const amount[3], real rates, int64_t i) {
    const int64_t j = i + 1;
    return settle(decisions_at{row_codes, amount, j}, load(centre + j + 1), rates, every_code());
  }

  static NUMERIC_INLINE void settle_row(double* out, const double* centre,
                                        const code* const row_codes[3],
                                        const double* const amount[3], real rates,
                                        int64_t columns) {
    if (columns < W) {
      store_first(out, settle_at(centre, row_codes, amount, rates, 0), columns);
      return;
    }
    int64_t i = 0;
    for (; i + W <= columns; i += W) store(out + i, settle_at(centre, row_codes, amount, rates, i));
    // The last vector overlaps cells already done; they get the same values.
    if (i < columns)
      store(out + columns - W, settle_at(centre, row_codes, amount, rates, columns - W));
  }
};

// Rows on cache lines.  Decision index t holds column first_column - W + t
// and snapshot index k column first_column - 2W + k, so the decisions at t..
// and their centre cells at k = t + W.. are aligned alike.
template <int W>
struct aligned_rows {
  static constexpr int64_t decision_margin = W;
  static constexpr int64_t snapshot_margin = 2 * W;
  static constexpr int64_t room = strip_columns + 6 * W;
  static_assert(room % W == 0, "working rows keep their alignment");
  struct alignas(W * sizeof(double)) rows {
    double snapshot[3][room];
    double amount[3][room];
    code codes[3][room];
  };
  static constexpr int decision_group = 6;

  // The snapshot around a vector of cells, loaded at once: the side
  // neighbours as they are, the cells themselves aligned.
  struct snapshot_block {
    real cells[3][3];
    template <int dy, int dx>
    NUMERIC_INLINE real cell() const {
      return cells[dy + 1][dx + 1];
    }
  };

  // Decisions at indices [t, t + W * group).
  template <int group>
  static NUMERIC_INLINE void decide_vectors(code* out_codes, double* out_amount,
                                            const double* const snapshot[3], int64_t t,
                                            real rates) {
    constexpr int64_t shift = snapshot_margin - decision_margin;
    snapshot_block at[group];
    real h[group];
    for (int v = 0; v < group; ++v) {
      for (int r = 0; r < 3; ++r) {
        const double* cells = snapshot[r] + t + W * v + shift;
        at[v].cells[r][0] = load(cells - 1);
        at[v].cells[r][1] = load_aligned(cells);
        at[v].cells[r][2] = load(cells + 1);
      }
      h[v] = at[v].cells[1][1];
    }
    real largest[group];
    codes chosen[group];
    for (int v = 0; v < group; ++v) {
      largest[v] = splat(0.0);
      chosen[v] = splat_code(no_neighbour);
    }
    weigh_group<group>(at, h, largest, chosen, every_code());
    for (int v = 0; v < group; ++v) {
      store_codes_aligned(out_codes + t + W * v, chosen[v]);
      store_aligned(out_amount + t + W * v, encode_amount(rates * largest[v]));
    }
  }

  // Settling the strip reads decisions up to index columns + W rounded up to
  // a whole vector, plus the vector after it.
  static NUMERIC_INLINE void decide_row(code* out_codes, double* out_amount,
                                        const double* const snapshot[3], int64_t columns,
                                        real rates) {
    const int64_t end = (columns + W - 1) / W * W + 2 * W;
    int64_t t = 0;
    for (; t + W * decision_group <= end; t += W * decision_group)
      decide_vectors<decision_group>(out_codes, out_amount, snapshot, t, rates);
    for (; t < end; t += W) decide_vectors<1>(out_codes, out_amount, snapshot, t, rates);
  }

  // Three consecutive aligned vectors of a row of decisions, moved along by
  // one vector at a time.
  struct code_window {
    codes before, centre, after;
  };
  struct amount_window {
    real before, centre, after;
  };

  static NUMERIC_INLINE void start(code_window& r, amount_window& a, const code* row_codes,
                                   const double* amount, int64_t t) {
    r.centre = load_codes_aligned(row_codes + t - W);
    r.after = load_codes_aligned(row_codes + t);
    a.centre = load_aligned(amount + t - W);
    a.after = load_aligned(amount + t);
  }
  static NUMERIC_INLINE void roll(code_window& r, amount_window& a, const code* row_codes,
                                  const double* amount, int64_t t) {
    r.before = r.centre;
    r.centre = r.after;
    r.after = load_codes_aligned(row_codes + t + W);
    a.before = a.centre;
    a.centre = a.after;
    a.after = load_aligned(amount + t + W);
  }

  // The decisions around a vector of cells, the side neighbours shifted
  // into place from the windows where needed.
  struct decisions_at {
    const code_window* c;
    const amount_window* a;
    template <int dy, int dx>
    NUMERIC_INLINE codes code_of() const {
      const code_window& w = c[dy + 1];
      if constexpr (dx < 0) return shift_in_left(w.before, w.centre);
      if constexpr (dx > 0) return shift_in_right(w.centre, w.after);
      return w.centre;
    }
    template <int dy, int dx>
    NUMERIC_INLINE real amount_of() const {
      const amount_window& w = a[dy + 1];
      if constexpr (dx < 0) return shift_in_left(w.before, w.centre);
      if constexpr (dx > 0) return shift_in_right(w.centre, w.after);
      return w.centre;
    }
  };

  // Final values of the strip's cells in row `centre`, W at a time; the
  // last vector writes only the cells that are left.
  static NUMERIC_INLINE void settle_row(double* out, const double* centre,
                                        const code* const row_codes[3],
                                        const double* const amount[3], real rates,
                                        int64_t columns) {
    code_window c[3];
    amount_window a[3];
    for (int r = 0; r < 3; ++r) start(c[r], a[r], row_codes[r], amount[r], decision_margin);
    for (int64_t i = 0; i < columns; i += W) {
      for (int r = 0; r < 3; ++r) roll(c[r], a[r], row_codes[r], amount[r], i + decision_margin);
      const real value = settle(decisions_at{c, a}, load_aligned(centre + i + snapshot_margin),
                                rates, every_code());
      if (i + W <= columns)
        store(out + i, value);
      else
        store_first(out + i, value, columns - i);
    }
  }
};

// The layout for this unit.
using layout =
    std::conditional_t<lanes * sizeof(double) == 64, aligned_rows<lanes>, any_offset_rows<lanes>>;

// --- The strip driver -------------------------------------------------------

// Decisions of row `row` into its slot; a row outside the grid gives nothing.
NUMERIC_INLINE void decide(layout::rows& rows, int64_t row, strip s, real rates, int32_t height) {
  code* row_codes = rows.codes[slot(row)];
  double* amount = rows.amount[slot(row)];
  if (row < 0 || row >= height) {
    for (int64_t j = 0; j < layout::room; ++j) {
      row_codes[j] = no_neighbour;
      amount[j] = 0.0;
    }
    return;
  }
  const double* const snapshot[3] = {rows.snapshot[slot(row - 1)], rows.snapshot[slot(row)],
                                     rows.snapshot[slot(row + 1)]};
  layout::decide_row(row_codes, amount, snapshot, s.columns, rates);
}

NUMERIC_INLINE void erode_strip(double* heights, const double* snapshot, real rates, int32_t width,
                                int32_t height, strip s, layout::rows& rows) {
  for (int64_t row = -1; row <= 1; ++row)
    load_snapshot_row(rows.snapshot[slot(row)], snapshot, row, s, width, height,
                      layout::snapshot_margin, layout::room);
  decide(rows, -1, s, rates, height);
  decide(rows, 0, s, rates, height);
  for (int64_t y = 0; y < height; ++y) {
    load_snapshot_row(rows.snapshot[slot(y + 2)], snapshot, y + 2, s, width, height,
                      layout::snapshot_margin, layout::room);
    decide(rows, y + 1, s, rates, height);
    const code* row_codes[3] = {rows.codes[slot(y - 1)], rows.codes[slot(y)],
                                rows.codes[slot(y + 1)]};
    const double* amount[3] = {rows.amount[slot(y - 1)], rows.amount[slot(y)],
                               rows.amount[slot(y + 1)]};
    layout::settle_row(heights + y * width + s.first_column, rows.snapshot[slot(y)], row_codes,
                       amount, rates, s.columns);
  }
}

// One pass over a grid of positive width and height that fits the snapshot.
NUMERIC_TARGET void erode_pass(double* heights, const double* snapshot, double rate, int32_t width,
                               int32_t height) {
  layout::rows rows;
  const real rates = splat(rate);
  const int64_t columns = columns_per_strip(width);
  for (int64_t first = 0; first < width; first += columns)
    erode_strip(heights, snapshot, rates, width, height, strip_from(first, columns, width), rows);
}

}  // namespace NUMERIC_UNIT
}  // namespace
