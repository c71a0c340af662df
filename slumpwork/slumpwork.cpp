// Heightmap erosion: the exports and the dispatch.
//
// slumpwork.h states the contract.  A pass judges every cell on a snapshot
// of the grid taken when the pass begins (make_copy) and applies the moves to
// the live grid in row-major order.  How a pass is laid out, and why its
// gather form gives the bits of the cell-by-cell loop, is in
// slumpwork_plan.h; the kernel, compiled once per vector unit of
// common/units.h, is slumpwork-inl.h.
#include "slumpwork.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
// The huge-page hint; Windows gives large pages only to a process with the
// lock-pages privilege, so there the copy goes without one.
#  include <sys/mman.h>
#endif

#include <type_traits>
#include <utility>

#include "fp_environment.h"
#include "slumpwork_plan.h"
#include "units.h"

// Vector values pass between functions compiled for different units only
// inside this module, always inlined; their ABI is never seen outside it.
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic ignored "-Wpsabi"
#elif defined(__clang__)
#  pragma clang diagnostic ignored "-Wpsabi"
#endif

#define NUMERIC_PER_UNIT "slumpwork-inl.h"
#include "for_each_unit.h"

namespace {

// Two's-complement wrapping addition without signed overflow.
inline int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline grid_point neighbour(int32_t y, int32_t x, int32_t direction) {
  const offset o = neighbour_offsets[direction];
  return grid_point{wrapping_add(x, o.dx), wrapping_add(y, o.dy)};
}

// The pass of every unit, by level.
using erode_pass_fn = void (*)(double*, const double*, double, int32_t, int32_t);
#define SLUMPWORK_PASS(name, level, lanes, target, cpu, operations) name::erode_pass,
constexpr numeric::per_unit<erode_pass_fn> erode_pass_for_unit = {NUMERIC_UNITS(SLUMPWORK_PASS)};
#undef SLUMPWORK_PASS

// --- The snapshot's memory ---------------------------------------------------
//
// A snapshot of a large grid gets a fresh mapping from the allocator on every
// pass, and faulting that in 4 KiB pages costs several times the copy
// itself.  Asking for huge pages on the 2 MiB aligned interior of the block,
// before the copy first touches it, removes most of those faults.  It is
// only a hint: the contents are the same either way, a kernel without huge
// pages refuses it and nothing changes, and the caller's errno is left as it
// was.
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
// environment (fp_environment.h).
void erode_passes(double* heights, int32_t cell_count, double rate, int32_t iterations,
                  int32_t width, int32_t height) {
  // A grid larger than the snapshot would be read and written out of bounds;
  // such a call still takes its snapshots but moves nothing.
  const bool grid_fits =
      width <= 0 || height <= 0 || static_cast<int64_t>(width) * height <= cell_count;
  const bool has_cells = width > 0 && height > 0;
  const erode_pass_fn erode = erode_pass_for_unit[numeric::simd_level()];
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
