"""Generated terrain for the demo, and user heightmaps scaled for it.

Heights are in cell units (one unit = one cell's width), or in the units that
a cell size and a height scale give, unless the grid comes from a GDAL raster,
so that cameras can be placed in the same coordinates as the
grid: x the column, y the row, z the height."""

import numpy as np

from .formats import FormatError, ReadOptions, read_grid
from .progress import QUIET

_MASK32 = np.uint64(0xFFFFFFFF)
OCTAVES = 7
# Rows generated together: every octave of a block is summed while the block
# is still in the cache.
_BLOCK_CELLS = 1 << 16


def _lattice_values(ix, iy, seed):
    """A value in [0, 1) for each integer lattice point: an integer hash, so
    the terrain is the same on every machine and numpy version."""
    h = (ix.astype(np.uint64) * np.uint64(0x8DA6B343) + iy.astype(np.uint64) * np.uint64(0xD8163841)
         + np.uint64(seed) * np.uint64(0xCB1AB31F)) & _MASK32
    h ^= h >> np.uint64(13)
    h = (h * np.uint64(0x5BD1E995)) & _MASK32
    h ^= h >> np.uint64(15)
    return h.astype(np.float64) / 2.0**32


def _axis(coordinate):
    """Lattice index and smoothed fraction along one axis."""
    whole = np.floor(coordinate)
    fraction = coordinate - whole
    return whole.astype(np.int64) & 0xFFFF, fraction * fraction * (3 - 2 * fraction)


class _Octave:
    """Smoothly interpolated lattice values at (u * frequency, v *
    frequency), where u and v run over the columns and rows divided by the
    size.  The x direction depends on the column alone, so each lattice row
    is interpolated along x once for all rows of the grid; a grid row then
    mixes two of those."""

    def __init__(self, u, v, frequency, seed):
        ix, sx = _axis(u * frequency)
        self.iy, self.sy = _axis(v * frequency)
        lattice_x = np.arange(ix.max() + 2)
        lattice_y = np.arange(self.iy.max() + 2)[:, None]
        left = _lattice_values(lattice_x[ix], lattice_y, seed)
        right = _lattice_values(lattice_x[ix + 1], lattice_y, seed)
        self.along_x = left + (right - left) * sx

    def noise(self, start, stop):
        top = self.along_x[self.iy[start:stop]]
        bottom = self.along_x[self.iy[start:stop] + 1]
        np.subtract(bottom, top, out=bottom)
        np.multiply(bottom, self.sy[start:stop, None], out=bottom)
        return np.add(top, bottom, out=top)


def generated_terrain(size, seed=1, progress=QUIET):
    """A size x size terrain of ridges and valleys: ridged fractal noise over
    a broad rise, about 0.15 * size high."""
    axis = np.arange(size, dtype=np.float64) / size
    u, v = axis, axis
    octaves, amplitudes = [], []
    amplitude, frequency, total = 1.0, 3.0, 0.0
    for octave in range(OCTAVES):
        octaves.append(_Octave(u, v, frequency, seed + octave))
        amplitudes.append(amplitude)
        total += amplitude
        amplitude *= 0.5
        frequency *= 2.0
    rise_u, rise_v = (u - 0.55) ** 2, (v - 0.45) ** 2
    heights = np.empty((size, size))
    low = np.inf
    rows_per_block = max(1, _BLOCK_CELLS // size)
    with progress.phase("generating terrain", size, "rows") as bar:
        for start in range(0, size, rows_per_block):
            stop = min(start + rows_per_block, size)
            block = heights[start:stop]
            block[...] = 0.0
            for octave, amplitude in zip(octaves, amplitudes):
                ridge = octave.noise(start, stop)
                np.multiply(ridge, 2.0, out=ridge)
                np.subtract(ridge, 1.0, out=ridge)
                np.abs(ridge, out=ridge)
                np.subtract(1.0, ridge, out=ridge)
                gain = np.multiply(ridge, amplitude)
                np.multiply(gain, ridge, out=gain)
                np.add(block, gain, out=block)
            np.divide(block, total, out=block)
            rise = rise_v[start:stop, None] + rise_u
            np.multiply(rise, 0.6, out=rise)
            np.subtract(1.0, rise, out=rise)
            np.multiply(block, rise, out=block)
            low = min(low, block.min())
            bar.update(stop - start)
    heights -= low
    heights *= 0.15 * size / heights.max()
    return heights


def heightmap_grid(path, relief=None, progress=QUIET, options=ReadOptions(), *, cell_size=None, z_scale=None):
    """Reads a heightmap for the demo and the view into a Grid (see
    formats.read_grid), with x, y and z in one unit.

    A GDAL raster keeps its coordinates and heights, in its own units.  Other
    grids have x the column and y the row, times `cell_size` when given, and
    heights as follows: `z_scale` height units per stored level or value
    when given; else 8- and 16-bit levels (PNG, .r16, .raw) are scaled so
    that the largest possible level is `relief` cells high (default: 0.15
    times the larger side, in cells); floats are used as they are unless `relief` is
    given, in which case their range is stretched to 0..relief."""
    grid = read_grid(path, progress, options)
    heights = grid.heights
    if grid.format == "gdal":
        for name, value in (("relief=", relief), ("cell_size=", cell_size), ("z_scale=", z_scale)):
            if value is not None:
                raise FormatError(f"{path}: {name} applies to PNG, RAW and .npy heightmaps; a GDAL raster's "
                                  "coordinates and heights are used as they are")
        return grid
    grid.cell_size, grid.z_scale = cell_size, z_scale
    if z_scale is not None:
        heights *= z_scale
    elif np.dtype(grid.stored_dtype).kind == "u" and grid.format in ("png", "raw"):
        top = float(np.iinfo(grid.stored_dtype).max)
        relief = 0.15 * max(heights.shape) * (cell_size or 1.0) if relief is None else relief
        heights *= relief / top
    elif relief is not None:
        low, high = np.nanmin(heights), np.nanmax(heights)
        heights -= low
        heights *= relief / (high - low) if high > low else 0.0
    return grid


def load_heightmap(path, relief=None):
    """The heights of heightmap_grid(path, relief): a new float64 grid."""
    return heightmap_grid(path, relief).heights
