// Brute-force model of tilework_line_of_sight: every crossing of every sight
// line, one at a time, written as plainly as the rule in tilework.h reads.
// Tests and benchmarks compare the library against it; keep it free of any
// cleverness.
//
// `exact_only` decides every crossing in exact arithmetic, without the
// floating-point filters: the reference of the tests on small grids.
// Without it the crossings go through the same filtered test as the
// library's, which is what brute force costs (the benchmarks' baseline) and
// lets the tests check larger grids quickly.
#ifndef LINE_OF_SIGHT_MODEL_H
#define LINE_OF_SIGHT_MODEL_H

#include <math.h>
#include <stdint.h>

#include <vector>

#include "line_of_sight_exact.h"

namespace model {

namespace los = line_of_sight;

// One crossing with the grid line x = k (vertical) or y = k: does it hide
// the target?
inline bool crossing_hides(const std::vector<double>& heights, int64_t rows, int64_t columns,
                           const los::sight_line& s, bool vertical, int64_t k, bool exact_only) {
  const los::crossing_axes c = los::axes_of(s, vertical);
  const double p = static_cast<double>(k);
  const int64_t q_count = vertical ? rows : columns;
  double q;
  bool on_centre;
  if (exact_only) {
    // floor(q) is the m with G(m) >= 0 > G(m + 1); start from the rounded q,
    // which is within a unit of q, and leave out crossings far outside.
    q = floor(c.eq + (p - c.ep) / c.dp * c.dq);
    if (!(q >= -2 && q <= static_cast<double>(q_count) + 1)) return false;
    while (los::exact_offset_sign(c, p, q) < 0) q -= 1;
    while (los::exact_offset_sign(c, p, q + 1) >= 0) q += 1;
    on_centre = los::exact_offset_sign(c, p, q) == 0;
  } else {
    const int where = los::crossing_floor(c, p, static_cast<double>(q_count - 1), &q);
    if (where < 0) return false;
    on_centre = where == 1;
  }
  auto height = [&](double at) -> double {
    if (at < 0 || at > static_cast<double>(q_count - 1)) return NAN;
    const int64_t m = static_cast<int64_t>(at);
    return vertical ? heights[static_cast<size_t>(m * columns + k)]
                    : heights[static_cast<size_t>(k * columns + m)];
  };
  const double h0 = height(q);
  const double h1 = on_centre ? 0.0 : height(q + 1);
  if (!isfinite(h0) || !isfinite(h1)) return false;
  if (exact_only) return los::exact_hiding_sign(s, c, p, q, on_centre, h0, h1) > 0;
  return los::crossing_hides(s, c, p, q, on_centre, h0, h1);
}

// visible[i * columns + j]: 1 when cell (i, j) is seen from the eye.
inline std::vector<uint8_t> line_of_sight(const std::vector<double>& heights, int64_t rows, int64_t columns,
                                          double ex, double ey, double ez, double lift,
                                          bool exact_only) {
  std::vector<uint8_t> visible(static_cast<size_t>(rows * columns), 0);
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < columns; ++j) {
      const double target = heights[static_cast<size_t>(i * columns + j)];
      if (!isfinite(target)) continue;
      const double tx = static_cast<double>(j), ty = static_cast<double>(i);
      bool seen = true;
      if (!(tx == ex && ty == ey)) {
        const los::sight_line s = los::make_sight_line(ex, ey, ez, tx, ty, target, lift);
        // Every grid line x = k and y = k strictly between the eye and the
        // target, inside the grid.
        for (int64_t k = 0; k < columns && seen; ++k) {
          const double x = static_cast<double>(k);
          if ((ex < x && x < tx) || (tx < x && x < ex)) {
            seen = !crossing_hides(heights, rows, columns, s, true, k, exact_only);
          }
        }
        for (int64_t k = 0; k < rows && seen; ++k) {
          const double y = static_cast<double>(k);
          if ((ey < y && y < ty) || (ty < y && y < ey)) {
            seen = !crossing_hides(heights, rows, columns, s, false, k, exact_only);
          }
        }
      }
      visible[static_cast<size_t>(i * columns + j)] = seen ? 1 : 0;
    }
  }
  return visible;
}

}  // namespace model

#endif
