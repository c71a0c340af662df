"""numpy functions over the two native libraries (and tilework.so, which
spreads their work over threads).

Each method checks every argument (see _checks) before it calls native code,
so a bad argument ends in a TypeError or ValueError and leaves the caller's
arrays as they were; a block that a native call would allocate is tried
first, so that a memory limit ends in a MemoryError instead of the abort that
the libraries' contract prescribes.  The foreign calls release the
interpreter lock: threads working on distinct arrays run in parallel.
"""

import numpy as np

from . import _checks
from ._checks import INT32_MAX, float64_array, int32, pointer, real
from ._native import free, grid_point, load_exports
from .parallel import mask_points, sight_lines, thread_count

# The visibility exports hold four times a point's index in a signed 32-bit
# integer.
MAX_POINTS = 2**29
# The erosion pass and make_copy index cells with signed 32-bit integers.
MAX_CELLS = INT32_MAX

_FRAME_SHAPES = [(9,), (3, 3)]
_MATRIX_SHAPES = [(4, 4)]
_POINT_DTYPES = (np.dtype(np.float64), np.dtype(np.float32))
_MASK_DTYPES = (np.dtype(np.float64), np.dtype(np.bool_))


class NumericLibraries:
    """viewgate.so, slumpwork.so and tilework.so, loaded from one folder."""

    def __init__(self, library_dir=None):
        self.library_dir, self._native = load_exports(library_dir)

    def __repr__(self):
        return f"NumericLibraries({str(self.library_dir)!r})"

    # -- viewgate -------------------------------------------------------

    def camera_mask_perspective(self, points, frame, world_to_camera, *, out=None, threads=1):
        """Which points a perspective camera sees: 1.0 or 0.0 per point.

        points: (N, 4) rows x, y, z, w, or (N, 3) with w = 1; float64 or
            float32 (widened exactly), C- or Fortran-ordered.
        frame: 9 float64 values (or 3x3), three corners of the view
            rectangle in camera space: on the top edge, bottom-right, on the
            left edge.  The edges widen in proportion to depth.
        world_to_camera: (4, 4) float64 matrix; the camera looks along -z.
        out: optional (N,) float64 or bool array to write the mask into.
        threads: threads to split the points over (None: every core this
            process may use).
        Returns the mask (out, when given).  The bits are those of one
        native call on the float64 (N, 4) rows of the same values; points in
        another layout are converted a chunk at a time, never copied whole."""
        return self._mask("camera_mask_perspective", points, frame, world_to_camera, out, threads)

    def camera_mask_ortho(self, points, frame, world_to_camera, *, out=None, threads=1):
        """Which points an orthographic camera sees: as
        camera_mask_perspective, with the view rectangle the same size at
        every depth."""
        return self._mask("camera_mask_ortho", points, frame, world_to_camera, out, threads)

    def _mask(self, export, points, frame, world_to_camera, out, threads):
        points = _checks.checked_array("points", points, [(None, 4), (None, 3)],
                                       dtypes=_POINT_DTYPES, fortran=True, max_rows=MAX_POINTS)
        frame = float64_array("frame", frame, _FRAME_SHAPES)
        world_to_camera = float64_array("world_to_camera", world_to_camera, _MATRIX_SHAPES)
        threads = thread_count(threads)
        count = points.shape[0]
        if out is None:
            result = out = np.empty(count)
        else:
            result = out
            out = _checks.checked_array("out", out, [(count,)], dtypes=_MASK_DTYPES, writes=True)
            _checks.no_overlap("out", out, [("points", points), ("frame", frame),
                                            ("world_to_camera", world_to_camera)])
        mask_points(self, export, out, points, frame, world_to_camera, threads)
        return result

    # -- tilework: line of sight --------------------------------------------

    def line_of_sight(self, heights, eye, *, target_height=0.0, threads=None):
        """Which cells of a height grid can be seen from `eye`: a bool array
        shaped like `heights`, True where the cell is in sight.

        heights: 2-D grid, rows by columns; float64 or float32 as they are,
            other real types widened exactly (integers up to 2**53, float16),
            any layout.  NaN marks a cell without data: never in sight, and it
            hides nothing.  Infinite heights are refused.
        eye: (x, y, z) in grid coordinates: x the column, y the row (the
            centre of cell [i, j] is x = j, y = i; fractions and points off
            the grid are allowed), z an absolute height in the heights' unit.
        target_height: height above the ground of the point looked at on
            each cell (finite; 0 looks at the ground itself).
        threads: threads to use (None: every core this process may use).

        Cell T is in sight when its height is not NaN and at every point
        where the open segment from the eye to T crosses a grid line x = k or
        y = k (0 < t < 1 along it), between two cell centres inside the grid
        and not NaN, the terrain there (linear between the two centres on
        that line) is at most the sight line: h - ez <= t (H[T] +
        target_height - ez).  The comparison is decided exactly for the
        values given, ties in sight; a cell whose centre lies straight below
        the eye is in sight.  The answer is the same on every CPU and for any
        thread count."""
        heights = _checks.height_grid("heights", heights)
        eye = _checks.finite_point("eye", eye)
        target_height = _checks.finite_real("target_height", target_height)
        threads = thread_count(threads)
        visible = np.empty(heights.shape, dtype=np.bool_)
        sight_lines(self, visible, heights, eye, target_height, threads)
        return visible

    # -- slumpwork ------------------------------------------------------

    def erode(self, heights, rate, iterations):
        """Erodes a height grid in place.

        heights: 2-D float64 array, rows by columns, C-contiguous and
            writeable; it is changed in place and nothing is returned.
        rate: fraction of each cell's steepest drop that moves to its lowest
            neighbour in a pass (NaN and values outside [0, 1] are taken as
            they come).
        iterations: number of passes, a signed 32-bit integer; 0 or less
            runs none.
        Raises MemoryError, naming the size, when the snapshot that each pass
        takes cannot be allocated; the grid is then unchanged."""
        heights = float64_array("heights", heights, [(None, None)], writes=True,
                                max_size=MAX_CELLS)
        rate = real("rate", rate)
        iterations = int32("iterations", iterations)
        rows, columns = heights.shape
        if iterations > 0:
            _checks.allocatable("heights", heights.nbytes, "the snapshot that each pass takes")
        self._native["slumpwork"](pointer(heights), heights.size, rate, iterations, columns, rows)

    def make_copy(self, values, count=None):
        """A copy of the first `count` values (all when None), made by the
        library: returns a new float64 array that owns the library's block
        and releases it with the runtime library's free."""
        values = float64_array("values", values, [(None,)], max_size=MAX_CELLS)
        # A negative count would make the library abort the process.
        count = values.size if count is None else int32("count", count, low=0, high=values.size)
        _checks.allocatable("values", 8 * count, "the copy")
        address = self._native["make_copy"](pointer(values), count)
        return np.asarray(_MallocBlock(address, count))

    def get_surrounding_ind(self, previous, y, x, direction, width):
        """Coordinates of the neighbour of cell (x, y) in `direction` 0..7
        (reading order around the cell; the sums wrap at the 32-bit ends).
        previous: an (x, y) pair, which the library returns for an invalid
        direction; invalid directions are refused here instead, since the
        library would print to the process's standard output.
        width is accepted and has no effect.  Returns a grid_point."""
        try:
            previous_x, previous_y = previous
        except (TypeError, ValueError):
            raise TypeError(f"previous must be an (x, y) pair or grid_point, got {previous!r}") from None
        previous = grid_point(int32("previous x", previous_x), int32("previous y", previous_y))
        y = int32("y", y)
        x = int32("x", x)
        direction = int32("direction", direction, low=0, high=7)
        width = int32("width", width)
        return self._native["get_surrounding_ind"](previous, y, x, direction, width)


class _MallocBlock:
    """Lends a block from the library's malloc to numpy and frees it when the
    last array that views it is gone."""

    def __init__(self, address, count):
        self._address = address
        self.__array_interface__ = {
            "shape": (count,),
            "typestr": np.dtype(np.float64).str,
            "data": (address, False),
            "version": 3,
        }

    def __del__(self):
        free(self._address)
