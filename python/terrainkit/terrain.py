"""Height grids for the demo: a generated default terrain, and user heightmaps
from a 16-bit grayscale PNG or a .npy file.

Heights are in cell units (one unit = one cell's width), so that cameras can
be placed in the same coordinates as the grid: x the column, y the row, z the
height."""

import pathlib

import numpy as np

from .png import read_gray_png

_MASK32 = np.uint64(0xFFFFFFFF)


def _lattice_values(ix, iy, seed):
    """A value in [0, 1) for each integer lattice point: an integer hash, so
    the terrain is the same on every machine and numpy version."""
    h = (ix.astype(np.uint64) * np.uint64(0x8DA6B343) + iy.astype(np.uint64) * np.uint64(0xD8163841)
         + np.uint64(seed) * np.uint64(0xCB1AB31F)) & _MASK32
    h ^= h >> np.uint64(13)
    h = (h * np.uint64(0x5BD1E995)) & _MASK32
    h ^= h >> np.uint64(15)
    return h.astype(np.float64) / 2.0**32


def _value_noise(x, y, seed):
    """Smoothly interpolated lattice values at real coordinates x, y."""
    x0, y0 = np.floor(x), np.floor(y)
    fx, fy = x - x0, y - y0
    sx, sy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    ix, iy = x0.astype(np.int64) & 0xFFFF, y0.astype(np.int64) & 0xFFFF
    corner = {(dx, dy): _lattice_values(ix + dx, iy + dy, seed) for dx in (0, 1) for dy in (0, 1)}
    top = corner[0, 0] + (corner[1, 0] - corner[0, 0]) * sx
    bottom = corner[0, 1] + (corner[1, 1] - corner[0, 1]) * sx
    return top + (bottom - top) * sy


def generated_terrain(size, seed=1):
    """A size x size terrain of ridges and valleys: ridged fractal noise over
    a broad rise, about 0.15 * size high."""
    rows, columns = np.mgrid[0:size, 0:size].astype(np.float64)
    u, v = columns / size, rows / size
    heights = np.zeros((size, size))
    amplitude, frequency, total = 1.0, 3.0, 0.0
    for octave in range(7):
        n = _value_noise(u * frequency, v * frequency, seed + octave)
        ridge = 1.0 - np.abs(2.0 * n - 1.0)
        heights += amplitude * ridge * ridge
        total += amplitude
        amplitude *= 0.5
        frequency *= 2.0
    heights /= total
    rise = 1.0 - 0.6 * ((u - 0.55) ** 2 + (v - 0.45) ** 2)
    heights = heights * rise
    heights -= heights.min()
    return np.ascontiguousarray(heights * (0.15 * size / heights.max()))


def load_heightmap(path, relief=None):
    """Reads a heightmap into a new float64 grid.

    A PNG's values (0..65535, or 0..255 for 8 bits) are scaled so that the
    largest possible value is `relief` cells high (default: 0.15 times the
    larger side).  A .npy grid is used as it is unless `relief` is given, in
    which case its range is stretched to 0..relief."""
    path = pathlib.Path(path)
    if path.suffix.lower() == ".npy":
        grid = np.load(path, allow_pickle=False)
        if grid.ndim != 2 or not np.issubdtype(grid.dtype, np.number) or np.iscomplexobj(grid):
            raise ValueError(f"{path}: expected a 2-D array of real numbers, got {grid.dtype} {grid.shape}")
        heights = grid.astype(np.float64)
        if relief is not None:
            low, high = np.nanmin(heights), np.nanmax(heights)
            heights = (heights - low) * (relief / (high - low) if high > low else 0.0)
    elif path.suffix.lower() == ".png":
        grid = read_gray_png(path)
        top = float(np.iinfo(grid.dtype).max)
        relief = 0.15 * max(grid.shape) if relief is None else relief
        heights = grid.astype(np.float64) * (relief / top)
    else:
        raise ValueError(f"{path}: expected a .png (16-bit grayscale) or .npy heightmap")
    if min(heights.shape) < 2:
        raise ValueError(f"{path}: a heightmap needs at least 2 x 2 cells, got {heights.shape}")
    return np.ascontiguousarray(heights)
