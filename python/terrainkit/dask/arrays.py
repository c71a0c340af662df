"""Erosion and visibility masks of dask arrays: lazy graphs of native calls
on chunks with halos (erode) and on row blocks of points (the masks), with
the same bits as one native call.  How a grid is split: see the package's
description."""

import math

import numpy as np

import dask.array as da
from dask.base import tokenize

from .. import _checks, default_libraries
from ..libraries import MAX_CELLS, MAX_POINTS
from ..parallel import erode_in_tiles, halo_width

# Passes per round when the caller names none.  A round costs one exchange
# of halos between workers and one copy of every chunk; the halo adds
# (1 + 4k/c)^2 - 1 to the work on chunks c cells wide.  On chunks of about
# a thousand cells, 32 passes a round ran fastest of 8, 16 and 32 (see the
# Dask benchmark).
DEFAULT_PASSES_PER_ROUND = 32


# -- erosion of a dask array -------------------------------------------------

def erode(array, rate, iterations, *, passes_per_round=None):
    """Erodes a 2-D float64 dask array as terrainkit.erode erodes a numpy
    grid, and returns the result as a new lazy dask array with the same
    chunks; `array` itself is not changed.

    The passes run in rounds of `passes_per_round` (default: the smaller of
    `iterations` and DEFAULT_PASSES_PER_ROUND; the last round runs what is
    left).  Each round takes a halo of 2 x passes_per_round cells from the
    neighbouring chunks, so every chunk along an axis that has more than one
    chunk must be at least that thick; a thinner chunk raises ValueError
    (rechunk the array, or run fewer passes per round).  The task graph has
    one layer per round.

    rate and iterations are checked as by terrainkit.erode; the bits equal
    those of one terrainkit.erode call on the whole grid."""
    array = _dask_grid(array)
    rate = _checks.real("rate", rate)
    iterations = _checks.int32("iterations", iterations)
    passes = round_passes(passes_per_round, iterations)
    if iterations <= 0 or array.size == 0:
        return array
    passes = min(passes, iterations)
    _check_chunks(array.chunks, passes)
    done = 0
    while done < iterations:
        now = min(passes, iterations - done)
        array = _erode_round(array, rate, now)
        done += now
    return array


def _dask_grid(array):
    if not isinstance(array, da.Array):
        raise TypeError(f"array must be a dask.array.Array, got {type(array).__name__}")
    if array.ndim != 2:
        raise ValueError(f"array must have 2 dimensions (rows, columns), got shape {array.shape}")
    if array.dtype.kind != "f" or array.dtype.itemsize != 8:
        raise TypeError(f"array must have dtype float64, got {array.dtype.str}")
    if any(math.isnan(c) for axis in array.chunks for c in axis):
        raise ValueError("array has chunks of unknown size: call array.compute_chunk_sizes() first")
    return array


def round_passes(passes_per_round, iterations):
    if passes_per_round is None:
        return max(1, min(iterations, DEFAULT_PASSES_PER_ROUND))
    return _checks.int32("passes_per_round", passes_per_round, low=1)


def _halos(chunks, passes):
    """Halo width per axis: none along an axis that is not cut."""
    return tuple(halo_width(passes) if len(axis) > 1 else 0 for axis in chunks)


_AXIS_WORDS = (("rows", "high", "above and below"), ("columns", "wide", "to the left and right"))


def _check_chunks(chunks, passes):
    for (unit, size, sides), axis, halo in zip(_AXIS_WORDS, chunks, _halos(chunks, passes)):
        thinnest = min(axis)
        if halo and thinnest < halo:
            fits = thinnest // 2
            hint = f" or pass passes_per_round={fits}" if fits else ""
            raise ValueError(
                f"array has a chunk {thinnest} {unit} {size}; {passes} passes per round need a "
                f"halo of {halo} {unit} from the chunks {sides}, so every chunk must be at least "
                f"{halo} {unit} {size}: rechunk the array{hint}")
    halo_rows, halo_columns = _halos(chunks, passes)
    largest = (max(chunks[0]) + 2 * halo_rows) * (max(chunks[1]) + 2 * halo_columns)
    if largest > MAX_CELLS:
        raise ValueError(
            f"array has a chunk that holds {largest} cells with its halo; one native call takes "
            f"at most {MAX_CELLS}: rechunk the array into smaller chunks")


def _erode_round(array, rate, passes):
    halos = _halos(array.chunks, passes)
    return da.map_overlap(
        _erode_block, array, depth=dict(enumerate(halos)), boundary="none", trim=False,
        allow_rechunk=False, chunks=array.chunks, dtype=np.float64, meta=np.empty((0, 0)),
        name=f"terrainkit-erode-{tokenize(array, rate, passes)}", rate=rate, passes=passes,
        halos=halos)


def _erode_block(block, rate, passes, halos, block_info=None):
    location = block_info[0]["chunk-location"]
    counts = block_info[0]["num-chunks"]
    grid = _native_copy(block)
    # In cache-sized tiles on this worker's thread: Dask runs the blocks in parallel.
    erode_in_tiles(default_libraries(), grid, rate, passes, 1)
    keep = tuple(
        slice(halo if at > 0 else 0, length - halo if at < count - 1 else length)
        for at, count, halo, length in zip(location, counts, halos, grid.shape))
    if all(s.start == 0 and s.stop == n for s, n in zip(keep, grid.shape)):
        return grid
    # A compact chunk, rather than a view that would keep the halo alive.
    return grid[keep].copy()


def _native_copy(block):
    """A fresh, aligned, C-ordered, writeable float64 copy: blocks may be
    read-only views of the caller's array, and small ones may arrive from
    another worker unaligned or in the other byte order."""
    grid = np.empty(block.shape, dtype=np.float64)
    np.copyto(grid, block)
    return grid


# -- masks over a dask array of points ----------------------------------------

def camera_mask_perspective(points, frame, world_to_camera):
    """terrainkit.camera_mask_perspective over a dask array of points, one
    native call per block of rows: returns a lazy (N,) float64 dask array
    with the points' row chunks.  Arguments are checked when the graph is
    built, as terrainkit checks them."""
    return _mask("camera_mask_perspective", points, frame, world_to_camera)


def camera_mask_ortho(points, frame, world_to_camera):
    """terrainkit.camera_mask_ortho over a dask array of points, as
    camera_mask_perspective."""
    return _mask("camera_mask_ortho", points, frame, world_to_camera)


def _mask(name, points, frame, world_to_camera):
    import terrainkit

    if not isinstance(points, da.Array):
        raise TypeError(f"points must be a dask.array.Array, got {type(points).__name__}")
    if points.ndim != 2:
        raise ValueError(f"points must have 2 dimensions (N, 3) or (N, 4), got shape {points.shape}")
    if any(math.isnan(c) for axis in points.chunks for c in axis):
        raise ValueError("points has chunks of unknown size: call points.compute_chunk_sizes() first")
    # The binding's own checks, on no points: the shape of a row, the dtype,
    # the frame and the matrix, here rather than in a worker.
    getattr(terrainkit, name)(np.empty((0, points.shape[1]), dtype=points.dtype), frame,
                              world_to_camera)
    if max(points.chunks[0]) > MAX_POINTS:
        raise ValueError(f"points has a block of {max(points.chunks[0])} rows; one native call "
                         f"takes at most {MAX_POINTS}: rechunk the points")
    if len(points.chunks[1]) > 1:
        # Each native call needs whole rows.
        points = points.rechunk({1: -1})
    return da.map_blocks(
        _mask_block, points,
        name=f"terrainkit-{name.replace('_', '-')}-{tokenize(points, frame, world_to_camera)}",
        drop_axis=1, dtype=np.float64, meta=np.empty((0,)), export=name, frame=frame,
        world_to_camera=world_to_camera)


def _mask_block(block, export, frame, world_to_camera):
    import terrainkit

    # Arrays shipped to a worker may arrive unaligned, the small ones above
    # all; a block that the binding would refuse becomes a copy of its own.
    if not (block.flags.aligned and block.flags.c_contiguous):
        block = np.ascontiguousarray(block) if block.flags.aligned else block.copy()
    return getattr(terrainkit, export)(block, np.array(frame), np.array(world_to_camera))
