// Heightmap erosion.
//
// A pass judges every cell on a snapshot of the grid taken when the pass
// begins and applies the moves to the live grid in row-major order.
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
#include "slumpwork.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <utility>

#include "fp_environment.h"
#include "simd_level.h"

// The lane types below are as wide as the vector unit of the function they
// are inlined into; their ABI is never seen outside this module.
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic ignored "-Wpsabi"
#elif defined(__clang__)
#  pragma clang diagnostic ignored "-Wpsabi"
#endif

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

// Two's-complement wrapping addition without signed overflow.
inline int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline grid_point neighbour(int32_t y, int32_t x, int32_t direction) {
  const offset o = neighbour_offsets[direction];
  return grid_point{wrapping_add(x, o.dx), wrapping_add(y, o.dy)};
}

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

// --- Lanes ------------------------------------------------------------------
//
// A pack of `lanes` doubles; every lane of an operation rounds exactly as the
// scalar operation does, and a select moves bits without arithmetic, so NaN
// payloads and signed zeros pass through untouched.

#define SLUMPWORK_INLINE inline __attribute__((always_inline))

//
// Two ways to select and to recognise a code.  Wide units (AVX2, AVX-512)
// blend or mask in one instruction, and compare codes and running maxima as
// integer bit patterns, which keeps those tests off the floating-point adders
// that every drop and every move already keeps busy.  SSE2 has neither a
// variable blend nor a 64-bit integer compare, so there a select is written
// with bit logic: a neighbour's gift is masked to -0.0 when it is not meant
// for the cell (x + -0.0 is x for every x but a signalling NaN, and a NaN
// cell is restored at the end), which asks for the gifts to be stored with
// their sign bit flipped.
template <int lanes, bool logic_selects>
struct pack {
  typedef double vec __attribute__((vector_size(lanes * sizeof(double))));
  typedef int64_t bits __attribute__((vector_size(lanes * sizeof(double))));
  static constexpr int width = lanes;
  static constexpr bool selects_by_logic = logic_selects;
};

template <class P>
SLUMPWORK_INLINE typename P::bits bits_of(const typename P::vec& v) {
  return reinterpret_cast<const typename P::bits&>(v);
}

template <class P>
SLUMPWORK_INLINE typename P::vec from_bits(const typename P::bits& b) {
  return reinterpret_cast<const typename P::vec&>(b);
}

template <class P>
SLUMPWORK_INLINE typename P::vec load(const double* from) {
  typename P::vec v;
  memcpy(&v, from, sizeof v);
  return v;
}

template <class P>
SLUMPWORK_INLINE void store(double* to, const typename P::vec& v) {
  memcpy(to, &v, sizeof v);
}

// Each lane holds value's very bits (writing 0 + value would turn -0 to +0).
template <class P, size_t... lane>
SLUMPWORK_INLINE typename P::vec broadcast_lanes(double value, std::index_sequence<lane...>) {
  return typename P::vec{(static_cast<void>(lane), value)...};
}

template <class P>
SLUMPWORK_INLINE typename P::vec broadcast(double value) {
  return broadcast_lanes<P>(value, std::make_index_sequence<P::width>());
}

// --- One pass ---------------------------------------------------------------

// Columns handled per strip of the grid: the working rows below live on the
// stack, so a pass needs no memory besides its snapshot.
constexpr int64_t strip_columns = 256;
// Room past the strip for a whole vector that starts at its last cell.
constexpr int64_t row_room = strip_columns + 16;

// A decision is stored as a code: 0 when the cell gives nothing, or one more
// than the direction code of the neighbour that it gives to.  Later
// directions have larger codes, which the SSE2 path uses to take the last
// steeper drop with a maximum.
constexpr double no_neighbour = 0.0;
constexpr double decision_code(int direction) { return direction + 1.0; }

// The sign bit: flipping it is exact and undone by flipping it again.
constexpr int64_t sign_bit = INT64_MIN;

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

struct pass_rows {
  double snapshot[3][row_room];  // rows y, y+1, y+2 around the row settled
  double code[3][row_room];      // decisions of rows y-1, y, y+1
  double amount[3][row_room];
};

inline int64_t slot(int64_t row) { return (row + 3) % 3; }

// Copies snapshot row `row` of the strip into `to`, a working row of `room`
// doubles where index k holds column first_column - margin + k: the strip's
// columns and two more on either side, NaN everywhere else.
SLUMPWORK_INLINE void load_snapshot_row(double* to, const double* snapshot, int64_t row,
                                        strip s, int32_t width, int32_t height,
                                        int64_t margin = 2, int64_t room = row_room) {
  const double outside = __builtin_nan("");
  int64_t k = 0;
  if (row >= 0 && row < height) {
    const int64_t first = s.first_column - margin;
    const int64_t begin = first < 0 ? 0 : first;
    const int64_t end = s.first_column + s.columns + 2 > width ? width : s.first_column + s.columns + 2;
    for (; k < begin - first; ++k) to[k] = outside;
    memcpy(to + k, snapshot + row * width + begin, static_cast<size_t>(end - begin) * sizeof(double));
    k += end - begin;
  }
  for (; k < room; ++k) to[k] = outside;
}

// The eight codes as compile-time constants, so that every offset, constant
// and the place of the cell's own move are fixed in the code at any
// optimisation level.
using every_code = std::make_integer_sequence<int, 8>;

// One neighbour of the decision: a drop that beats the largest so far is
// taken, so ties keep the lower code.
template <class P, int d>
SLUMPWORK_INLINE void weigh(const double* const rows[3], int64_t j, const typename P::vec& h,
                            typename P::vec& largest, typename P::vec& chosen) {
  using vec = typename P::vec;
  constexpr offset o = neighbour_offsets[d];
  const vec drop = h - load<P>(rows[o.dy + 1] + j + 1 + o.dx);
  if constexpr (P::selects_by_logic) {
    // maxpd is exactly "drop > largest ? drop : largest"; the candidate code
    // is 0 unless the drop is steeper, and later codes are larger.
    const vec steeper = from_bits<P>(drop > largest);
    largest = vec(_mm_max_pd(__m128d(drop), __m128d(largest)));
    const vec candidate = from_bits<P>(bits_of<P>(steeper) & bits_of<P>(broadcast<P>(decision_code(d))));
    chosen = vec(_mm_max_pd(__m128d(candidate), __m128d(chosen)));
  } else {
    // A steeper drop changes the largest drop's bits, and only a steeper
    // one does: an equal drop keeps the earlier value.
    const vec raised = drop > largest ? drop : largest;
    const auto steeper = bits_of<P>(raised) != bits_of<P>(largest);
    largest = raised;
    chosen = steeper ? broadcast<P>(decision_code(d)) : chosen;
  }
}

template <class P, int... d>
SLUMPWORK_INLINE void weigh_all(const double* const rows[3], int64_t j, const typename P::vec& h,
                                typename P::vec& largest, typename P::vec& chosen,
                                std::integer_sequence<int, d...>) {
  (weigh<P, d>(rows, j, h, largest, chosen), ...);
}

// Decisions of one row over the strip plus a column either side: index j
// holds the decision of column first_column - 1 + j.  The largest drop starts
// at 0 here: a drop that beats it is strictly positive, which is exactly what
// both strict comparisons of the cell-by-cell rule ask.
template <class P>
SLUMPWORK_INLINE void decide_row(double* code, double* amount, const double* above,
                                 const double* middle, const double* below, strip s,
                                 double rate) {
  using vec = typename P::vec;
  const double* const rows[3] = {above, middle, below};
  const vec rates = broadcast<P>(rate);
  for (int64_t j = 0; j < s.columns + 2; j += P::width) {
    const vec h = load<P>(middle + j + 1);
    vec largest = broadcast<P>(0.0);
    vec chosen = broadcast<P>(no_neighbour);
    weigh_all<P>(rows, j, h, largest, chosen, every_code());
    store<P>(code + j, chosen);
    const vec given = rates * largest;
    if constexpr (P::selects_by_logic)
      store<P>(amount + j, from_bits<P>(bits_of<P>(given) ^ sign_bit));
    else
      store<P>(amount + j, given);
  }
}

// The moves that touch cell j, from the visit of its neighbour in direction d
// and, just before the first neighbour after the centre, its own.
template <class P, int d>
SLUMPWORK_INLINE void receive(const double* const code[3], const double* const amount[3],
                              int64_t j, typename P::vec& value) {
  using vec = typename P::vec;
  constexpr offset o = neighbour_offsets[d];
  const vec theirs = load<P>(code[o.dy + 1] + j + o.dx);
  const vec given = load<P>(amount[o.dy + 1] + j + o.dx);
  if constexpr (P::selects_by_logic) {
    if (d == codes_before_centre()) {
      // value - (+0.0) is value for every value but a signalling NaN.
      const auto gives = load<P>(code[1] + j) > broadcast<P>(no_neighbour);
      const auto own = (bits_of<P>(load<P>(amount[1] + j)) ^ sign_bit) & gives;
      value = value - from_bits<P>(own);
    }
    const auto to_me = theirs == broadcast<P>(decision_code(code_back(d)));
    value = from_bits<P>((bits_of<P>(given) & to_me) ^ sign_bit) + value;
  } else {
    if (d == codes_before_centre()) {
      const auto gives = bits_of<P>(load<P>(code[1] + j)) > 0;
      value = gives ? value - load<P>(amount[1] + j) : value;
    }
    const auto to_me = bits_of<P>(theirs) == bits_of<P>(broadcast<P>(decision_code(code_back(d))));
    value = to_me ? given + value : value;
  }
}

template <class P, int... d>
SLUMPWORK_INLINE void receive_all(const double* const code[3], const double* const amount[3],
                                  int64_t j, typename P::vec& value,
                                  std::integer_sequence<int, d...>) {
  (receive<P, d>(code, amount, j, value), ...);
}

// Final values of cells [i, i + width) of the strip's row: the snapshot value,
// then each move that touches the cell in the order the visits make them.
template <class P>
SLUMPWORK_INLINE void settle_cells(double* out, const double* centre, const double* const code[3],
                                   const double* const amount[3], int64_t i) {
  using vec = typename P::vec;
  const int64_t j = i + 1;
  const vec start = load<P>(centre + j + 1);
  vec value = start;
  receive_all<P>(code, amount, j, value, every_code());
  // A NaN cell never gives and is never chosen, so it keeps its very bits.
  // Said outright because an optimiser may turn a select between `x + y` and
  // `x` into `x + (c ? y : -0.0)`, the same for every x except a signalling
  // NaN, which it quiets.
  value = start == start ? value : start;
  store<P>(out + i, value);
}

template <class P>
SLUMPWORK_INLINE void settle_row(double* out, const double* centre, const double* const code[3],
                                 const double* const amount[3], strip s) {
  if (s.columns < P::width) {
    for (int64_t i = 0; i < s.columns; ++i)
      settle_cells<pack<1, P::selects_by_logic>>(out, centre, code, amount, i);
    return;
  }
  int64_t i = 0;
  for (; i + P::width <= s.columns; i += P::width) settle_cells<P>(out, centre, code, amount, i);
  // The last vector overlaps cells already done; they get the same values.
  if (i < s.columns) settle_cells<P>(out, centre, code, amount, s.columns - P::width);
}

// Decisions of row `row` into its slot; a row outside the grid gives nothing.
template <class P>
SLUMPWORK_INLINE void decide(pass_rows& rows, int64_t row, strip s, double rate, int32_t height) {
  double* code = rows.code[slot(row)];
  double* amount = rows.amount[slot(row)];
  if (row < 0 || row >= height) {
    for (int64_t j = 0; j < row_room; ++j) {
      code[j] = no_neighbour;
      amount[j] = 0.0;
    }
    return;
  }
  decide_row<P>(code, amount, rows.snapshot[slot(row - 1)], rows.snapshot[slot(row)],
                rows.snapshot[slot(row + 1)], s, rate);
}

template <class P>
SLUMPWORK_INLINE void erode_strip(double* heights, const double* snapshot, double rate,
                                  int32_t width, int32_t height, strip s, pass_rows& rows) {
  for (int64_t row = -1; row <= 1; ++row)
    load_snapshot_row(rows.snapshot[slot(row)], snapshot, row, s, width, height);
  decide<P>(rows, -1, s, rate, height);
  decide<P>(rows, 0, s, rate, height);
  for (int64_t y = 0; y < height; ++y) {
    load_snapshot_row(rows.snapshot[slot(y + 2)], snapshot, y + 2, s, width, height);
    decide<P>(rows, y + 1, s, rate, height);
    const double* code[3] = {rows.code[slot(y - 1)], rows.code[slot(y)], rows.code[slot(y + 1)]};
    const double* amount[3] = {rows.amount[slot(y - 1)], rows.amount[slot(y)],
                               rows.amount[slot(y + 1)]};
    settle_row<P>(heights + y * width + s.first_column, rows.snapshot[slot(y)], code, amount, s);
  }
}

// One pass over a grid of positive width and height that fits the snapshot.
template <class P>
SLUMPWORK_INLINE void erode_pass(double* heights, const double* snapshot, double rate,
                                 int32_t width, int32_t height) {
  pass_rows rows;
  const int64_t columns = columns_per_strip(width);
  for (int64_t first = 0; first < width; first += columns)
    erode_strip<P>(heights, snapshot, rate, width, height, strip_from(first, columns, width), rows);
}

// --- AVX-512 ----------------------------------------------------------------
//
// The same decisions and moves, laid out for this unit, whose 512-bit
// operations take two turns of 256-bit pipes:
// - Every working row starts on a cache line.  A load of eight doubles that
//   is not aligned to them spans two lines and costs more than the
//   subtraction it feeds, and the generic layout made eighteen of those for
//   every eight cells.
// - Settling, the decisions one column to either side are shifted into place
//   (valignq) from aligned vectors that the loop keeps in registers as it
//   moves along the row.  Deciding, the subtractions already keep the pipe
//   that shifts busy, so there the side neighbours are loaded as they are.
// - Codes are 32-bit integers: reading and comparing eight of them takes
//   half a vector.
// - The moves are masked additions and subtractions, which leave a lane that
//   takes no move untouched, bits and all.
#define SLUMPWORK_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl")))

// Decision index t holds column first_column - 8 + t and snapshot index k
// column first_column - 16 + k, so the decisions at t.. and their centre
// cells at k = t + 8.. are aligned alike.
constexpr int64_t wide_decision_margin = 8;
constexpr int64_t wide_snapshot_margin = 16;
constexpr int64_t wide_room = strip_columns + 48;
static_assert(wide_room % 8 == 0, "working rows keep their cache-line alignment");

struct alignas(64) wide_rows {
  double snapshot[3][wide_room];
  double amount[3][wide_room];
  int32_t code[3][wide_room];
};

// The neighbours one column to the left and to the right of `centre`.  (The
// zero-masking forms with every lane kept are the plain shifts; GCC's
// unmasked ones pass an undefined vector through and warn about it.)
constexpr __mmask8 every_lane = 0xff;

SLUMPWORK_AVX512 SLUMPWORK_INLINE __m512d left_of(__m512d before, __m512d centre) {
  return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(every_lane, _mm512_castpd_si512(centre),
                                                       _mm512_castpd_si512(before), 7));
}
SLUMPWORK_AVX512 SLUMPWORK_INLINE __m512d right_of(__m512d centre, __m512d after) {
  return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(every_lane, _mm512_castpd_si512(after),
                                                       _mm512_castpd_si512(centre), 1));
}
SLUMPWORK_AVX512 SLUMPWORK_INLINE __m256i left_of(__m256i before, __m256i centre) {
  return _mm256_maskz_alignr_epi32(every_lane, centre, before, 7);
}
SLUMPWORK_AVX512 SLUMPWORK_INLINE __m256i right_of(__m256i centre, __m256i after) {
  return _mm256_maskz_alignr_epi32(every_lane, after, centre, 1);
}

// Three consecutive aligned vectors of a row of decisions, moved along by one.
struct amount_row {
  __m512d before, centre, after;
};
struct code_row {
  __m256i before, centre, after;
};

SLUMPWORK_AVX512 SLUMPWORK_INLINE void roll(amount_row& r, const double* row, int64_t t) {
  r.before = r.centre;
  r.centre = r.after;
  r.after = _mm512_load_pd(row + t + 8);
}
SLUMPWORK_AVX512 SLUMPWORK_INLINE void roll(code_row& r, const int32_t* row, int64_t t) {
  r.before = r.centre;
  r.centre = r.after;
  r.after = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + t + 8));
}
SLUMPWORK_AVX512 SLUMPWORK_INLINE void start(amount_row& r, const double* row, int64_t t) {
  r.centre = _mm512_load_pd(row + t - 8);
  r.after = _mm512_load_pd(row + t);
}
SLUMPWORK_AVX512 SLUMPWORK_INLINE void start(code_row& r, const int32_t* row, int64_t t) {
  r.centre = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + t - 8));
  r.after = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + t));
}

// The vector of a row of decisions that a neighbour offset dx reads.
template <int dx, class row>
SLUMPWORK_AVX512 SLUMPWORK_INLINE auto at_column(const row& r) {
  if constexpr (dx < 0) return left_of(r.before, r.centre);
  else if constexpr (dx > 0) return right_of(r.centre, r.after);
  else return r.centre;
}

// Eight cells of a snapshot row and the eight one column to either side.
struct neighbourhood {
  __m512d left, centre, right;
};

template <int d>
SLUMPWORK_AVX512 SLUMPWORK_INLINE void weigh_wide(const neighbourhood (&rows)[3], __m512d h,
                                                  __m512d& largest, __m256i& chosen) {
  constexpr offset o = neighbour_offsets[d];
  const neighbourhood& row = rows[o.dy + 1];
  const __m512d drop = _mm512_sub_pd(h, o.dx < 0 ? row.left : o.dx > 0 ? row.right : row.centre);
  const __mmask8 steeper = _mm512_cmp_pd_mask(drop, largest, _CMP_GT_OQ);
  largest = _mm512_mask_mov_pd(largest, steeper, drop);
  chosen = _mm256_mask_mov_epi32(chosen, steeper,
                                 _mm256_set1_epi32(static_cast<int32_t>(decision_code(d))));
}

// Each decision is a chain of eight dependent compares; the vectors of a
// group take their steps side by side so that those chains overlap instead
// of waiting on one another.
constexpr int decision_group = 6;

template <int group, int d>
SLUMPWORK_AVX512 SLUMPWORK_INLINE void weigh_each(const neighbourhood (&rows)[group][3],
                                                  __m512d (&largest)[group],
                                                  __m256i (&chosen)[group]) {
  for (int v = 0; v < group; ++v) weigh_wide<d>(rows[v], rows[v][1].centre, largest[v], chosen[v]);
}

template <int group, int... d>
SLUMPWORK_AVX512 SLUMPWORK_INLINE void weigh_group(const neighbourhood (&rows)[group][3],
                                                   __m512d (&largest)[group],
                                                   __m256i (&chosen)[group],
                                                   std::integer_sequence<int, d...>) {
  (weigh_each<group, d>(rows, largest, chosen), ...);
}

// Decisions at indices [t, t + 8 * group).
template <int group>
SLUMPWORK_AVX512 SLUMPWORK_INLINE void decide_vectors(int32_t* code, double* amount,
                                                      const double* const snapshot[3], int64_t t,
                                                      __m512d rates) {
  constexpr int64_t shift = wide_snapshot_margin - wide_decision_margin;
  neighbourhood rows[group][3];
  for (int v = 0; v < group; ++v) {
    for (int r = 0; r < 3; ++r) {
      const double* at = snapshot[r] + t + 8 * v + shift;
      rows[v][r] = {_mm512_loadu_pd(at - 1), _mm512_load_pd(at), _mm512_loadu_pd(at + 1)};
    }
  }
  __m512d largest[group];
  __m256i chosen[group];
  for (int v = 0; v < group; ++v) {
    largest[v] = _mm512_setzero_pd();
    chosen[v] = _mm256_setzero_si256();
  }
  weigh_group<group>(rows, largest, chosen, every_code());
  for (int v = 0; v < group; ++v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(code + t + 8 * v), chosen[v]);
    _mm512_store_pd(amount + t + 8 * v, _mm512_mul_pd(rates, largest[v]));
  }
}

// Decisions of a row for indices [0, end), end a whole number of vectors.
SLUMPWORK_AVX512 SLUMPWORK_INLINE void decide_row_wide(int32_t* code, double* amount,
                                                       const double* const snapshot[3],
                                                       int64_t end, double rate) {
  const __m512d rates = _mm512_set1_pd(rate);
  int64_t t = 0;
  for (; t + 8 * decision_group <= end; t += 8 * decision_group)
    decide_vectors<decision_group>(code, amount, snapshot, t, rates);
  for (; t < end; t += 8) decide_vectors<1>(code, amount, snapshot, t, rates);
}

template <int d>
SLUMPWORK_AVX512 SLUMPWORK_INLINE void receive_wide(const code_row (&codes)[3],
                                                    const amount_row (&amounts)[3],
                                                    __m512d& value) {
  if (d == codes_before_centre()) {
    const __mmask8 gives = _mm256_cmpneq_epi32_mask(codes[1].centre, _mm256_setzero_si256());
    value = _mm512_mask_sub_pd(value, gives, value, amounts[1].centre);
  }
  constexpr offset o = neighbour_offsets[d];
  const __mmask8 to_me = _mm256_cmpeq_epi32_mask(
      at_column<o.dx>(codes[o.dy + 1]),
      _mm256_set1_epi32(static_cast<int32_t>(decision_code(code_back(d)))));
  value = _mm512_mask_add_pd(value, to_me, at_column<o.dx>(amounts[o.dy + 1]), value);
}

template <int... d>
SLUMPWORK_AVX512 SLUMPWORK_INLINE void receive_all_wide(const code_row (&codes)[3],
                                                        const amount_row (&amounts)[3],
                                                        __m512d& value,
                                                        std::integer_sequence<int, d...>) {
  (receive_wide<d>(codes, amounts, value), ...);
}

// Final values of the strip's cells in row `centre`, eight at a time; the
// last vector writes only the cells that are left.
SLUMPWORK_AVX512 SLUMPWORK_INLINE void settle_row_wide(double* out, const double* centre,
                                                       const int32_t* const code[3],
                                                       const double* const amount[3],
                                                       int64_t columns) {
  code_row codes[3];
  amount_row amounts[3];
  for (int r = 0; r < 3; ++r) {
    start(codes[r], code[r], wide_decision_margin);
    start(amounts[r], amount[r], wide_decision_margin);
  }
  for (int64_t i = 0; i < columns; i += 8) {
    for (int r = 0; r < 3; ++r) {
      roll(codes[r], code[r], i + wide_decision_margin);
      roll(amounts[r], amount[r], i + wide_decision_margin);
    }
    __m512d value = _mm512_load_pd(centre + i + wide_snapshot_margin);
    receive_all_wide(codes, amounts, value, every_code());
    if (i + 8 <= columns)
      _mm512_storeu_pd(out + i, value);
    else
      _mm512_mask_storeu_pd(out + i, static_cast<__mmask8>((1u << (columns - i)) - 1u), value);
  }
}

SLUMPWORK_AVX512 SLUMPWORK_INLINE void decide_wide(wide_rows& rows, int64_t row, strip s,
                                                   double rate, int32_t height) {
  int32_t* code = rows.code[slot(row)];
  double* amount = rows.amount[slot(row)];
  if (row < 0 || row >= height) {
    for (int64_t t = 0; t < wide_room; ++t) {
      code[t] = 0;
      amount[t] = 0.0;
    }
    return;
  }
  // Settling the strip reads decisions up to index columns + 8 rounded up to
  // a whole vector, plus the vector after it.
  const int64_t end = (s.columns + 7) / 8 * 8 + 16;
  const double* const snapshot[3] = {rows.snapshot[slot(row - 1)], rows.snapshot[slot(row)],
                                     rows.snapshot[slot(row + 1)]};
  decide_row_wide(code, amount, snapshot, end, rate);
}

SLUMPWORK_AVX512 void erode_strip_wide(double* heights, const double* snapshot, double rate,
                                       int32_t width, int32_t height, strip s, wide_rows& rows) {
  for (int64_t row = -1; row <= 1; ++row)
    load_snapshot_row(rows.snapshot[slot(row)], snapshot, row, s, width, height,
                      wide_snapshot_margin, wide_room);
  decide_wide(rows, -1, s, rate, height);
  decide_wide(rows, 0, s, rate, height);
  for (int64_t y = 0; y < height; ++y) {
    load_snapshot_row(rows.snapshot[slot(y + 2)], snapshot, y + 2, s, width, height,
                      wide_snapshot_margin, wide_room);
    decide_wide(rows, y + 1, s, rate, height);
    const int32_t* code[3] = {rows.code[slot(y - 1)], rows.code[slot(y)], rows.code[slot(y + 1)]};
    const double* amount[3] = {rows.amount[slot(y - 1)], rows.amount[slot(y)],
                               rows.amount[slot(y + 1)]};
    settle_row_wide(heights + y * width + s.first_column, rows.snapshot[slot(y)], code, amount,
                    s.columns);
  }
}

SLUMPWORK_AVX512 void erode_pass_avx512(double* heights, const double* snapshot, double rate,
                                        int32_t width, int32_t height) {
  wide_rows rows;
  const int64_t columns = columns_per_strip(width);
  for (int64_t first = 0; first < width; first += columns)
    erode_strip_wide(heights, snapshot, rate, width, height, strip_from(first, columns, width),
                     rows);
}

__attribute__((target("avx2"))) void erode_pass_avx2(double* heights, const double* snapshot,
                                                     double rate, int32_t width, int32_t height) {
  erode_pass<pack<4, false>>(heights, snapshot, rate, width, height);
}

void erode_pass_sse2(double* heights, const double* snapshot, double rate, int32_t width,
                     int32_t height) {
  erode_pass<pack<2, true>>(heights, snapshot, rate, width, height);
}

using erode_pass_fn = void (*)(double*, const double*, double, int32_t, int32_t);

// Indexed by numeric::simd_level.
constexpr erode_pass_fn erode_pass_for_level[] = {erode_pass_sse2, erode_pass_avx2,
                                                  erode_pass_avx512};

// --- The snapshot's memory ---------------------------------------------------
//
// A snapshot of a large grid gets a fresh mapping from the allocator on every
// pass, and faulting that in 4 KiB pages costs several times the copy itself
// (about 17 ms against 4 ms for 32 MiB).  Asking for huge pages on the 2 MiB
// aligned interior of the block, before the copy first touches it, removes
// most of those faults.  It is only a hint: the contents are the same either
// way, a kernel without huge pages refuses it and nothing changes, and the
// caller's errno is left as it was.
constexpr uint64_t huge_page_bytes = uint64_t{2} << 20;
constexpr uint64_t huge_page_hint_from_bytes = uint64_t{4} << 20;

void hint_huge_pages(void* block, uint64_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < huge_page_hint_from_bytes) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t begin = (start + (huge_page_bytes - 1)) & ~(huge_page_bytes - 1);
  const uintptr_t end = (start + bytes) & ~(huge_page_bytes - 1);
  if (end <= begin) return;
  const int saved_errno = errno;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  errno = saved_errno;
#else
  (void)block;
  (void)bytes;
#endif
}

// The erosion export's work, which it runs in the default floating-point
// environment.
void erode_passes(double* heights, int32_t cell_count, double rate, int32_t iterations,
                  int32_t width, int32_t height) {
  // A grid larger than the snapshot would be read and written out of bounds;
  // such a call still takes its snapshots but moves nothing.
  const bool grid_fits =
      width <= 0 || height <= 0 || static_cast<int64_t>(width) * height <= cell_count;
  const bool has_cells = width > 0 && height > 0;
  const erode_pass_fn erode = erode_pass_for_level[numeric::simd_level()];
  for (int32_t pass = 0; pass < iterations; ++pass) {
    double* snapshot = make_copy(heights, cell_count);
    if (grid_fits && has_cells) erode(heights, snapshot, rate, width, height);
    free(snapshot);
  }
}

}  // namespace

extern "C" {

SLUMPWORK_API double* make_copy(const double* values, int32_t count) {
  // Widened with its sign before the multiplication, so a negative count asks
  // for a size no allocator can give and takes the failure path.
  const uint64_t bytes = static_cast<uint64_t>(static_cast<int64_t>(count)) * sizeof(double);
  // malloc(0) may return NULL; an empty copy is still a valid block.
  void* block = malloc(bytes != 0 ? bytes : 1);
  if (block == nullptr) {
    perror("Error allocating memory");
    abort();
  }
  hint_huge_pages(block, bytes);
  if (count > 0) memcpy(block, values, bytes);
  return static_cast<double*>(block);
}

SLUMPWORK_API grid_point get_surrounding_ind(grid_point previous, int32_t y, int32_t x,
                                             int32_t direction, int32_t /*width*/) {
  if (static_cast<uint32_t>(direction) > 7u) {
    printf("Wrong case was passed to get_surrounding_ind : slumpwork");
    return previous;
  }
  return neighbour(y, x, direction);
}

SLUMPWORK_API void slumpwork(double* heights, int32_t cell_count, double rate, int32_t iterations,
                             int32_t width, int32_t height) {
  numeric::in_default_environment(erode_passes, heights, cell_count, rate, iterations, width,
                                  height);
}

}  // extern "C"
