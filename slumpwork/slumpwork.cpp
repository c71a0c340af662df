// Heightmap erosion.
//
// A pass judges every cell on a snapshot of the grid taken when the pass
// begins and applies the moves to the live grid in row-major order.
#include "slumpwork.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

// The largest drop starts below any drop that can win, so the first strictly
// positive drop is always taken.
constexpr double no_drop = -2147483648.0;

void erode_pass(double* heights, const double* snapshot, double rate, int32_t width,
                int32_t height) {
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const int64_t i = y * width + x;
      const double h = snapshot[i];
      double largest_drop = no_drop;
      int32_t chosen_y = -1, chosen_x = -1;
      for (int32_t direction = 0; direction < 8; ++direction) {
        const grid_point p = neighbour(static_cast<int32_t>(y), static_cast<int32_t>(x), direction);
        if (p.y < 0 || p.y >= height || p.x < 0 || p.x >= width) continue;
        const double drop = h - snapshot[static_cast<int64_t>(p.y) * width + p.x];
        if (drop > 0.0 && drop > largest_drop) {
          largest_drop = drop;
          chosen_y = p.y;
          chosen_x = p.x;
        }
      }
      if (chosen_y >= 0) {
        const double amount = rate * largest_drop;
        heights[i] = heights[i] - amount;
        const int64_t j = static_cast<int64_t>(chosen_y) * width + chosen_x;
        heights[j] = amount + heights[j];
      }
    }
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
  // A grid larger than the snapshot would be read and written out of bounds;
  // such a call still takes its snapshots but moves nothing.
  const bool grid_fits =
      width <= 0 || height <= 0 || static_cast<int64_t>(width) * height <= cell_count;
  for (int32_t pass = 0; pass < iterations; ++pass) {
    double* snapshot = make_copy(heights, cell_count);
    if (grid_fits) erode_pass(heights, snapshot, rate, width, height);
    free(snapshot);
  }
}

}  // extern "C"
