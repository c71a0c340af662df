"""Erosion and visibility masks on Dask: grids split into chunks, point
clouds split into row blocks, with the same bits as one native call.

    import dask.array as da
    import distributed
    import terrainkit.dask as tkd

    with tkd.local_cluster() as cluster, distributed.Client(cluster):
        heights = da.from_zarr("terrain.zarr")
        eroded = tkd.erode(heights, rate=0.25, iterations=64)     # lazy
        eroded.to_zarr("eroded.zarr")
        tkd.erode_store("terrain.zarr", "eroded-too.zarr", 0.25, 64)

This module imports dask (and, where used, distributed and zarr); a plain
`import terrainkit` does not.

How a grid is split.  In one pass a cell's new value depends only on the
values, at the start of the pass, of the cells within two rows and two
columns of it: its own choice reads its eight neighbours, and a neighbour
that may give to it reads one cell further.  The amounts reach a cell in the
row-major order of the cells that give them, an order that a rectangular
part of the grid keeps.  So k passes over a part that carries a halo of 2k
cells on every side where it was cut from the grid (none where it meets the
grid's own border) give its interior bit for bit the values of k passes over
the whole grid.  A halo of 2k - 1 is not enough: on horizontal stripes of
ones and zeros, cut just above a row of ones, the wrong values travel two
rows a pass.

The erosion here therefore runs in rounds of `passes_per_round` passes; each
round reads halos of twice that many cells from the neighbouring chunks,
erodes every chunk with its halo in one native call, and keeps the chunk's
own cells.
"""

import math
import os
import pathlib
import shutil
import tempfile
import uuid

import numpy as np

import dask
import dask.array as da
from dask.base import tokenize

from . import _checks, default_libraries
from ._native import LIBRARY_DIR_VARIABLE, find_library_dir
from .libraries import MAX_CELLS, MAX_POINTS
from .parallel import erode_in_tiles, halo_width

__all__ = [
    "DEFAULT_PASSES_PER_ROUND", "WORKER_MALLOC_ENVIRONMENT", "camera_mask_ortho",
    "camera_mask_perspective", "erode", "erode_store", "local_cluster",
]

# Passes per round when the caller names none.  A round costs one exchange
# of halos between workers and one copy of every chunk; the halo adds
# (1 + 4k/c)^2 - 1 to the work on chunks c cells wide.  On chunks of about
# a thousand cells, 32 passes a round ran fastest of 8, 16 and 32 (see the
# Dask benchmark).
DEFAULT_PASSES_PER_ROUND = 32

# Every pass takes a snapshot of its grid with malloc.  glibc maps blocks at
# or above its mmap threshold afresh (and faults every page in again) on
# each pass; below it they stay on the heap, unless the trim threshold hands
# freed memory straight back to the kernel.  Dask's worker processes start
# with a trim threshold of 64 KiB, which does exactly that, and a fixed
# threshold also stops glibc from raising the mmap threshold by itself.  So
# workers start with the mmap threshold at glibc's ceiling (32 MiB) and room
# for one such block and more at the top of the heap.  glibc reads these
# variables when a process starts, so they must be in place before a worker
# process is spawned.
WORKER_MALLOC_ENVIRONMENT = {
    "MALLOC_MMAP_THRESHOLD_": str(32 << 20),
    "MALLOC_TRIM_THRESHOLD_": str(64 << 20),
}

# erode_store works on blocks whose halo'd region stays below the mmap
# ceiling above (region and snapshot then live on the heap); a little less
# than 32 MiB of float64 leaves room for malloc's own header.
_STORE_REGION_CELLS = (32 << 20) // 8 - 4096

_AXES = ("rows", "columns")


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
    passes = _passes_per_round(passes_per_round, iterations)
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


def _passes_per_round(passes_per_round, iterations):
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


# -- erosion from store to store --------------------------------------------

def erode_store(source, target, rate, iterations, *, passes_per_round=None, chunks=None,
                block=None, compressor="source", overwrite=False, scratch_dir=None):
    """Erodes the 2-D float64 zarr array `source` into a new zarr array at
    the path `target`, a round of `passes_per_round` passes at a time, for
    grids larger than memory or than one native call can address.  The
    bits equal those of one terrainkit.erode call on the whole grid.
    Returns the target, opened read-only.

    source: a zarr.Array, or a path or store that zarr opens read-only.  It
        is only ever read.
    target: a file-system path for a new zarr directory store; an existing
        one is refused unless overwrite=True.  It must be visible to the
        workers that run the tasks (the local disk for a local cluster).
    passes_per_round: as for erode; rounds after the first read the previous
        round's result, kept in one scratch store.
    chunks: the target's chunk shape (default: the source's).
    block: the shape of the part of the grid that one task erodes, a
        multiple of `chunks` (default: the most chunks whose region, with a
        halo of 2 x passes_per_round cells, fits in 32 MiB).  Each task reads
        its block and halo straight from the round's input, so blocks need
        no particular size; a task holds about twice its region in memory.
    compressor: the target's compressor; "source" takes the source's, None
        stores raw values.
    scratch_dir: the folder for the scratch store (default: beside the
        target); it needs room for one more copy of the grid.

    An interrupted run never leaves a target that looks complete: the result
    is built in "<target>.partial-*" beside the target and renamed to
    `target` only once the last round has finished (with overwrite=True the
    old target is replaced at that moment).  An error or KeyboardInterrupt
    removes the partial and scratch stores; a process that is killed leaves
    them behind ("<target>.partial-*", "<target>.scratch-*"), and they may
    be deleted.  The tasks run on the current Dask scheduler (a
    distributed.Client when one is active)."""
    import zarr

    source = _open_source(source, zarr)
    if source.ndim != 2:
        raise ValueError(f"source must have 2 dimensions (rows, columns), got shape {source.shape}")
    if source.dtype.kind != "f" or source.dtype.itemsize != 8:
        raise TypeError(f"source must have dtype float64, got {source.dtype.str}")
    rate = _checks.real("rate", rate)
    iterations = _checks.int32("iterations", iterations)
    passes = _passes_per_round(passes_per_round, iterations)
    target = _target_path(target, source, overwrite)
    chunks = _shape_pair("chunks", source.chunks if chunks is None else chunks)
    if isinstance(compressor, str) and compressor == "source":
        compressor = source.compressor
    rounds = [min(passes, iterations - done) for done in range(0, max(iterations, 0), passes)] or [0]
    block = _store_block(source.shape, chunks, 2 * max(rounds), block)
    if scratch_dir is None:
        scratch_dir = target.parent

    def new_store(folder, kind):
        path = pathlib.Path(tempfile.mkdtemp(prefix=f"{target.name}.{kind}-", dir=folder))
        return path, zarr.open_array(
            str(path), mode="w", shape=source.shape, chunks=chunks, dtype="<f8",
            compressor=compressor, fill_value=np.nan)

    partial_path = scratch_path = None
    finished = False
    try:
        partial_path, partial = new_store(target.parent, "partial")
        if len(rounds) > 1:
            scratch_path, scratch = new_store(scratch_dir, "scratch")
        round_input = source
        for number, round_passes in enumerate(rounds):
            # The last round writes the target; the rounds before it
            # alternate so that no round writes the store it reads.
            left = len(rounds) - 1 - number
            round_output = partial if left % 2 == 0 else scratch
            _run_store_round(round_input, round_output, block, rate, round_passes)
            round_input = round_output
        partial.attrs.update(source.attrs.asdict())
        _move_into_place(partial_path, target, overwrite)
        finished = True
    finally:
        if scratch_path is not None:
            shutil.rmtree(scratch_path, ignore_errors=True)
        if not finished and partial_path is not None:
            shutil.rmtree(partial_path, ignore_errors=True)
    return zarr.open_array(str(target), mode="r")


def _open_source(source, zarr):
    if isinstance(source, zarr.Array):
        return source
    from zarr.errors import ArrayNotFoundError, ContainsGroupError

    try:
        return zarr.open_array(os.fspath(source) if isinstance(source, os.PathLike) else source, mode="r")
    except ArrayNotFoundError:
        raise ValueError(f"source: no zarr array at {source!r}") from None
    except ContainsGroupError:
        raise ValueError(f"source: {source!r} holds a zarr group, not an array") from None


def _source_dir(source):
    """The folder that holds the source array, when it lives in a directory."""
    store_path = getattr(source.store, "path", None)
    if not isinstance(store_path, str):
        return None
    return pathlib.Path(store_path, source.path).resolve()


def _target_path(target, source, overwrite):
    if not isinstance(target, (str, os.PathLike)):
        raise TypeError(f"target must be a file-system path, got {type(target).__name__}")
    target = pathlib.Path(target).resolve()
    source_dir = _source_dir(source)
    if source_dir is not None and (target == source_dir or target in source_dir.parents
                                   or source_dir in target.parents):
        raise ValueError(f"target {target} overlaps the source store {source_dir}")
    if not target.parent.is_dir():
        raise FileNotFoundError(f"the folder of target does not exist: {target.parent}")
    if os.path.lexists(target) and not overwrite:
        raise FileExistsError(f"target {target} exists; pass overwrite=True to replace it")
    return target


def _shape_pair(name, value):
    try:
        rows, columns = value
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a (rows, columns) pair, got {value!r}") from None
    return (_checks.int32(f"{name} rows", rows, low=1), _checks.int32(f"{name} columns", columns, low=1))


def _store_block(shape, chunks, halo, block):
    if block is not None:
        block = _shape_pair("block", block)
        for name, size, chunk in zip(_AXES, block, chunks):
            if size % chunk:
                raise ValueError(f"block {block} must be a multiple of the chunks {chunks} "
                                 f"along the {name}, so that no two tasks write one chunk")
    else:
        # The most chunks whose halo'd region fits the budget, the squarer
        # shape on a tie; never less than one chunk.
        def extent(count, axis):
            return min(count * chunks[axis], shape[axis])

        def reach(count, axis):
            return min(extent(count, axis) + 2 * halo, shape[axis])

        most = [max(1, math.ceil(n / c)) for n, c in zip(shape, chunks)]
        best = None
        for down in range(1, most[0] + 1):
            room = _STORE_REGION_CELLS // reach(down, 0)
            if shape[1] <= room:
                across = most[1]
            else:
                across = min(most[1], max(1, (room - 2 * halo) // chunks[1]))
            if reach(across, 1) > room and down > 1:
                break
            rows, columns = extent(down, 0), extent(across, 1)
            score = (rows * columns, -abs(rows - columns))
            if best is None or score > best[0]:
                best = (score, (down * chunks[0], across * chunks[1]))
        block = best[1]
    region = min(block[0] + 2 * halo, shape[0]) * min(block[1] + 2 * halo, shape[1])
    if region > MAX_CELLS:
        raise ValueError(f"a block of {block} with its halo holds {region} cells; one native call "
                         f"takes at most {MAX_CELLS}: use smaller chunks or a smaller block")
    return block


def _run_store_round(round_input, round_output, block, rate, passes):
    rows, columns = round_input.shape
    name = f"terrainkit-erode-store-{uuid.uuid4().hex}"
    tasks = [
        dask.delayed(_erode_region, pure=False)(
            round_input, round_output, (top, min(top + block[0], rows)),
            (left, min(left + block[1], columns)), rate, passes,
            dask_key_name=(name, top // block[0], left // block[1]))
        for top in range(0, rows, block[0]) for left in range(0, columns, block[1])]
    dask.compute(*tasks)


def _erode_region(round_input, round_output, rows, columns, rate, passes):
    """Reads a block and its halo from the round's input, erodes it and
    writes the block into the round's output."""
    halo = halo_width(passes)
    top, bottom = max(rows[0] - halo, 0), min(rows[1] + halo, round_input.shape[0])
    left, right = max(columns[0] - halo, 0), min(columns[1] + halo, round_input.shape[1])
    region = round_input[top:bottom, left:right]
    # zarr hands over a fresh array; it is copied only if its byte order is
    # not the native one.
    grid = np.require(region, dtype=np.float64, requirements=["C", "A", "W"])
    if passes > 0:
        erode_in_tiles(default_libraries(), grid, rate, passes, 1)
    round_output[rows[0]:rows[1], columns[0]:columns[1]] = \
        grid[rows[0] - top:rows[1] - top, columns[0] - left:columns[1] - left]


def _move_into_place(partial, target, overwrite):
    if overwrite and os.path.lexists(target):
        old = pathlib.Path(tempfile.mkdtemp(prefix=f"{target.name}.replaced-", dir=target.parent))
        os.replace(target, old / "old")
        os.replace(partial, target)
        shutil.rmtree(old, ignore_errors=True)
    else:
        os.rename(partial, target)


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


# -- a cluster on this machine -------------------------------------------------

def local_cluster(n_workers=None, threads_per_worker=None, *, env=None, **kwargs):
    """A distributed.LocalCluster for erosion: scheduler and workers listen
    on the loopback interface (127.0.0.1), the dashboard is off, and each
    worker process starts with WORKER_MALLOC_ENVIRONMENT and with
    NUMERIC_LIB_DIR naming the folder this process loads the libraries
    from.  `env` adds or replaces variables of the worker processes; the
    other arguments go to LocalCluster (memory_limit, processes, ...).  With
    processes=False the workers are threads of this process, reached
    in-process, and share its environment.

    Like every Nanny, the cluster sets the malloc variables in this
    process's environment before it spawns a worker; they take effect only
    in processes started afterwards."""
    from distributed import LocalCluster

    kwargs.setdefault("dashboard_address", None)
    # With the dashboard off the scheduler still serves a few HTTP routes
    # (health, metrics); on the loopback interface, on a free port.
    kwargs["scheduler_kwargs"] = {"dashboard_address": "127.0.0.1:0",
                                  **kwargs.get("scheduler_kwargs", {})}
    if kwargs.get("processes") is False:
        # Workers on threads of this process, reached in-process.
        return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker, **kwargs)

    kwargs.setdefault("host", "127.0.0.1")

    library_dir = find_library_dir()[0].resolve()
    environment = {**WORKER_MALLOC_ENVIRONMENT, LIBRARY_DIR_VARIABLE: str(library_dir),
                   **{key: str(value) for key, value in (env or {}).items()}}
    # Variables that a process reads as it starts must be set before a
    # worker process is spawned; the Nanny's settings for that give the
    # environment of the spawning process precedence over its configuration.
    early = {key: environment[key] for key in WORKER_MALLOC_ENVIRONMENT}
    os.environ.update(early)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": {
            **dask.config.get("distributed.nanny.pre-spawn-environ", {}), **early}}):
        return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker,
                            env=environment, **kwargs)
