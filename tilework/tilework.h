/* tilework: host-side helpers that spread the two numeric libraries' work
 * over threads, with the bits of one call.
 *
 * The library computes no result of its own: every height comes from the
 * erosion export and every mask value from a camera-mask export whose
 * address the host passes in (the exports of slumpwork.so and viewgate.so,
 * found with dlsym, or of slumpwork.dll and viewgate.dll, found with
 * GetProcAddress, or those of any build of them).  The same build of those
 * exports gives the same bits through these helpers as through one call, on
 * any number of threads.
 *
 * Unlike the two libraries, tilework starts threads: each call starts the
 * threads it uses (the calling thread works as one of them) and joins all of
 * them before it returns.  It keeps no state between calls; calls on
 * distinct arrays may run concurrently.  Arrays belong to the caller and are
 * not retained.
 *
 * Every helper returns 0 on success or an errno value: ENOMEM (12) when a
 * buffer it needs cannot be allocated, EAGAIN (11) when a thread cannot be
 * started (the erosion only), EINVAL (22) for arguments outside the stated
 * ranges.  The numbers are those of Linux and of the Windows C runtimes
 * (msvcrt.dll, ucrtbase.dll) alike.  On any failure the
 * caller's arrays are left exactly as they were: the buffers are allocated
 * and every thread started before the first value is read or written.
 * Inside a call, the erosion export itself allocates a snapshot per pass and
 * ends the process when that fails (its own contract); the helpers allocate
 * and release one block of each thread's snapshot size before they start, so
 * that a limit already reached is reported as ENOMEM instead. */
#ifndef TILEWORK_H
#define TILEWORK_H

#include <stdint.h>

/* On Windows the DLL exports these names and a program that links against
 * its import library imports them; elsewhere they are the only visible
 * symbols. */
#ifndef TILEWORK_API
#  if defined(_WIN32) && defined(TILEWORK_BUILDING)
#    define TILEWORK_API __declspec(dllexport)
#  elif defined(_WIN32)
#    define TILEWORK_API __declspec(dllimport)
#  elif defined(__GNUC__)
#    define TILEWORK_API __attribute__((visibility("default")))
#  else
#    define TILEWORK_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The erosion export's signature (slumpwork.so's `slumpwork`). */
typedef void (*tilework_erode_fn)(double* heights, int32_t cell_count, double rate,
                                  int32_t iterations, int32_t width, int32_t height);

/* A camera-mask export's signature (viewgate.so's `camera_mask_perspective`
 * or `camera_mask_ortho`). */
typedef void (*tilework_mask_fn)(double* mask, const double* points, int32_t count,
                                 const double* frame, const double* world_to_camera);

/* How tilework_erode cuts the grid; a zero field takes the default.
 *   passes_per_round  passes each tile runs between two exchanges of its
 *                     halo (default 4, never more than iterations);
 *   tile_rows,        a tile's own rows and columns, without its halo
 *   tile_columns      (default: a tile whose buffer, halo included, and its
 *                     snapshot fill together 13/16 of one core's private
 *                     cache, as sysconf or /sys report it, or on Windows
 *                     GetLogicalProcessorInformationEx; 1 MiB when none
 *                     does).
 * A tile has a halo of 2 x passes_per_round cells only on the sides where
 * the grid is cut, none on the grid's own edges.  Tiles never have fewer
 * rows or columns than their halo: a grid thinner than that is not cut
 * across, whatever the layout asks. */
typedef struct tilework_layout {
  int32_t passes_per_round;
  int32_t tile_rows;
  int32_t tile_columns;
} tilework_layout;

/* Erodes the rows x columns grid `heights` (row-major, rows*columns doubles)
 * in place: the same bits as erode(heights, rows*columns, rate, iterations,
 * columns, rows).
 *
 * The grid is eroded in rounds of passes_per_round passes.  In a round each
 * tile is copied, with a halo of 2 x passes cells on every side where the
 * grid was cut, into a buffer of its thread's own, eroded there one pass per
 * call, and its own cells copied back: a pass changes a cell only by what it
 * reads within two cells of it, and the moves reach a cell in the row-major
 * order of the cells that give them, which a rectangle keeps, so the halo
 * keeps every cell of the tile exact for the round.  A grid that the cut
 * leaves whole (it fits in one tile and is too small to share between
 * threads) has no halo and is eroded by one call, at any passes_per_round.
 *
 * threads: the most threads to use (>= 1); a small grid uses fewer, and a
 *   process whose address-space limit (RLIMIT_AS) leaves less room than
 *   about 130 MiB per thread erodes on the calling thread alone: the C
 *   library reserves that much, for a moment, to give a thread its own
 *   allocator pool, and threads without one race each other for the room
 *   that the export's snapshots need.  (Windows has no such limit, nor
 *   per-thread pools: there the threads are not reduced.)
 * layout: NULL, or the cut to use (see tilework_layout).
 * iterations <= 0, or an empty grid, does nothing.  The grid may hold more
 * than INT32_MAX cells as long as a tile with its halo does not: a cut whose
 * largest tile would hold more (the layout's, or that of a grid of more
 * than INT32_MAX cells too thin under its halo to be cut) is refused with
 * EINVAL. */
TILEWORK_API int tilework_erode(tilework_erode_fn erode, double* heights, int64_t rows,
                                int64_t columns, double rate, int32_t iterations,
                                int32_t threads, const tilework_layout* layout);

/* The threads that tilework_erode, called now with these arguments, erodes
 * on: 1 for a grid that it erodes in one call or on the calling thread
 * alone, at most `threads`; 0 for arguments that it refuses with EINVAL, or
 * when the little memory for working the answer out cannot be had.  Nothing
 * is read or written and no thread is started.  (Under an address-space
 * limit the answer holds for the room left at the time of asking.) */
TILEWORK_API int32_t tilework_erode_threads(int64_t rows, int64_t columns, int32_t iterations,
                                            int32_t threads, const tilework_layout* layout);

/* How tilework_mask reads its points and writes its mask. */
enum {
  TILEWORK_FLOAT64 = 0, /* points or mask of doubles */
  TILEWORK_FLOAT32 = 1, /* points of floats, widened exactly */
  TILEWORK_UINT8 = 2    /* mask of bytes: 1 in view, 0 not */
};

/* Writes the camera mask of `count` points into `out`: the same values as one
 * call of `mask` on float64 (x, y, z, w) rows of the same numbers.
 *
 * points: point i's coordinate c (0..columns-1) is the value of type
 *   point_type (TILEWORK_FLOAT64 or TILEWORK_FLOAT32) at byte
 *   i*row_stride + c*column_stride from `points`; columns is 4, or 3 with
 *   w = 1.  Points in any other layout than float64 rows of four are
 *   converted a cache-sized piece at a time, right before each call.
 * out: `count` values of out_type (TILEWORK_FLOAT64 or TILEWORK_UINT8);
 *   must not overlap the points.
 * frame, world_to_camera: passed to every call as they are.
 * threads: the most threads to use (>= 1); few points use fewer.  The
 *   threads start on the points as soon as they run, and a thread that
 *   cannot be started leaves its share to the others: the mask does not
 *   depend on how many threads computed it, so this helper never fails for
 *   want of threads (only ENOMEM or EINVAL, with nothing written). */
TILEWORK_API int tilework_mask(tilework_mask_fn mask, void* out, int32_t out_type,
                               const void* points, int32_t point_type, int64_t count,
                               int32_t columns, int64_t row_stride, int64_t column_stride,
                               const double* frame, const double* world_to_camera,
                               int32_t threads);

/* Line of sight: which cells of a height grid an eye sees over the terrain.
 *
 * The model.  Cell (row i, column j) is the point x = j, y = i with height
 * H[i, j]; the eye is (ex, ey, ez), ez an absolute height.  For a target cell
 * T at (tx, ty), take every point where the open segment from (ex, ey) to
 * (tx, ty) crosses a line x = integer or y = integer, at parameter
 * 0 < t < 1.  Its height h is the straight-line interpolation between the
 * two cell centres on that grid line that it lies between, or the one
 * centre's height where it passes exactly through a centre (a crossing at a
 * grid vertex is that centre, once).  A crossing counts only when the
 * centres it uses are inside the grid and hold a height.  T is visible when
 * H[T] is a height and every counted crossing has
 *     h - ez <= t * (H[T] + target_height - ez),
 * decided exactly as real numbers on the binary64 inputs (H[T] +
 * target_height is the exact sum, tx - ex the exact difference, and so on):
 * a sight line that grazes a ridge, or runs over flat ground at its height,
 * leaves the target visible.  A cell whose centre lies exactly under the eye
 * (same x and y) is visible when it holds a height; every other cell follows
 * the rule, the cells around an eye between centres included.  A cell
 * without a height (NaN, and also +-infinity, which no real comparison can
 * place) is never visible and hides nothing.  float32 heights are widened
 * exactly.  Since t is unchanged by scaling, rotating or shearing the
 * plane, the same answer holds in map units for any affine geotransform:
 * give the eye in fractional grid coordinates.
 *
 * The answer is exact, so it does not depend on the CPU, the vector unit,
 * the number of threads or the order of the work.
 *
 * heights: rows x columns values of height_type (TILEWORK_FLOAT64 or
 *   TILEWORK_FLOAT32), row-major, contiguous.
 * visible: rows*columns bytes, written 1 where the cell is in line of sight
 *   of the eye, 0 otherwise.
 * eye_x = column coordinate, eye_y = row coordinate (cell (i, j) is the
 *   point x = j, y = i), eye_z absolute height; any finite values, inside
 *   the grid or outside it, above the ground or below it.
 * threads: the most threads to use (>= 1).
 * Returns 0, EINVAL (non-finite eye or target_height, unknown height_type,
 * negative rows/columns, threads < 1, a size that overflows, a null array),
 * ENOMEM; a thread that cannot be started leaves its share to the others
 * (never EAGAIN).  On failure nothing is written.  rows or columns 0:
 * nothing to do, returns 0. */
TILEWORK_API int tilework_line_of_sight(uint8_t* visible, const void* heights, int32_t height_type,
                                        int64_t rows, int64_t columns,
                                        double eye_x, double eye_y, double eye_z,
                                        double target_height, int32_t threads);

#ifdef __cplusplus
}
#endif

#endif
