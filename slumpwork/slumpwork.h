/* slumpwork: in-place erosion of a height grid.
 *
 * A height grid is width*height doubles in row-major order: cell (x, y),
 * x the column and y the row, sits at index y*width + x.
 *
 * Every result is computed in IEEE binary64, one rounding per operation in a
 * fixed order, and is identical on every CPU (x86-64, AArch64 and any other
 * 64-bit Linux CPU, and 64-bit Windows) whatever floating-point environment
 * the caller has set:
 * slumpwork computes in the IEEE default (round to nearest even, nothing
 * flushed to zero, NaNs passed on, every exception masked: MXCSR on x86-64,
 * FPCR on AArch64) and puts the caller's environment back, status flags
 * included, before it returns.  NaN bits too: a NaN cell keeps its bits, and
 * a NaN that a pass produces in another cell is the rate's NaN made quiet
 * when the rate is NaN, else 0xFFF8000000000000 (the negative quiet NaN).
 * No call keeps state or starts threads; calls on distinct arrays may run
 * concurrently. */
#ifndef SLUMPWORK_H
#define SLUMPWORK_H

#include <stdint.h>

/* On Windows the DLL exports these names and a program that links against
 * its import library imports them; elsewhere they are the only visible
 * symbols. */
#ifndef SLUMPWORK_API
#  if defined(_WIN32) && defined(SLUMPWORK_BUILDING)
#    define SLUMPWORK_API __declspec(dllexport)
#  elif defined(_WIN32)
#    define SLUMPWORK_API __declspec(dllimport)
#  elif defined(__GNUC__)
#    define SLUMPWORK_API __attribute__((visibility("default")))
#  else
#    define SLUMPWORK_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A cell's coordinates: column first, then row; 8 bytes, passed by value. */
typedef struct grid_point {
  int32_t x;
  int32_t y;
} grid_point;

/* Returns a new malloc'd block holding copies of values[0..count-1], bit for
 * bit.  The caller releases it with free() of the C runtime that the library
 * uses: the C library on Linux; on Windows the system's msvcrt.dll, which
 * the DLL imports.  A program built against another runtime (ucrtbase.dll,
 * a static or debug runtime) has a heap of its own, and its free() must not
 * be given the block: call msvcrt.dll's free (GetProcAddress on msvcrt.dll,
 * or [DllImport("msvcrt.dll")] in C#).  Never returns NULL: when the
 * block cannot be had (always for a negative count) it prints
 * "Error allocating memory: <reason>" on stderr via perror and aborts.
 * count 0 gives a valid, empty block.  A block of 4 MiB or more is offered
 * to the kernel for transparent huge pages before the copy (a hint only:
 * contents, errno and ownership are unaffected). */
SLUMPWORK_API double* make_copy(const double* values, int32_t count);

/* The neighbour of cell (x, y) in one of eight directions.  Mind the
 * argument order: previous, then the ROW y, then the COLUMN x (the reverse
 * of grid_point's), then direction and width; the result is (x, y) again.
 * Directions are numbered in reading order around the cell:
 *     0 1 2
 *     3 . 4      (row y-1 above, row y+1 below)
 *     5 6 7
 * The sums wrap as 32-bit two's complement and are not clipped to any grid.
 * Any other direction prints "Wrong case was passed to get_surrounding_ind :
 * slumpwork" on stdout (no line end) and returns previous unchanged.
 * width is accepted and not read. */
SLUMPWORK_API grid_point get_surrounding_ind(grid_point previous, int32_t y, int32_t x,
                                             int32_t direction, int32_t width);

/* Runs `iterations` erosion passes over heights in place.  In each pass every
 * cell, judged on a snapshot taken when the pass begins, moves rate times its
 * largest strictly positive drop to the lowest of its eight neighbours (ties
 * go to the lowest direction); the moves apply to the live grid in row-major
 * order.  Each pass snapshots the first cell_count values (aborting as
 * make_copy does when that fails, so always for a negative cell_count).
 * A grid with width*height > cell_count is left unchanged. */
SLUMPWORK_API void slumpwork(double* heights, int32_t cell_count, double rate, int32_t iterations,
                             int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif

#endif
