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

import collections
import collections.abc
import contextlib
import ctypes
import errno
import fcntl
import glob
import hashlib
import json
import math
import os
import pathlib
import shutil
import signal
import socket
import threading
import time
import uuid

import numpy as np

import dask
import dask.array as da
import dask.base
import dask.local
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
        is only ever read, and every one of its chunks must be stored: a
        missing chunk (which zarr would read as the fill value) or one that
        cannot be decoded raises ValueError naming the store and the chunk.
    target: a file-system path for a new zarr directory store; an existing
        one is refused with FileExistsError unless overwrite=True.  It must
        be visible to the workers that run the tasks (the local disk for a
        local cluster).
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

    The work is kept in "<target>.partial-<id>" beside the target and, from
    the second round on, in "<target>.scratch-<id>" in the scratch folder.
    Only the finished result ever appears under `target`; with overwrite=True
    it takes the old target's place in one atomic exchange (where the file
    system cannot exchange, the old target is first renamed to
    "<target>.replaced-<id>", which a later run puts back if this one did
    not finish).

    An error, KeyboardInterrupt, SIGTERM or SIGHUP (the last two raise
    SystemExit(128 + signal) when their handlers are Python's defaults)
    stops the run's tasks, waits until none of them runs, and only then
    removes the partial and scratch stores.  A killed process leaves them;
    running erode_store again with the same source (unchanged) and
    arguments resumes from the last round that was completed, and a run on
    the same target with other arguments removes them first.

    The tasks run on the current Dask scheduler when it is a
    distributed.Client, otherwise on threads of this process (on this
    thread with the synchronous scheduler)."""
    import zarr

    source = _open_source(source, zarr)
    if source.ndim != 2:
        raise ValueError(f"source must have 2 dimensions (rows, columns), got shape {source.shape}")
    if source.dtype.kind != "f" or source.dtype.itemsize != 8:
        raise TypeError(f"source must have dtype float64, got {source.dtype.str}")
    rate = _checks.real("rate", rate)
    iterations = _checks.int32("iterations", iterations)
    passes = _passes_per_round(passes_per_round, iterations)
    target = _target_path(target, source)
    chunks = _shape_pair("chunks", source.chunks if chunks is None else chunks)
    if isinstance(compressor, str) and compressor == "source":
        compressor = source.compressor
    rounds = [min(passes, iterations - done) for done in range(0, max(iterations, 0), passes)] or [0]
    block = _store_block(source.shape, chunks, 2 * max(rounds), block)
    scratch_dir = _scratch_folder(target, scratch_dir, source)
    _check_folder_writable(target.parent, "the target's folder")
    if len(rounds) > 1:
        _check_folder_writable(scratch_dir, "the scratch folder")

    fingerprint = _SourceFingerprint(source)
    # As the progress file will hold them, to compare with a killed run's.
    arguments = json.loads(json.dumps({
        "source": fingerprint.digest, "shape": source.shape, "rate": rate.hex(),
        "iterations": iterations, "passes_per_round": passes, "chunks": chunks, "block": block,
        "compressor": None if compressor is None else compressor.get_config(),
        "scratch_dir": str(scratch_dir)}))
    run = _StoreRun.claim(target, arguments, len(rounds), scratch_dir if len(rounds) > 1 else None,
                          overwrite)
    if run.placed:
        # A run with these arguments was killed after its result was in place.
        run.remove()
        return zarr.open_array(str(target), mode="r")

    tasks = _StoreTasks()
    try:
        with _signals_end_the_call():
            stores = run.open_stores(zarr, source.shape, chunks, compressor)
            round_input = source if run.done == 0 else stores[_round_store(run.done - 1, len(rounds))]
            for number in range(run.done, len(rounds)):
                output = _round_store(number, len(rounds))
                tasks.run(_round_tasks(tasks.run_id, source.shape, round_input, stores[output],
                                       block, rate, rounds[number]))
                if number == 0:
                    # No later round reads the source.
                    fingerprint.check_unchanged()
                run.completed_round(stores[output], source.shape, chunks, tasks)
                round_input = stores[output]
            zarr.open_array(stores["result"], mode="r+").attrs.update(source.attrs.asdict())
            run.place(stores["result"], target, overwrite)
            run.remove()
    except BaseException as error:
        stopped = False
        try:
            stopped = tasks.stop()
        finally:
            if stopped:
                run.remove()
            else:
                run.release()
                error.add_note(f"terrainkit: the run's tasks could not be confirmed stopped, so "
                               f"its work was left in {run.folder}; running erode_store again "
                               f"with the same arguments resumes it")
        raise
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


def _store_name(array):
    """How an error names a zarr array's store: its folder where it has one."""
    folder = _source_dir(array)
    return str(folder) if folder is not None else f"{type(array.store).__name__} path {array.path!r}"


def _target_path(target, source):
    if not isinstance(target, (str, os.PathLike)):
        raise TypeError(f"target must be a file-system path, got {type(target).__name__}")
    target = pathlib.Path(target).resolve()
    source_dir = _source_dir(source)
    if source_dir is not None and (target == source_dir or target in source_dir.parents
                                   or source_dir in target.parents):
        raise ValueError(f"target {target} overlaps the source store {source_dir}")
    if not target.parent.is_dir():
        raise FileNotFoundError(f"the folder of target does not exist: {target.parent}")
    return target


def _scratch_folder(target, scratch_dir, source):
    if scratch_dir is None:
        return target.parent
    if not isinstance(scratch_dir, (str, os.PathLike)):
        raise TypeError(f"scratch_dir must be a file-system path, got {type(scratch_dir).__name__}")
    folder = pathlib.Path(scratch_dir).resolve()
    if not folder.is_dir():
        raise FileNotFoundError(f"scratch_dir is not a folder: {folder}")
    source_dir = _source_dir(source)
    if source_dir is not None and (folder == source_dir or source_dir in folder.parents):
        raise ValueError(f"scratch_dir {folder} is inside the source store {source_dir}")
    return folder


def _check_folder_writable(folder, role):
    """Refuses up front a folder that no store can be written to, saying
    why: a read-only file system is not a matter of permissions."""
    if os.statvfs(folder).f_flag & os.ST_RDONLY:
        raise _labelled(OSError(errno.EROFS, ""), role, folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise _labelled(PermissionError(errno.EACCES, ""), role, folder)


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


def _round_store(number, count):
    """The store that round `number` of `count` writes: the last writes the
    result; the rounds before it alternate so that no round writes the
    store it reads."""
    return "result" if (count - 1 - number) % 2 == 0 else "scratch"


def _round_tasks(run_id, shape, round_input, round_output, block, rate, passes):
    rows, columns = shape
    name = f"terrainkit-erode-store-{uuid.uuid4().hex}"
    return [
        dask.delayed(_store_task, pure=False)(
            run_id, round_input, round_output, (top, min(top + block[0], rows)),
            (left, min(left + block[1], columns)), rate, passes,
            dask_key_name=(name, top // block[0], left // block[1]))
        for top in range(0, rows, block[0]) for left in range(0, columns, block[1])]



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


# The erode_store tasks running in this process, by run, and the runs whose
# tasks must not start any more.  A task that Dask has already handed to a
# thread goes on after the call that waits for it has failed, and after Dask
# has cancelled it; the run removes its stores only once every process that
# runs its tasks counts none of them.
_tasks_changed = threading.Condition()
_running_tasks = collections.Counter()
_stopped_runs = set()


def _store_task(run_id, round_input, round_output, rows, columns, rate, passes):
    # The run's own stores come as _OutputStore, opened only here: a task
    # that reaches a worker after its run has removed them must not fail
    # while it is unpacked (that would end the worker), but return.
    with _tasks_changed:
        if run_id in _stopped_runs:
            return
        _running_tasks[run_id] += 1
    try:
        round_input, round_output = _as_array(round_input), _as_array(round_output)
        try:
            _erode_region(round_input, round_output, rows, columns, rate, passes)
        except Exception as error:
            # Writes name their store already (_OutputStore); a read that
            # fails is tried again one chunk at a time to name the chunk.
            if not isinstance(error, OSError):
                _name_the_bad_chunk(round_input, rows, columns, passes, error)
            raise
    finally:
        with _tasks_changed:
            _running_tasks[run_id] -= 1
            if _running_tasks[run_id] <= 0:
                del _running_tasks[run_id]
            _tasks_changed.notify_all()


def _as_array(store):
    if not isinstance(store, _OutputStore):
        return store
    import zarr

    return zarr.open_array(store, mode="r+", write_empty_chunks=True)


def _stop_run(run_id):
    """From now on no task of the run starts in this process; returns how
    many are still running here."""
    with _tasks_changed:
        _stopped_runs.add(run_id)
        return _running_tasks[run_id]


def _tasks_running(run_id):
    with _tasks_changed:
        return _running_tasks[run_id]


class _StoreTasks:
    """Runs the rounds of one erode_store call on the current scheduler, and
    stops them: Dask's cancelling forgets a task but cannot end a thread
    that runs it, and such a thread would write on into stores that are
    being removed (zarr's own directory store even makes their folders
    again)."""

    def __init__(self):
        self.run_id = uuid.uuid4().hex
        self._client = _distributed_client()
        self._futures = []
        self._started = False

    def run(self, tasks):
        self._started = True
        if self._client is None:
            scheduler = "sync" if dask.base.get_scheduler() is dask.local.get_sync else "threads"
            dask.compute(*tasks, scheduler=scheduler)
        else:
            self._futures = self._client.compute(tasks)
            self._client.gather(self._futures)
            self._futures = []

    def everywhere(self, function):
        """Calls `function` in this process and in every worker process."""
        function()
        if self._client is not None:
            self._client.run(function)

    def stop(self):
        """Makes sure that no task of the run starts any more and waits
        until none runs; False when that cannot be confirmed (a worker that
        does not answer)."""
        if not self._started:
            return True
        if self._client is None:
            _stop_run(self.run_id)
            with _tasks_changed:
                _tasks_changed.wait_for(lambda: not _running_tasks[self.run_id])
            return True
        try:
            self._client.run(_stop_run, self.run_id)
            self._client.cancel(self._futures, force=True)
            self._futures = []
            while any(self._client.run(_tasks_running, self.run_id).values()):
                time.sleep(0.05)
        except Exception:
            return False
        return True


def _distributed_client():
    """The distributed.Client that Dask would compute on, if any."""
    try:
        import distributed
    except ImportError:
        return None
    client = getattr(dask.base.get_scheduler(), "__self__", None)
    return client if isinstance(client, distributed.Client) else None


def _name_the_bad_chunk(array, rows, columns, passes, error):
    """Reads the chunks under a task's region one at a time and raises a
    ValueError naming the store and the first chunk that cannot be read;
    returns when each can be read on its own."""
    halo = halo_width(passes)
    spans = [(max(low - halo, 0), min(high + halo, size))
             for (low, high), size in zip((rows, columns), array.shape)]
    (row_chunk, column_chunk) = array.chunks
    for i in range(spans[0][0] // row_chunk, -(-spans[0][1] // row_chunk)):
        for j in range(spans[1][0] // column_chunk, -(-spans[1][1] // column_chunk)):
            try:
                array[i * row_chunk:(i + 1) * row_chunk, j * column_chunk:(j + 1) * column_chunk]
            except Exception as chunk_error:
                raise ValueError(
                    f"zarr store {_store_name(array)}: chunk {_chunk_separator(array).join((str(i), str(j)))} "
                    f"cannot be read ({type(chunk_error).__name__}: {chunk_error})") from error


def _chunk_separator(array):
    """The separator of the array's chunk keys ("." as in "3.4", or "/")."""
    prefix = f"{array.path}/" if array.path else ""
    metadata = json.loads(bytes(array.store[prefix + ".zarray"]))
    return metadata.get("dimension_separator") or "."


def _chunk_keys(shape, chunks, separator="."):
    counts = [-(-size // chunk) for size, chunk in zip(shape, chunks)]
    return [f"{i}{separator}{j}" for i in range(counts[0]) for j in range(counts[1])]


class _SourceFingerprint:
    """What identifies the source's contents without reading them all.  For
    a store in a folder: every file's name, size, inode and modification
    time (zarr writes a chunk to a new file and renames it over the old, so
    a rewritten chunk shows).  Other stores get a fingerprint of their own
    each time, so a killed run on them is never resumed.  Taking it also
    checks that every chunk is stored: zarr reads a missing chunk as the
    fill value, and erosion would carry that value on without a word."""

    def __init__(self, source):
        self.source = source
        folder = _source_dir(source)
        self.folder = folder if folder is not None and folder.is_dir() else None
        keys = _chunk_keys(source.shape, source.chunks, _chunk_separator(source))
        if self.folder is not None:
            files = self._files()
            self.digest = self._digest(files)
            missing = [key for key in keys if key not in files]
        else:
            self.digest = uuid.uuid4().hex
            prefix = f"{source.path}/" if source.path else ""
            missing = [key for key in keys if prefix + key not in source.chunk_store]
        if missing:
            raise ValueError(
                f"source {_store_name(source)}: chunk {missing[0]} is missing ({len(missing)} of "
                f"{len(keys)} chunks are), and zarr would read it as the fill value "
                f"{source.fill_value}: every chunk must be stored (zarr leaves out chunks that "
                f"hold only the fill value when write_empty_chunks=False)")

    def _files(self):
        files = {}
        for folder, _, names in os.walk(self.folder):
            for name in names:
                path = os.path.join(folder, name)
                status = os.lstat(path)
                key = os.path.relpath(path, self.folder).replace(os.sep, "/")
                files[key] = (status.st_size, status.st_ino, status.st_mtime_ns)
        return files

    @staticmethod
    def _digest(files):
        return hashlib.sha256(json.dumps(sorted(files.items())).encode()).hexdigest()

    def check_unchanged(self):
        if self.folder is not None and self._digest(self._files()) != self.digest:
            raise RuntimeError(f"the source {self.folder} changed while it was being read; "
                               "the run was stopped and nothing was kept")


# The names of a run's work: its folder beside the target (progress file
# and result store), its scratch store, and (only where the file system
# cannot exchange two names) the old target while the new takes its place.
_RUN_FOLDER = ".partial-"
_SCRATCH_STORE = ".scratch-"
_REPLACED_TARGET = ".replaced-"


def _named(folder, target, infix):
    return sorted(pathlib.Path(folder).glob(glob.escape(target.name + infix) + "*"))


class _StoreRun:
    """One erode_store run's work on disk: the folder "<target>.partial-<id>"
    with the progress file and the result store, and the scratch store
    "<target>.scratch-<id>".  The process that runs it holds an exclusive
    lock (flock) on the folder, which the kernel drops when the process
    ends however it ends; a folder nobody holds is a killed run's."""

    def __init__(self, folder, lock, progress):
        self.folder = folder
        self.placed = False
        self._lock = lock
        self._progress = progress

    @property
    def done(self):
        return self._progress["done"]

    @property
    def complete(self):
        return self._progress["result"] is not None

    @property
    def scratch(self):
        scratch = self._progress["scratch"]
        return None if scratch is None else pathlib.Path(scratch)

    @classmethod
    def claim(cls, target, arguments, rounds, scratch_dir, overwrite):
        """The run to carry on: a killed run with the same arguments, or a
        new one.  Removes the work of killed runs with other arguments;
        refuses a target that another live run is writing, and an existing
        target unless overwrite."""
        with _folder_lock(target.parent):
            adopted = cls._clear_leftovers(target, arguments, scratch_dir)
            if adopted is not None and adopted.placed:
                return adopted
            try:
                if not overwrite and os.path.lexists(target):
                    raise FileExistsError(errno.EEXIST, f"target {target} exists; pass "
                                                        "overwrite=True to replace it")
                if adopted is not None:
                    return adopted
                return cls._create(target, arguments, rounds, scratch_dir)
            except BaseException:
                if adopted is not None:
                    adopted.release()
                raise

    @classmethod
    def _clear_leftovers(cls, target, arguments, scratch_dir):
        """Removes what killed runs on the target left, but for the run with
        these arguments if it can carry on, which is returned (locked)."""
        adopted = None
        try:
            for folder in _named(target.parent, target, _RUN_FOLDER):
                try:
                    lock = _lock_folder(folder)
                except (FileNotFoundError, NotADirectoryError):
                    continue
                if lock is None:
                    raise FileExistsError(
                        errno.EEXIST, f"target {target} is being written by another erode_store "
                                      f"run (its work is in {folder})")
                run = cls(folder, lock, _read_progress(folder))
                if adopted is None and run._resumes(arguments, target):
                    adopted = run
                else:
                    run.remove()
            # Scratch stores whose run folder has gone.
            folders = {target.parent} | ({scratch_dir} if scratch_dir is not None else set())
            for folder in folders:
                for path in _named(folder, target, _SCRATCH_STORE):
                    if adopted is None or path != adopted.scratch:
                        _remove_tree(path)
            replaced = _named(target.parent, target, _REPLACED_TARGET)
            if replaced and not (adopted is not None and adopted.complete):
                # A run that did not finish had moved the old target aside
                # (earlier versions one level down, to "<target>.replaced-*/old").
                if not os.path.lexists(target):
                    aside = replaced[-1]
                    if not (aside / ".zarray").exists() and (aside / "old").is_dir():
                        aside = aside / "old"
                    os.rename(aside, target)
                for path in replaced:
                    _remove_tree(path)
        except BaseException:
            if adopted is not None:
                adopted.release()
            raise
        return adopted

    @classmethod
    def _create(cls, target, arguments, rounds, scratch_dir):
        run_id = uuid.uuid4().hex[:16]
        folder = target.parent / f"{target.name}{_RUN_FOLDER}{run_id}"
        with _labelled_errors("the target's folder", target.parent, f"creating {folder}"):
            os.mkdir(folder)
        run = cls(folder, _lock_folder(folder), {
            "arguments": arguments, "rounds": rounds, "done": 0, "result": None,
            "scratch": None if scratch_dir is None else
                       str(scratch_dir / f"{target.name}{_SCRATCH_STORE}{run_id}"),
            "writer": {"pid": os.getpid(), "host": socket.gethostname()}})
        try:
            run._record()
        except BaseException:
            run.remove()
            raise
        return run

    def _resumes(self, arguments, target):
        progress = self._progress
        if progress is None or progress.get("arguments") != arguments:
            return False
        if self.complete:
            if _identity(self.folder / "result") == progress["result"]:
                return True
            self.placed = _identity(target) == progress["result"]
            return self.placed
        stores = [self.folder / "result"] + ([self.scratch] if self.scratch else [])
        return progress["done"] > 0 and all((store / ".zarray").is_file() for store in stores)

    def open_stores(self, zarr, shape, chunks, compressor):
        """The result and scratch stores (_OutputStore), with their zarr
        arrays made if new."""
        stores = {}
        for name, path, label, role, folder in (
                ("result", self.folder / "result", "partial result", "the target's folder",
                 self.folder.parent),
                ("scratch", self.scratch, "scratch store", "the scratch folder",
                 self.scratch.parent if self.scratch else None)):
            if path is None:
                continue
            stores[name] = _OutputStore(path, label, role, folder)
            if (path / ".zarray").is_file():
                continue
            with _labelled_errors(role, folder, f"creating the {label} {path}"):
                path.mkdir(exist_ok=True)
            zarr.open_array(stores[name], mode="w", shape=shape, chunks=chunks, dtype="<f8",
                            compressor=compressor, fill_value=np.nan, write_empty_chunks=True)
        return stores

    def completed_round(self, store, shape, chunks, tasks):
        """Records that a round has written every chunk of `store`, once
        every process that wrote them has flushed them to the disk."""
        present = set(os.listdir(store.path))
        missing = [key for key in _chunk_keys(shape, chunks) if key not in present]
        if missing:
            raise RuntimeError(f"the round left chunk {missing[0]} of {store.path} unwritten "
                               f"({len(missing)} chunks)")
        tasks.everywhere(store.flush)
        self._record(done=self.done + 1)

    def place(self, store, target, overwrite):
        """Puts the finished result under the target's name: with overwrite,
        in one exchange with the old target, which is then removed."""
        result = self.folder / "result"
        store.flush()
        if self.scratch is not None:
            _remove_tree(self.scratch)
        self._record(scratch=None, result=_identity(result))
        with _labelled_errors("the target's folder", target.parent,
                              f"moving the result into place at {target}"):
            if overwrite and os.path.lexists(target):
                if not _rename(result, target, _RENAME_EXCHANGE):
                    replaced = target.parent / (target.name + _REPLACED_TARGET
                                                + self.folder.name.rpartition("-")[2])
                    os.rename(target, replaced)
                    _fsync_folder(target.parent)
                    os.rename(result, target)
            elif not _rename(result, target, _RENAME_NOREPLACE):
                if os.path.lexists(target):
                    _raise_target_appeared(target)
                os.rename(result, target)
            _fsync_folder(target.parent)
        self.placed = True
        for path in _named(target.parent, target, _REPLACED_TARGET):
            _remove_tree(path)

    def remove(self):
        """Removes the run's work (the old target too, after an exchange)."""
        if self._progress is not None and self.scratch is not None:
            _remove_tree(self.scratch)
        _remove_tree(self.folder)
        self.release()

    def release(self):
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def _record(self, **changes):
        """Writes the progress file anew: to a new file, flushed, renamed
        over the old one, so that it always holds one whole record."""
        self._progress.update(changes)
        path = self.folder / "progress.json"
        with _labelled_errors("the target's folder", self.folder.parent,
                              f"recording the progress in {path}"):
            with open(path.with_suffix(".new"), "w") as file:
                json.dump(self._progress, file)
                file.flush()
                os.fsync(file.fileno())
            os.replace(path.with_suffix(".new"), path)
            _fsync_folder(self.folder)


def _read_progress(folder):
    try:
        with open(folder / "progress.json") as file:
            progress = json.load(file)
    except (OSError, ValueError):
        return None
    fields = {"arguments", "rounds", "done", "result", "scratch"}
    return progress if isinstance(progress, dict) and fields <= progress.keys() else None


def _identity(path):
    try:
        status = os.lstat(path)
    except OSError:
        return None
    return [status.st_dev, status.st_ino]


def _lock_folder(folder):
    """An open descriptor of the folder holding an exclusive flock on it,
    or None when another process holds it."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        return None
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


@contextlib.contextmanager
def _folder_lock(folder):
    """Holds runs on targets in `folder` apart while one of them looks for
    the work of others and claims its own."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


def _fsync_folder(path):
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


def _libc_syncfs(descriptor):
    function = getattr(ctypes.CDLL(None, use_errno=True), "syncfs", None)
    if function is None:
        os.sync()
        return 0
    function.argtypes = [ctypes.c_int]
    return function(descriptor)


_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2


def _rename(old, new, flag):
    """renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE: True when done,
    False where the system or the file system does not offer it.  An
    existing `new` under RENAME_NOREPLACE raises FileExistsError."""
    function = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)
    if function is None:
        return False
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    here = -100  # AT_FDCWD
    if function(here, os.fsencode(old), here, os.fsencode(new), flag) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    if code == errno.EEXIST:
        _raise_target_appeared(new)
    raise OSError(code, os.strerror(code), str(old), None, str(new))


def _raise_target_appeared(target):
    raise FileExistsError(errno.EEXIST, f"target {target} appeared while this run was working "
                                        "(another run or program made it); the result was not "
                                        "kept: pass overwrite=True to replace it")


@contextlib.contextmanager
def _labelled_errors(role, folder, action):
    try:
        yield
    except OSError as error:
        raise _labelled(error, role, folder, action) from error


def _labelled(error, role, folder, action=None):
    """The error again, saying which folder is full or read-only, and what
    was being written; errors of other kinds are left as they are."""
    code = error.errno
    says = {errno.ENOSPC: "is full", errno.EDQUOT: "is full",
            errno.EFBIG: "does not take a file this large",
            errno.EROFS: "is on a read-only file system",
            errno.EACCES: "cannot be written to", errno.EPERM: "cannot be written to",
            errno.EIO: "gave an input/output error"}.get(code)
    if says is None:
        return error
    doing = f" ({action})" if action else ""
    return type(error)(code, f"{role} {folder} {says}: {os.strerror(code)}{doing}")


class _OutputStore(collections.abc.MutableMapping):
    """A zarr directory store for erode_store's own stores.  Each file is
    written under a temporary name and renamed into place; flush() puts
    what a process wrote on the disk, so that a round recorded as complete
    survives a crash of the machine.  A store whose folder was removed is
    never made again, and a failed write says which store it was and which
    folder is full or read-only."""

    def __init__(self, path, label, role, folder):
        self.path, self.label, self.role, self.folder = str(path), label, role, str(folder)

    def __getitem__(self, key):
        try:
            with open(os.path.join(self.path, key), "rb") as file:
                return file.read()
        except (FileNotFoundError, IsADirectoryError):
            raise KeyError(key) from None

    def __setitem__(self, key, value):
        from numcodecs.compat import ensure_contiguous_ndarray_like

        if not os.path.isdir(self.path):
            raise FileNotFoundError(errno.ENOENT, f"{os.strerror(errno.ENOENT)}: the {self.label} "
                                                  f"{self.path} was removed during the run")
        path = os.path.join(self.path, key)
        temporary = f"{path}.{uuid.uuid4().hex}.partial"
        try:
            try:
                with open(temporary, "wb") as file:
                    file.write(ensure_contiguous_ndarray_like(value))
                    # Starts writing the file out now, while the tasks still
                    # compute, so that the flush at the round's end has less
                    # to wait for.
                    os.posix_fadvise(file.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
                os.replace(temporary, path)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.remove(temporary)
                raise
        except OSError as error:
            raise _labelled(error, self.role, self.folder,
                            f"writing the {self.label} {self.path}") from error

    def flush(self):
        """Writes out everything this process left in the page cache for
        the store's file system (syncfs: one flush of the file system costs
        far less than one fsync per chunk file), and reports the write-back
        errors the kernel kept for it."""
        with _labelled_errors(self.role, self.folder, f"flushing the {self.label} {self.path}"):
            descriptor = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
            try:
                if _libc_syncfs(descriptor) != 0:
                    code = ctypes.get_errno()
                    raise OSError(code, os.strerror(code), self.path)
            finally:
                os.close(descriptor)

    def __delitem__(self, key):
        try:
            os.remove(os.path.join(self.path, key))
        except FileNotFoundError:
            raise KeyError(key) from None

    def __contains__(self, key):
        return os.path.isfile(os.path.join(self.path, key))

    def __iter__(self):
        return iter(sorted(name for name in os.listdir(self.path) if not name.endswith(".partial")))

    def __len__(self):
        return sum(1 for _ in self)


@contextlib.contextmanager
def _signals_end_the_call():
    """SIGTERM and SIGHUP, left at Python's defaults, would end the process
    on the spot and leave the run's stores behind; during the run they raise
    SystemExit(128 + signal) as Ctrl-C raises KeyboardInterrupt, so that
    the run cleans up before the process ends."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def end(number, frame):
        raise SystemExit(128 + number)

    replaced = {}
    for number in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) == signal.SIG_DFL:
            replaced[number] = signal.signal(number, end)
    try:
        yield
    finally:
        for number, handler in replaced.items():
            signal.signal(number, handler)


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
