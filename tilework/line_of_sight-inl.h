// Line of sight over a height grid, decided exactly for every cell (the
// model is in tilework.h; the test of one crossing in line_of_sight_exact.h).
// Included once, at the end of tilework.cpp, whose thread team it uses.

#include "line_of_sight_exact.h"

namespace {

// --- The grid -------------------------------------------------------------------

struct sight_grid {
  const void* heights;
  int32_t type;
  int64_t rows, columns;

  double at(int64_t row, int64_t column) const {
    const int64_t i = row * columns + column;
    return type == TILEWORK_FLOAT64 ? static_cast<const double*>(heights)[i]
                                    : static_cast<double>(static_cast<const float*>(heights)[i]);
  }
};

// A height that takes part: NaN (and the infinities, which no real
// comparison can place) is no height at all.
inline bool is_height(double h) { return isfinite(h); }

// The integers strictly between `from` and the integer `to`, within
// 0..limit-1: false when there are none.
inline bool integers_between(double from, double to, int64_t limit, int64_t* first, int64_t* last) {
  double low, high;
  if (to > from) {
    low = line_of_sight::floor_of(from) + 1;
    high = to - 1;
  } else {
    low = to + 1;
    high = line_of_sight::ceil_of(from) - 1;
  }
  if (low < 0) low = 0;
  if (high > static_cast<double>(limit - 1)) high = static_cast<double>(limit - 1);
  if (!(low <= high)) return false;
  *first = static_cast<int64_t>(low);
  *last = static_cast<int64_t>(high);
  return true;
}

// True when the sight line's crossing with the grid line x = k (vertical) or
// y = k hides its target.  A crossing whose centres lie outside the grid or
// hold no height hides nothing.
template <bool vertical>
bool crossing_hides_target(const sight_grid& grid, const line_of_sight::sight_line& s, int64_t k) {
  const line_of_sight::crossing_axes c = line_of_sight::axes_of(s, vertical);
  const double p = static_cast<double>(k);
  double q;
  const double q_last = static_cast<double>((vertical ? grid.rows : grid.columns) - 1);
  const int where = line_of_sight::crossing_floor(c, p, q_last, &q);
  if (where < 0) return false;
  const bool on_centre = where == 1;
  if (!(q >= 0 && q <= q_last)) return false;
  if (!on_centre && !(q + 1 <= q_last)) return false;
  const int64_t m = static_cast<int64_t>(q);
  const double h0 = vertical ? grid.at(m, k) : grid.at(k, m);
  if (!is_height(h0)) return false;
  if (on_centre) return line_of_sight::crossing_hides(s, c, p, q, true, h0, 0.0);
  const double h1 = vertical ? grid.at(m + 1, k) : grid.at(k, m + 1);
  if (!is_height(h1)) return false;
  return line_of_sight::crossing_hides(s, c, p, q, false, h0, h1);
}

// Finite, told by the bits alone: the export does no floating-point
// arithmetic of its own, outside the environment that its work runs in.
inline bool finite_bits(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return ((bits >> 52) & 0x7ff) != 0x7ff;
}

// --- Block maxima -----------------------------------------------------------------
//
// Level l of the pyramid holds, for block (r, c) of side B = 2^l, the
// largest height of the centres in rows rB..rB+B and columns cB..cB+B: the
// block's own cells and the first row and column of its neighbours.  A
// crossing whose point lies in the square [cB, cB+B] x [rB, rB+B]
// interpolates between two centres of that range, so its height is at most
// the block's maximum; a block's range is the union of its four children's.
// Maxima are stored as floats rounded up (an infinity where the double
// exceeds every float), -infinity for a block without heights.
constexpr int32_t pyramid_bottom = 1;  // blocks of 2 x 2 cells at the finest level

struct sight_pyramid {
  int32_t levels;  // levels pyramid_bottom .. pyramid_bottom + levels - 1
  int64_t block_rows[64], block_columns[64];
  float* level[64];
};

inline float float_at_least(double value) {
  float f = static_cast<float>(value);
  if (static_cast<double>(f) < value) f = nextafterf(f, INFINITY);
  return f;
}

struct sight_job {
  sight_grid grid;
  uint8_t* visible;
  double ex, ey, ez, lift;
  bool prunes;  // the eye and target height small enough for the pruning bounds
  sight_pyramid pyramid;
  int64_t band_rows, band_count;
  std::atomic<int64_t> next_band{0};
};

// Bottom level, a band of block rows per task.
void pyramid_member(void* argument, int32_t) {
  sight_job* job = static_cast<sight_job*>(argument);
  const sight_grid& grid = job->grid;
  const int64_t side = int64_t{1} << pyramid_bottom;
  const int64_t block_rows = job->pyramid.block_rows[0], block_columns = job->pyramid.block_columns[0];
  for (int64_t band; (band = job->next_band.fetch_add(1)) < job->band_count;) {
    const int64_t first = band * job->band_rows, end = min64(first + job->band_rows, block_rows);
    for (int64_t r = first; r < end; ++r) {
      float* out = job->pyramid.level[0] + r * block_columns;
      const int64_t row_end = min64(r * side + side, grid.rows - 1);
      for (int64_t c = 0; c < block_columns; ++c) {
        const int64_t column_end = min64(c * side + side, grid.columns - 1);
        double most = -INFINITY;
        for (int64_t row = r * side; row <= row_end; ++row) {
          for (int64_t column = c * side; column <= column_end; ++column) {
            const double h = grid.at(row, column);
            if (is_height(h) && h > most) most = h;
          }
        }
        out[c] = float_at_least(most);
      }
    }
  }
}

void build_upper_levels(sight_pyramid* pyramid) {
  for (int32_t i = 1; i < pyramid->levels; ++i) {
    const float* below = pyramid->level[i - 1];
    const int64_t below_rows = pyramid->block_rows[i - 1], below_columns = pyramid->block_columns[i - 1];
    for (int64_t r = 0; r < pyramid->block_rows[i]; ++r) {
      for (int64_t c = 0; c < pyramid->block_columns[i]; ++c) {
        float most = -INFINITY;
        for (int64_t rr = 2 * r; rr < min64(2 * r + 2, below_rows); ++rr) {
          for (int64_t cc = 2 * c; cc < min64(2 * c + 2, below_columns); ++cc) {
            const float m = below[rr * below_columns + cc];
            if (m > most) most = m;
          }
        }
        pyramid->level[i][r * pyramid->block_columns[i] + c] = most;
      }
    }
  }
}

// --- One sight line through the pyramid ------------------------------------------
//
// The sight line is walked along its major axis p (x when |dx| >= |dy|), in
// chunks [cB, cB+B] of the pyramid's levels, from the target towards the
// eye.  A chunk holds every crossing whose p lies in it; their centres lie in
// the chunk's columns (rows, for p = y) and in the rows between floor(q) and
// floor(q) + 1 of the sight line's q over the chunk, which at most three
// blocks cover.  When the largest of those blocks' maxima lies below the
// sight line's lowest height over the chunk, by more than the line's
// rounding error, no crossing there hides the target; otherwise the chunk's
// halves are looked at, and at the finest level its crossings are tested one
// by one, exactly.  Testing a crossing twice, or one a little outside the
// chunk, changes nothing: every crossing tested is one of the sight line's.

// Where a crossing last hid a target of this thread: the sight lines to the
// next cells of the row pass close by, and most are hidden by the same ridge.
struct blocker_hint {
  bool known;
  double x, y;
};

struct ray_walk {
  const sight_job* job;
  blocker_hint* hint;
  line_of_sight::sight_line s;
  bool p_is_x;
  double ep, eq, tp, tq;
  double p_low, p_high;  // the chunk range that holds crossings: the segment within the grid
  double q_slope, q_error;
  double line_slope, line_margin;
  int64_t q_last;
  bool prunes;
};

// Keeps the crossing with the line p = at (along_p) or q = at as the hint.
void remember_blocker(const ray_walk& w, double at, bool along_p) {
  double p, q;
  if (along_p) {
    p = at;
    q = w.eq + (at - w.ep) * w.q_slope;
  } else {
    q = at;
    p = w.q_slope != 0 ? w.ep + (at - w.eq) / w.q_slope : w.tp;
  }
  w.hint->known = true;
  w.hint->x = w.p_is_x ? p : q;
  w.hint->y = w.p_is_x ? q : p;
}

// True when the crossings of the grid lines p = k, for k in [low, high], and
// of the lines q = m, for m in [m_low, m_high], leave the target in view.
bool crossings_clear(const ray_walk& w, double low, double high, double m_low, double m_high) {
  const sight_grid& grid = w.job->grid;
  int64_t first, last;
  if (integers_between(w.ep, w.tp, static_cast<int64_t>(high) + 1, &first, &last)) {
    for (int64_t k = max64(first, static_cast<int64_t>(line_of_sight::ceil_of(low))); k <= last; ++k) {
      const bool hides = w.p_is_x ? crossing_hides_target<true>(grid, w.s, k)
                                  : crossing_hides_target<false>(grid, w.s, k);
      if (hides) {
        remember_blocker(w, static_cast<double>(k), true);
        return false;
      }
    }
  }
  if (m_low < 0) m_low = 0;
  if (m_high > static_cast<double>(w.q_last)) m_high = static_cast<double>(w.q_last);
  if (m_low > m_high) return true;
  if (integers_between(w.eq, w.tq, static_cast<int64_t>(m_high) + 1, &first, &last)) {
    for (int64_t m = max64(first, static_cast<int64_t>(m_low)); m <= last; ++m) {
      const bool hides = w.p_is_x ? crossing_hides_target<false>(grid, w.s, m)
                                  : crossing_hides_target<true>(grid, w.s, m);
      if (hides) {
        remember_blocker(w, static_cast<double>(m), false);
        return false;
      }
    }
  }
  return true;
}

// What a chunk's block maxima tell about its crossings.
enum class chunk_state { clear, examine };

chunk_state look_at_chunk(const ray_walk& w, int32_t l, int64_t chunk, double* low_out, double* high_out,
                          double* q_min_out, double* q_max_out) {
  const double side = static_cast<double>(int64_t{1} << l);
  const double start = static_cast<double>(chunk) * side;
  const double low = start > w.p_low ? start : w.p_low;
  const double high = start + side < w.p_high ? start + side : w.p_high;
  if (low > high) return chunk_state::clear;
  const double qa = w.eq + (low - w.ep) * w.q_slope, qb = w.eq + (high - w.ep) * w.q_slope;
  const double q_min = (qa < qb ? qa : qb) - w.q_error, q_max = (qa < qb ? qb : qa) + w.q_error;
  // Centres that the chunk's crossings may use: rows floor(q_min) to
  // floor(q_max) + 1 (columns, for p = y).
  double centre_low = line_of_sight::floor_of(q_min), centre_high = line_of_sight::floor_of(q_max) + 1;
  if (centre_low < 0) centre_low = 0;
  if (centre_high > static_cast<double>(w.q_last)) centre_high = static_cast<double>(w.q_last);
  if (centre_low > centre_high) return chunk_state::clear;
  if (w.prunes) {
    const int64_t first_block = static_cast<int64_t>(centre_low) >> l;
    const int64_t last_block = static_cast<int64_t>(centre_high) >> l;
    const int32_t i = l - pyramid_bottom;
    const float* level = w.job->pyramid.level[i];
    const int64_t columns = w.job->pyramid.block_columns[i];
    float most = -INFINITY;
    for (int64_t b = first_block; b <= last_block; ++b) {
      const float m = w.p_is_x ? level[b * columns + chunk] : level[chunk * columns + b];
      if (m > most) most = m;
    }
    const double line_a = w.s.ez + (low - w.ep) * w.line_slope;
    const double line_b = w.s.ez + (high - w.ep) * w.line_slope;
    const double line_low = (line_a < line_b ? line_a : line_b) - w.line_margin;
    if (static_cast<double>(most) < line_low) return chunk_state::clear;
  }
  *low_out = low;
  *high_out = high;
  *q_min_out = q_min;
  *q_max_out = q_max;
  return chunk_state::examine;
}

// Walks the chunks from the target's towards the eye's: a chunk whose
// blocks clear it is passed, and the walk then climbs to the largest chunk
// that begins where it stands; one that they do not clear is halved, down to
// the finest level, whose crossings are tested.  The climbs keep the walk
// to a few chunks per level where the sight line runs high over the terrain.
bool walk_clear(const ray_walk& w) {
  const int32_t top = pyramid_bottom + w.job->pyramid.levels - 1;
  const int64_t step = w.ep > w.tp ? 1 : -1;  // towards the eye
  const double target_p = w.tp < w.p_low ? w.p_low : w.tp > w.p_high ? w.p_high : w.tp;
  int32_t l = pyramid_bottom;
  int64_t chunk = static_cast<int64_t>(target_p) >> l;
  for (;;) {
    // Past the last chunk that holds crossings?
    const double start = static_cast<double>(chunk) * static_cast<double>(int64_t{1} << l);
    if (step > 0 ? start > w.p_high : start + static_cast<double>(int64_t{1} << l) < w.p_low) return true;
    double low, high, q_min, q_max;
    const chunk_state state = look_at_chunk(w, l, chunk, &low, &high, &q_min, &q_max);
    if (state == chunk_state::examine) {
      if (l > pyramid_bottom) {
        --l;
        chunk = 2 * chunk + (step > 0 ? 0 : 1);
        continue;
      }
      if (!crossings_clear(w, low, high, line_of_sight::ceil_of(q_min), line_of_sight::floor_of(q_max))) {
        return false;
      }
    }
    chunk += step;
    if (chunk < 0) return true;
    while (l < top && (step > 0 ? (chunk & 1) == 0 : (chunk & 1) == 1)) {
      chunk >>= 1;
      ++l;
    }
  }
}

bool target_in_sight(const sight_job& job, int64_t row, int64_t column, blocker_hint* hint) {
  const sight_grid& grid = job.grid;
  const double target = grid.at(row, column);
  if (!is_height(target)) return false;
  const double tx = static_cast<double>(column), ty = static_cast<double>(row);
  if (tx == job.ex && ty == job.ey) return true;
  ray_walk w;
  w.job = &job;
  w.hint = hint;
  w.s = line_of_sight::make_sight_line(job.ex, job.ey, job.ez, tx, ty, target, job.lift);
  w.p_is_x = fabs(w.s.dx) >= fabs(w.s.dy);
  w.ep = w.p_is_x ? job.ex : job.ey;
  w.eq = w.p_is_x ? job.ey : job.ex;
  w.tp = w.p_is_x ? tx : ty;
  w.tq = w.p_is_x ? ty : tx;
  const double dp = w.p_is_x ? w.s.dx : w.s.dy, dq = w.p_is_x ? w.s.dy : w.s.dx;
  const int64_t p_count = w.p_is_x ? grid.columns : grid.rows;
  w.q_last = (w.p_is_x ? grid.rows : grid.columns) - 1;
  w.p_low = w.ep < w.tp ? w.ep : w.tp;
  w.p_high = w.ep < w.tp ? w.tp : w.ep;
  if (w.p_low < 0) w.p_low = 0;
  if (w.p_high > static_cast<double>(p_count - 1)) w.p_high = static_cast<double>(p_count - 1);
  if (w.p_low > w.p_high) return true;
  // q and the sight line's height are linear in p.  Their rounding errors:
  // a few roundings of values no larger than |eq| + |dq| and |ez| + |Z|;
  // the bounds allow eight times as many.
  constexpr double roundoff = line_of_sight::unit_roundoff;
  w.q_slope = dq / dp;
  w.q_error = 64 * roundoff * (fabs(w.eq) + fabs(dq)) + 0x1p-900;
  w.line_slope = w.s.z / dp;
  w.line_margin = 64 * roundoff * (fabs(job.ez) + w.s.z_magnitude) + 0x1p-900;
  w.prunes = job.prunes && w.s.filters;
  if (w.hint->known) {
    // The crossings next to the last blocker, along the major axis.
    const double at = line_of_sight::floor_of(w.p_is_x ? w.hint->x : w.hint->y);
    if (!crossings_clear(w, at < w.p_low ? w.p_low : at, at + 1 > w.p_high ? w.p_high : at + 1, 1, 0)) {
      return false;
    }
  }
  if (!walk_clear(w)) return false;
  // A target in view: the next is likely in view too, and the hint would
  // only cost its tests.
  w.hint->known = false;
  return true;
}

void sight_member(void* argument, int32_t) {
  sight_job* job = static_cast<sight_job*>(argument);
  for (int64_t band; (band = job->next_band.fetch_add(1)) < job->band_count;) {
    const int64_t first = band * job->band_rows;
    const int64_t end = min64(first + job->band_rows, job->grid.rows);
    blocker_hint hint{false, 0, 0};
    for (int64_t row = first; row < end; ++row) {
      uint8_t* out = job->visible + row * job->grid.columns;
      for (int64_t column = 0; column < job->grid.columns; ++column) {
        out[column] = target_in_sight(*job, row, column, &hint) ? 1 : 0;
      }
    }
  }
}

// The checks that need the floating-point environment of the work, and the
// walk itself.
void line_of_sight_work(sight_job* job, int32_t members, int* status) {
  job->prunes = fabs(job->ex) <= line_of_sight::filter_limit && fabs(job->ey) <= line_of_sight::filter_limit &&
                fabs(job->ez) <= line_of_sight::filter_limit && fabs(job->lift) <= line_of_sight::filter_limit;
  team shared;
  job->next_band.store(0);
  job->band_rows = max64(1, job->pyramid.block_rows[0] / (int64_t{members} * 8));
  job->band_count = ceil_div(job->pyramid.block_rows[0], job->band_rows);
  *status = run_team(&shared, pyramid_member, job, members, 0, false);
  if (*status != 0) return;
  build_upper_levels(&job->pyramid);
  job->next_band.store(0);
  job->band_rows = max64(1, job->grid.rows / (int64_t{members} * 16));
  job->band_count = ceil_div(job->grid.rows, job->band_rows);
  *status = run_team(&shared, sight_member, job, members, 0, false);
}

}  // namespace

extern "C" {

TILEWORK_API int tilework_line_of_sight(uint8_t* visible, const void* heights, int32_t height_type,
                                        int64_t rows, int64_t columns, double eye_x, double eye_y,
                                        double eye_z, double target_height, int32_t threads) {
  if (!finite_bits(eye_x) || !finite_bits(eye_y) || !finite_bits(eye_z) || !finite_bits(target_height) ||
      (height_type != TILEWORK_FLOAT64 && height_type != TILEWORK_FLOAT32) || rows < 0 || columns < 0 ||
      threads < 1) {
    return EINVAL;
  }
  if (rows == 0 || columns == 0) return 0;
  // Coordinates stay exact doubles far beyond this, and the largest grid's
  // bytes fit an int64 and a size_t.
  const int64_t most_side = int64_t{1} << 40;
  if (rows > most_side || columns > most_side || rows > INT64_MAX / 8 / columns ||
      static_cast<uint64_t>(rows * columns) > SIZE_MAX / 8) {
    return EINVAL;
  }
  if (visible == nullptr || heights == nullptr) return EINVAL;
  sight_job job;
  job.grid = sight_grid{heights, height_type, rows, columns};
  job.visible = visible;
  job.ex = eye_x;
  job.ey = eye_y;
  job.ez = eye_z;
  job.lift = target_height;
  // Levels from blocks of 2^pyramid_bottom cells up to one block for the
  // whole grid.
  sight_pyramid& pyramid = job.pyramid;
  allocations held;
  pyramid.levels = 0;
  for (int32_t l = pyramid_bottom;; ++l) {
    const int32_t i = pyramid.levels++;
    pyramid.block_rows[i] = ((rows - 1) >> l) + 1;
    pyramid.block_columns[i] = ((columns - 1) >> l) + 1;
    pyramid.level[i] = nullptr;
    if (pyramid.block_rows[i] == 1 && pyramid.block_columns[i] == 1) break;
  }
  // One block of memory for every level.
  int64_t total = 0;
  for (int32_t i = 0; i < pyramid.levels; ++i) total += pyramid.block_rows[i] * pyramid.block_columns[i];
  float* blocks = static_cast<float*>(held.take(sizeof(float) * static_cast<size_t>(total)));
  if (held.failed) return ENOMEM;
  for (int32_t i = 0; i < pyramid.levels; ++i) {
    pyramid.level[i] = blocks;
    blocks += pyramid.block_rows[i] * pyramid.block_columns[i];
  }
  const int32_t members = static_cast<int32_t>(min64(threads, rows));
  int status = 0;
  numeric::in_default_environment(line_of_sight_work, &job, members, &status);
  return status;
}

}  // extern "C"
