"""erode_store: erosion from a zarr store to a new one, in rounds, for grids
larger than memory, resumable after a kill; its files are kept safe by
terrainkit.outputs (flushes, renames that cannot replace, locks, messages).
"""

import collections
import collections.abc
import contextlib
import errno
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
import dask.base
import dask.local

from .. import _checks, outputs
from ..libraries import MAX_CELLS, default_libraries
from ..parallel import halo_width
from .arrays import round_passes
from .cluster import MMAP_CEILING

# erode_store works on blocks whose halo'd region stays below the workers'
# mmap ceiling (cluster.WORKER_MALLOC_ENVIRONMENT: region and snapshot then
# live on the heap); a little less than that of float64 leaves room for
# malloc's own header.
_STORE_REGION_CELLS = MMAP_CEILING // 8 - 4096

_AXES = ("rows", "columns")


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
    passes = round_passes(passes_per_round, iterations)
    target = _target_path(target, source)
    chunks = _shape_pair("chunks", source.chunks if chunks is None else chunks)
    if isinstance(compressor, str) and compressor == "source":
        compressor = source.compressor
    rounds = [min(passes, iterations - done) for done in range(0, max(iterations, 0), passes)] or [0]
    block = _store_block(source.shape, chunks, 2 * max(rounds), block)
    scratch_dir = _scratch_folder(target, scratch_dir, source)
    outputs.check_folder_writable(target.parent, "the target's folder")
    if len(rounds) > 1:
        outputs.check_folder_writable(scratch_dir, "the scratch folder")

    fingerprint = _SourceFingerprint(source)
    # As the progress file will hold them, to compare with a killed run's.
    arguments = json.loads(json.dumps({
        "source": fingerprint.digest, "shape": source.shape, "rate": rate.hex(),
        "iterations": iterations, "passes_per_round": passes, "chunks": chunks, "block": block,
        "compressor": None if compressor is None else compressor.get_config(),
        "scratch_dir": str(scratch_dir)}))
    # The folder that claim makes is named here before it exists, so that a
    # signal that comes while it is made, before claim returns its run,
    # still removes it.
    made = []
    run = None
    try:
        with _signals_end_the_call():
            # Before the run's folder is made: it imports distributed, which
            # takes a while, and a signal then would leave the folder behind.
            tasks = _StoreTasks()
            run = _StoreRun.claim(target, arguments, len(rounds), scratch_dir if len(rounds) > 1 else None,
                                  overwrite, made)
            if run.placed:
                # A run with these arguments was killed after its result was in place.
                run.remove()
                return zarr.open_array(str(target), mode="r")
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
        if run is None:
            # No task ran: only the folder that claim was making, if any.
            for folder in made:
                _remove_tree(folder)
            raise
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
        default_libraries().erode_in_tiles(grid, rate, passes, 1)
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
    a store in a folder: every file's name, size, device, inode,
    modification time and status-change time.  zarr writes a chunk to a
    new file and renames it over the old, so a rewritten chunk shows in its
    inode; a file rewritten in place shows in its status-change time, which
    any write sets and which, unlike the modification time, no user can put
    back.  Other stores get a fingerprint of their own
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
                files[key] = (status.st_size, status.st_dev, status.st_ino, status.st_mtime_ns,
                              status.st_ctime_ns)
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
    def claim(cls, target, arguments, rounds, scratch_dir, overwrite, made):
        """The run to carry on: a killed run with the same arguments, or a
        new one.  Removes the work of killed runs with other arguments;
        refuses a target that another live run is writing, and an existing
        target unless overwrite.  The folder of a new run is added to the
        list `made` before it is made."""
        with outputs.folder_lock(target.parent):
            adopted = cls._clear_leftovers(target, arguments, scratch_dir)
            if adopted is not None and adopted.placed:
                return adopted
            try:
                if not overwrite and os.path.lexists(target):
                    raise FileExistsError(errno.EEXIST, f"target {target} exists; pass "
                                                        "overwrite=True to replace it")
                if adopted is not None:
                    return adopted
                return cls._create(target, arguments, rounds, scratch_dir, made)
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
                    lock = outputs.try_lock(folder)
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
    def _create(cls, target, arguments, rounds, scratch_dir, made):
        run_id = uuid.uuid4().hex[:16]
        folder = target.parent / f"{target.name}{_RUN_FOLDER}{run_id}"
        made.append(folder)
        with outputs.labelled_errors("the target's folder", target.parent, f"creating {folder}"):
            os.mkdir(folder)
        run = cls(folder, outputs.try_lock(folder), {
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
            with outputs.labelled_errors(role, folder, f"creating the {label} {path}"):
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
        with outputs.labelled_errors("the target's folder", target.parent,
                                     f"moving the result into place at {target}"), \
                outputs.folder_lock(target.parent):
            if overwrite and os.path.lexists(target):
                if not outputs.exchange(result, target):
                    replaced = target.parent / (target.name + _REPLACED_TARGET
                                                + self.folder.name.rpartition("-")[2])
                    os.rename(target, replaced)
                    outputs.fsync_folder(target.parent)
                    os.rename(result, target)
            else:
                try:
                    outputs.rename_no_replace(result, target)
                except FileExistsError:
                    _raise_target_appeared(target)
            outputs.fsync_folder(target.parent)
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
        with outputs.labelled_errors("the target's folder", self.folder.parent,
                              f"recording the progress in {path}"):
            with open(path.with_suffix(".new"), "w") as file:
                json.dump(self._progress, file)
                file.flush()
                os.fsync(file.fileno())
            os.replace(path.with_suffix(".new"), path)
            outputs.fsync_folder(self.folder)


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


def _remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


def _raise_target_appeared(target):
    raise FileExistsError(errno.EEXIST, f"target {target} appeared while this run was working "
                                        "(another run or program made it); the result was not "
                                        "kept: pass overwrite=True to replace it")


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
            raise outputs.labelled(error, self.role, self.folder,
                            f"writing the {self.label} {self.path}") from error

    def flush(self):
        """Writes out everything this process left in the page cache for
        the store's file system (syncfs: one flush of the file system costs
        far less than one fsync per chunk file), and reports the write-back
        errors the kernel kept for it."""
        with outputs.labelled_errors(self.role, self.folder, f"flushing the {self.label} {self.path}"):
            outputs.syncfs(self.path)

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
