// Straightforward scalar model of the erosion pass: a snapshot per pass, eight
// bounds-checked neighbour reads per cell, moves applied to the live grid in
// row-major order.  Tests, fuzzers and benchmarks compare the library against
// it; keep it free of any cleverness.  Only valid grids (width*height no more
// than cell_count) are modelled.
#ifndef SLUMPWORK_MODEL_H
#define SLUMPWORK_MODEL_H

#include <stdint.h>

#include <vector>

#include "../doubles.h"

namespace model {

inline void slumpwork(double* heights, int32_t cell_count, double rate, int32_t iterations,
                      int32_t width, int32_t height) {
  static const int dx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  static const int dy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  for (int32_t pass = 0; pass < iterations; ++pass) {
    const std::vector<double> snapshot(heights, heights + (cell_count > 0 ? cell_count : 0));
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        const double h = snapshot[y * width + x];
        double largest = -2147483648.0;
        int64_t chosen = -1;
        for (int d = 0; d < 8; ++d) {
          const int64_t ny = y + dy[d], nx = x + dx[d];
          if (ny < 0 || ny >= height || nx < 0 || nx >= width) continue;
          const double drop = h - snapshot[ny * width + nx];
          if (drop > 0.0 && drop > largest) {
            largest = drop;
            chosen = ny * width + nx;
          }
        }
        if (chosen >= 0) {
          const double amount = rate * largest;
          heights[y * width + x] = heights[y * width + x] - amount;
          heights[chosen] = amount + heights[chosen];
        }
      }
    }
    // A NaN that the pass produced is the same on every CPU: the rate's
    // NaN made quiet when the rate is NaN, else the negative quiet NaN of
    // x86-64, which x86-64 gives by itself.
    using testing_support::bits_of;
    using testing_support::from_bits;
    const double produced = rate != rate ? from_bits(bits_of(rate) | 0x0008000000000000u)
                                         : from_bits(0xFFF8000000000000u);
    for (int64_t i = 0; i < static_cast<int64_t>(width) * height; ++i)
      if (heights[i] != heights[i] && snapshot[i] == snapshot[i]) heights[i] = produced;
  }
}

}  // namespace model

#endif
