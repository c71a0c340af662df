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
    low = floor(from) + 1;
    high = to - 1;
  } else {
    low = to + 1;
    high = ceil(from) - 1;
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
  const bool on_centre = line_of_sight::crossing_floor(s, c, p, &q);
  const double q_last = static_cast<double>((vertical ? grid.rows : grid.columns) - 1);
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

struct sight_job {
  sight_grid grid;
  uint8_t* visible;
  double ex, ey, ez, lift;
  int64_t band_rows, band_count;
  std::atomic<int64_t> next_band{0};
};

// Every crossing of the sight line to (row, column), one by one.
bool target_in_sight(const sight_job& job, int64_t row, int64_t column) {
  const sight_grid& grid = job.grid;
  const double target = grid.at(row, column);
  if (!is_height(target)) return false;
  const double tx = static_cast<double>(column), ty = static_cast<double>(row);
  if (tx == job.ex && ty == job.ey) return true;
  const line_of_sight::sight_line s =
      line_of_sight::make_sight_line(job.ex, job.ey, job.ez, tx, ty, target, job.lift);
  int64_t first, last;
  if (integers_between(job.ex, tx, grid.columns, &first, &last)) {
    for (int64_t k = first; k <= last; ++k) {
      if (crossing_hides_target<true>(grid, s, k)) return false;
    }
  }
  if (integers_between(job.ey, ty, grid.rows, &first, &last)) {
    for (int64_t k = first; k <= last; ++k) {
      if (crossing_hides_target<false>(grid, s, k)) return false;
    }
  }
  return true;
}

void sight_member(void* argument, int32_t) {
  sight_job* job = static_cast<sight_job*>(argument);
  for (int64_t band; (band = job->next_band.fetch_add(1)) < job->band_count;) {
    const int64_t first = band * job->band_rows;
    const int64_t end = min64(first + job->band_rows, job->grid.rows);
    for (int64_t row = first; row < end; ++row) {
      uint8_t* out = job->visible + row * job->grid.columns;
      for (int64_t column = 0; column < job->grid.columns; ++column) {
        out[column] = target_in_sight(*job, row, column) ? 1 : 0;
      }
    }
  }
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
  const int32_t members = static_cast<int32_t>(min64(threads, rows));
  job.band_rows = max64(1, rows / (int64_t{members} * 16));
  job.band_count = ceil_div(rows, job.band_rows);
  team shared;
  return run_team(&shared, sight_member, &job, members, 0, false);
}

}  // extern "C"
