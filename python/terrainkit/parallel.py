"""Erosion and masks spread over a pool of threads, with the same bits as one
native call.

The native calls release the interpreter lock, so a pool of Python threads
that each make native calls on their own memory keeps that many cores busy.

Erosion in row bands.  In one pass a cell's new value depends only on
snapshot values within two cells of it (its own choice reads its eight
neighbours; a neighbour that may give to it reads theirs), and the amounts
reach a cell in the row-major order of the cells that give them, which a band
of whole rows keeps.  So k passes over a band of rows, extended by 2k rows of
the grid on each side where the band was cut (and by nothing where it meets
the grid's own first or last row), leave the band's own rows exactly as k
passes over the whole grid would.  Each round runs k passes on every band
from the state the previous round left, and writes back only the band's own
rows.

Within a round the passes run one at a time, each on fewer rows: a pass
leaves wrong values only in the two rows next to each cut edge of what it
ran on, and the passes after it leave those rows out, which saves about half
the work of the halos.

A band's rows with their halo are copied into a buffer of the thread's own
and eroded there: the caller's grid is never handed to a native call in
pieces, since a call writes into its halo rows, which other bands read.  The
bands are grouped into runs of neighbours, one task each; the bands of a run
follow each other down the grid, each writing back its rows as soon as it is
eroded: the halo rows above a band were kept from the previous band's buffer
before that buffer was eroded (the carry), and the halo rows below it belong
to later bands of the same run, not yet written.  Only where two runs meet
are the rows within 2k of the cut copied aside before a round begins (the
strips), since the runs on either side may write them at any time.
"""

import concurrent.futures
import ctypes
import os
import threading

import numpy as np

from . import _checks

_double_p = ctypes.POINTER(ctypes.c_double)

# Cells of the grid, on each side, that one pass's result at a cell depends on.
HALO_PER_PASS = 2

# Erosion defaults, chosen with python/benchmarks/bench_parallel.py --tune.
# Passes per round: more passes share one exchange of halo rows (the copies
# in and out of the bands), fewer keep the halos (2k rows a side) thin.
PASSES_PER_ROUND = 8
# A band of about this many bytes of its own rows: with its halo it stays
# below the size from which malloc maps fresh pages for every block (so every
# pass's snapshot comes from the heap), and it is thick enough that the halos
# and the round's copies add little work.
BAND_BYTES = 8 << 20
# A band is never thinner than this many times its halo on one side, so that
# on wide grids the halos add little work.
MIN_BAND_TO_HALO = 4
# Cells a thread must have before another thread is worth its halos and its
# share of every round's hand-over: below about this many, a grid's passes
# take less time than the threads cost to coordinate.
MIN_CELLS_PER_THREAD = 1 << 17
# Runs of bands per thread: more than one lets a thread that finishes early
# take over work from one that a busy machine slows down.
RUNS_PER_THREAD = 2

# Masks: points converted per native call, into a buffer of each thread's
# own (2 MiB); the fewest points worth a task of their own; and tasks per
# thread, so that threads that a busy machine slows down take fewer.
CHUNK_POINTS = 65536
MIN_POINTS_PER_THREAD = 65536
MASK_TASKS_PER_THREAD = 4


def usable_cores():
    """The number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def thread_count(threads):
    """`threads` checked; None stands for every core the process may use."""
    if threads is None:
        return usable_cores()
    return _checks.int32("threads", threads, low=1)


def _address(array, offset=0):
    return ctypes.cast(array.ctypes.data + offset, _double_p)


_pool = None
_pool_size = 0
_pool_process = None
_pool_lock = threading.Lock()


def _shared_pool(workers):
    """A pool of at least `workers` threads, started once per process and
    kept, so that a call pays no thread start-up.  A child process made by
    fork has none of its parent's threads and starts its own pool."""
    global _pool, _pool_size, _pool_process
    with _pool_lock:
        if _pool is None or _pool_size < workers or _pool_process != os.getpid():
            if _pool is not None and _pool_process == os.getpid():
                _pool.shutdown(wait=False)
            _pool_size = max(workers, usable_cores())
            _pool = concurrent.futures.ThreadPoolExecutor(_pool_size, thread_name_prefix="terrainkit")
            _pool_process = os.getpid()
        return _pool


def _run(tasks, threads):
    """Runs every task, on up to `threads` threads (the calling thread among
    them), each taking the next task not yet started; re-raises the first
    failure once every thread has stopped."""
    workers = min(threads, len(tasks))
    if workers <= 1:
        for task in tasks:
            task()
        return
    pending = iter(tasks)
    lock = threading.Lock()
    failed = []

    def work():
        while not failed:
            with lock:
                task = next(pending, None)
            if task is None:
                return
            try:
                task()
            except BaseException as error:
                failed.append(error)
                raise

    helpers = [_shared_pool(workers - 1).submit(work) for _ in range(workers - 1)]
    try:
        work()
    finally:
        concurrent.futures.wait(helpers)
    if failed:
        raise failed[0]


# -- erosion --------------------------------------------------------------

def erode_parallel(heights, rate, iterations, *, threads=None, passes_per_round=None,
                   band_rows=None, libraries=None):
    """Erodes `heights` in place exactly as `erode` does, bit for bit, with
    the work spread over threads.

    heights, rate, iterations: as for erode, with the same checks.
    threads: the most threads to use; None allows every core this process
        may run on.  Unless band_rows is given, a small grid uses fewer, one
        per MIN_CELLS_PER_THREAD cells, since its passes take less time than
        more threads would cost to coordinate.
    passes_per_round: passes that every band runs between two exchanges of
        halo rows; None picks the measured default.
    band_rows: rows of the grid that one native call owns; None picks a
        band that stays in a core's cache.
    libraries: the NumericLibraries to call (default: the module's own).
    A grid that fits in one band is eroded by one native call."""
    if libraries is None:
        from . import default_libraries
        libraries = default_libraries()
    heights = _checks.float64_array("heights", heights, [(None, None)], writes=True,
                                    max_size=_checks.INT32_MAX)
    rate = _checks.real("rate", rate)
    iterations = _checks.int32("iterations", iterations)
    threads = thread_count(threads)
    passes = (PASSES_PER_ROUND if passes_per_round is None
              else _checks.int32("passes_per_round", passes_per_round, low=1))
    if band_rows is not None:
        band_rows = _checks.int32("band_rows", band_rows, low=1)
    native = libraries._native["slumpwork"]
    _erode_in_bands(native, heights, rate, iterations, threads, passes, band_rows,
                    halo_width)


def halo_width(passes):
    """Cells of halo that `passes` passes need on each side of a cut, for
    row bands and tiles alike."""
    return HALO_PER_PASS * passes


def default_band_rows(rows, columns, passes, threads, band_bytes=None):
    """Rows of the band that `erode_parallel` picks: about `band_bytes`, and
    no more than gives every thread a band, but never so thin that the halo
    outweighs the band."""
    band_bytes = BAND_BYTES if band_bytes is None else band_bytes
    by_size = min(band_bytes // (8 * max(columns, 1)), -(-rows // threads))
    return max(by_size, MIN_BAND_TO_HALO * halo_width(passes), 1)


def _erode_in_bands(native, heights, rate, iterations, threads, passes, band_rows, halo_for):
    rows, columns = heights.shape
    if iterations <= 0 or heights.size == 0:
        return
    passes = min(passes, iterations)
    if band_rows is None:
        threads = min(threads, max(1, heights.size // MIN_CELLS_PER_THREAD))
        band_rows = default_band_rows(rows, columns, passes, threads)
    band_count = -(-rows // band_rows)
    if band_count <= 1:
        native(_address(heights), heights.size, rate, iterations, columns, rows)
        return
    # Bands of equal height (within one row), grouped into runs of
    # consecutive bands, one run per task.
    cuts = [rows * i // band_count for i in range(band_count + 1)]
    run_count = min(band_count, threads * RUNS_PER_THREAD if threads > 1 else 1)
    run_cuts = [band_count * i // run_count for i in range(run_count + 1)]
    runs = [list(zip(cuts[a:b], cuts[a + 1:b + 1])) for a, b in zip(run_cuts, run_cuts[1:])]
    widest = max(b - a for a, b in zip(cuts, cuts[1:]))
    most_halo = halo_for(passes)
    # A band buffer per thread, made on its first task of the call; a carry
    # per run, which holds rows from one round's band to the next band.
    scratch = threading.local()
    carries = [np.empty((most_halo, columns)) for _ in runs]
    strips = {run[0][0]: np.empty((2 * most_halo, columns)) for run in runs[1:]}

    def save_strip(cut, halo):
        first = max(0, cut - halo)
        strip = strips[cut]
        np.copyto(strip[:min(rows, cut + halo) - first], heights[first:cut + halo])
        return first

    def erode_run(run_index, passes_now, halo, strip_starts):
        run = runs[run_index]
        if not hasattr(scratch, "buffer"):
            scratch.buffer = np.empty((widest + 2 * most_halo, columns))
        buffer, carry = scratch.buffer, carries[run_index]
        run_start, run_end = run[0][0], run[-1][1]
        for number, (start, end) in enumerate(run):
            first, stop = max(0, start - halo), min(rows, end + halo)
            band = buffer[:stop - first]
            # The halo above: the previous round's rows, which an earlier
            # band of this run, or the run above, may have overwritten.
            if start > first:
                if number == 0:
                    strip_first = strip_starts[run_start]
                    band[:start - first] = strips[run_start][first - strip_first:start - strip_first]
                else:
                    band[:start - first] = carry[:start - first]
            band[start - first:end - first] = heights[start:end]
            # The halo below: later bands of this run, not yet written back,
            # then the strip of the run below.
            own_end = min(stop, run_end)
            band[end - first:own_end - first] = heights[end:own_end]
            if stop > run_end:
                strip_first = strip_starts[run_end]
                band[run_end - first:stop - first] = strips[run_end][run_end - strip_first:stop - strip_first]
            # The next band's halo above, taken before this band is eroded.
            kept = max(0, end - halo)
            carry[:end - kept] = band[kept - first:end - first]
            # One pass at a time, each on the rows that are still exact: a
            # pass spoils the two rows next to a cut edge, which the passes
            # after it no longer need.  The grid's own edges are not cut.
            cut_above, cut_below = first > 0, stop < rows
            height = stop - first
            for done in range(passes_now):
                top = HALO_PER_PASS * done if cut_above else 0
                bottom = height - HALO_PER_PASS * done if cut_below else height
                native(_address(band, 8 * columns * top), (bottom - top) * columns, rate, 1,
                       columns, bottom - top)
            heights[start:end] = band[start - first:end - first]

    remaining = iterations
    while remaining > 0:
        passes_now = min(passes, remaining)
        halo = halo_for(passes_now)
        strip_starts = {}

        def save(cut, halo=halo):
            strip_starts[cut] = save_strip(cut, halo)

        _run([lambda cut=cut: save(cut) for cut in strips], threads)
        _run([lambda i=i, p=passes_now, h=halo: erode_run(i, p, h, strip_starts)
              for i in range(len(runs))], threads)
        remaining -= passes_now


# -- masks ----------------------------------------------------------------

def _point_copies(points, staged):
    """(destination, source) pairs of arrays, indexed by point, whose copies
    fill the first columns of `staged` (float64 (chunk, 4) rows) from
    `points`.  Rows stored one after another are copied two values at a time,
    as complex numbers (x with y, z with w), which numpy converts faster than
    single columns; columns stored one after another are copied a column at a
    time."""
    columns = points.shape[1]
    if not points.flags.c_contiguous:
        return [(staged[:, c], points[:, c]) for c in range(columns)]
    pair = np.complex64 if points.dtype == np.float32 else np.complex128
    staged_pairs = staged.view(np.complex128)
    if columns == 4:
        return [(staged_pairs, points.view(pair))]
    return [(staged_pairs[:, 0], points[:, :2].view(pair)[:, 0]), (staged[:, 2], points[:, 2])]


def _void_pointers(function):
    """The same native function, with every pointer argument taken as a plain
    address: cheaper to call many times than building a ctypes pointer for
    every argument.  Calls still release the interpreter lock."""
    arguments = [ctypes.c_void_p if argument is _double_p else argument
                 for argument in function.argtypes]
    return ctypes.CFUNCTYPE(function.restype, *arguments)(ctypes.cast(function, ctypes.c_void_p).value)


def mask_points(native, out, points, frame, world_to_camera, threads):
    """Writes the mask of `points` into `out` (both checked), on up to
    `threads` threads.  Points that are not float64 (N, 4) rows, and masks
    that are not float64, pass through small buffers of each thread's own, a
    chunk at a time; each native call sees float64 (N, 4) rows and writes a
    float64 mask, as a single call over every point would."""
    count = points.shape[0]
    if count == 0:
        return
    native = _void_pointers(native)
    reads_directly = (points.dtype == np.float64 and points.shape[1] == 4
                      and points.flags.c_contiguous)
    writes_directly = out.dtype == np.float64
    points_at, out_at = points.ctypes.data, out.ctypes.data
    frame_at, matrix_at = frame.ctypes.data, world_to_camera.ctypes.data
    parts = max(1, min(threads * MASK_TASKS_PER_THREAD, count // MIN_POINTS_PER_THREAD))
    bounds = [count * i // parts for i in range(parts + 1)]

    chunk = min(CHUNK_POINTS, -(-count // parts))
    # Buffers of each thread's own, made on its first task of the call and
    # kept for its other tasks.
    scratch = threading.local()

    def staging():
        if not hasattr(scratch, "mask"):
            scratch.points_at, scratch.copies = None, []
            if not reads_directly:
                staged = np.empty((chunk, 4))
                staged[:, 3] = 1.0
                scratch.points_at, scratch.copies = staged.ctypes.data, _point_copies(points, staged)
                scratch.points = staged
            scratch.mask = None if writes_directly else np.empty(chunk)
        return scratch.points_at, scratch.copies, scratch.mask

    def mask_part(first, stop):
        if reads_directly and writes_directly:
            native(out_at + 8 * first, points_at + 32 * first, stop - first, frame_at, matrix_at)
            return
        staged_points_at, copies, staged_mask = staging()
        staged_mask_at = None if staged_mask is None else staged_mask.ctypes.data
        for begin in range(first, stop, chunk):
            n = min(chunk, stop - begin)
            if reads_directly:
                chunk_at = points_at + 32 * begin
            else:
                for destination, source in copies:
                    np.copyto(destination[:n], source[begin:begin + n])
                chunk_at = staged_points_at
            if writes_directly:
                native(out_at + 8 * begin, chunk_at, n, frame_at, matrix_at)
            else:
                native(staged_mask_at, chunk_at, n, frame_at, matrix_at)
                np.copyto(out[begin:begin + n], staged_mask[:n], casting="unsafe")

    _run([lambda a=a, b=b: mask_part(a, b) for a, b in zip(bounds, bounds[1:])], threads)
