"""Erosion and masks spread over threads, with the same bits as one native
call.

The threads are tilework.so's: each call starts the threads it uses, runs
them with the interpreter lock released, and joins every one of them before
it returns, so an error is raised only once no thread of the call still runs,
and calls from several Python threads at once share nothing.  tilework.so
computes no value itself: it calls the erosion and mask exports that the
binding passes to it, so the bits are those of the libraries loaded.

Erosion in tiles.  In one pass a cell's new value depends only on snapshot
values within two cells of it (its own choice reads its eight neighbours; a
neighbour that may give to it reads theirs), and the amounts reach a cell in
the row-major order of the cells that give them, which a rectangle of cells
keeps.  So k passes over a tile, extended by 2k cells of the grid on every
side where it was cut (and by nothing where it meets the grid's own edge),
leave the tile's own cells exactly as k passes over the whole grid would.
The grid is eroded in rounds of k passes; in each, every tile is copied with
its halo into a buffer of its thread's own, small enough that the buffer and
the snapshot that each pass takes of it stay in the core's private cache,
eroded there, and its own cells written back (tilework.h tells how the halo
is read from where the round's starting values still are).
"""

import errno
import os
import threading

import numpy as np

from . import _checks
from ._native import tilework_layout

# Cells of the grid, on each side, that one pass's result at a cell depends on.
HALO_PER_PASS = 2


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


def halo_width(passes):
    """Cells of halo that `passes` passes need on each side of a cut, for
    tiles and Dask blocks alike."""
    return HALO_PER_PASS * passes


def _export_address(function):
    import ctypes
    return ctypes.cast(function, ctypes.c_void_p).value


def _raise_for(status, name, what, threads):
    """The exception for a tilework status other than 0."""
    if status == errno.ENOMEM:
        raise MemoryError(f"{name}: the buffers for {what} on {threads} threads cannot be allocated")
    if status == errno.EAGAIN:
        raise RuntimeError(f"{name}: cannot start {threads} threads for {what} "
                           f"({os.strerror(status)}); pass threads=1 or fewer threads")
    raise ValueError(f"{name}: tilework refused {what} ({os.strerror(status)})")


def run_tasks(tasks, threads):
    """Runs every task on up to `threads` threads started for this call (the
    calling thread among them), each taking the next task not yet started,
    for host-side work that calls back into Python (reading and writing
    windows of a file).  A thread that cannot be started leaves its share to
    the others.  No task starts once one has failed, and the first failure
    (an interrupt included) is raised only when no helper of the call works
    any more, so that none still works on the caller's data afterwards.

    The call counts its working helpers itself rather than joining them:
    after an interrupt has cut Thread.join() short, a second join can
    return, and is_alive() read False, while the thread runs on."""
    pending = iter(tasks)
    changed = threading.Condition()
    failed = []
    state = {"working": 0, "over": False}

    def work():
        while True:
            with changed:
                task = None if failed or state["over"] else next(pending, None)
            if task is None:
                return
            try:
                task()
            except BaseException as error:
                with changed:
                    failed.append(error)
                return

    def helper():
        with changed:
            # A helper that starts once the call is over has nothing to do.
            if state["over"]:
                return
            state["working"] += 1
        try:
            work()
        finally:
            with changed:
                state["working"] -= 1
                changed.notify_all()

    try:
        for _ in range(min(threads, len(tasks)) - 1):
            try:
                threading.Thread(target=helper, name="terrainkit", daemon=True).start()
            except RuntimeError:
                break
        work()
    except BaseException as error:
        # An interrupt between tasks, or while helpers were started.
        with changed:
            failed.append(error)
    with changed:
        state["over"] = True
    while True:
        try:
            with changed:
                changed.wait_for(lambda: state["working"] == 0)
            break
        except KeyboardInterrupt as interrupt:
            # Interrupted while the helpers finish their tasks: no new task
            # starts, and the interrupt is raised once they have stopped.
            with changed:
                failed.append(interrupt)
    if failed:
        raise failed[0]


# -- erosion --------------------------------------------------------------

def erode_parallel(heights, rate, iterations, *, threads=None, passes_per_round=None,
                   tile_rows=None, tile_columns=None, libraries=None):
    """Erodes `heights` in place exactly as `erode` does, bit for bit, with
    the work spread over threads and done in tiles that stay in each core's
    cache.

    heights, rate, iterations: as for erode, with the same checks.
    threads: the most threads to use; None allows every core this process
        may run on.  A small grid uses fewer, since its passes take less time
        than more threads would cost to coordinate.
    passes_per_round: passes that every tile runs between two exchanges of
        its halo; None picks the measured default.
    tile_rows, tile_columns: a tile's own cells (without its halo); None
        picks a tile that stays, with its snapshot, in a core's private
        cache.
    libraries: the NumericLibraries to call (default: the module's own).
    A grid that fits in one tile is eroded by one native call.

    Raises MemoryError when the buffers cannot be allocated and RuntimeError
    when the threads cannot be started; in both cases nothing was read or
    written, and no thread of the call runs any more.  Under an address-space
    limit (RLIMIT_AS) with less room than about 130 MiB per thread, the
    erosion runs on the calling thread alone (see tilework.h)."""
    if libraries is None:
        from . import default_libraries
        libraries = default_libraries()
    heights = _checks.float64_array("heights", heights, [(None, None)], writes=True,
                                    max_size=_checks.INT32_MAX)
    rate = _checks.real("rate", rate)
    iterations = _checks.int32("iterations", iterations)
    threads = thread_count(threads)
    layout = tilework_layout(*(0 if value is None else _checks.int32(name, value, low=1)
                               for name, value in [("passes_per_round", passes_per_round),
                                                   ("tile_rows", tile_rows),
                                                   ("tile_columns", tile_columns)]))
    erode_in_tiles(libraries, heights, rate, iterations, threads, layout)


def erosion_threads(shape, iterations, *, threads=None, libraries=None):
    """The threads that erode_parallel, called now on a grid of `shape` with
    the default cut, erodes on: fewer than `threads` for a small grid, 1 for
    a grid that one call erodes."""
    if libraries is None:
        from . import default_libraries
        libraries = default_libraries()
    rows, columns = shape
    used = libraries._native["tilework_erode_threads"](
        rows, columns, _checks.int32("iterations", iterations), thread_count(threads), tilework_layout())
    return max(1, used)


def erode_in_tiles(libraries, heights, rate, iterations, threads, layout=None):
    """Runs tilework_erode on checked arguments: `heights` a C-contiguous,
    writeable float64 grid."""
    native = libraries._native
    rows, columns = heights.shape
    status = native["tilework_erode"](_export_address(native["slumpwork"]), heights.ctypes.data,
                                      rows, columns, rate, iterations, threads,
                                      tilework_layout() if layout is None else layout)
    if status != 0:
        _raise_for(status, "heights", f"eroding a {rows}x{columns} grid", threads)


# -- masks ----------------------------------------------------------------

_POINT_TYPES = {np.dtype(np.float64): 0, np.dtype(np.float32): 1}
_MASK_TYPES = {np.dtype(np.float64): 0, np.dtype(np.bool_): 2}


def mask_points(libraries, export, out, points, frame, world_to_camera, threads):
    """Writes the mask of `points` into `out` (both checked), on up to
    `threads` threads.  Points that are not float64 (N, 4) rows are
    converted a cache-sized piece at a time right before each native call,
    and a bool mask is filled from each call's float64 one the same way, so
    every call sees float64 (N, 4) rows and writes a float64 mask, as a
    single call over every point would."""
    count, columns = points.shape
    if count == 0:
        return
    native = libraries._native
    row_stride, column_stride = points.strides
    status = native["tilework_mask"](
        _export_address(native[export]), out.ctypes.data, _MASK_TYPES[out.dtype], points.ctypes.data,
        _POINT_TYPES[points.dtype], count, columns, row_stride, column_stride, frame.ctypes.data,
        world_to_camera.ctypes.data, threads)
    if status != 0:
        _raise_for(status, "points", f"the mask of {count} points", threads)


# -- line of sight -----------------------------------------------------------

_HEIGHT_TYPES = {np.dtype(np.float64): 0, np.dtype(np.float32): 1}


def sight_lines(libraries, visible, heights, eye, target_height, threads):
    """Runs tilework_line_of_sight on checked arguments: `visible` a
    C-contiguous bool grid shaped like `heights` (C-contiguous float64 or
    float32), eye three finite floats in grid coordinates."""
    rows, columns = heights.shape
    status = libraries._native["tilework_line_of_sight"](
        visible.ctypes.data, heights.ctypes.data, _HEIGHT_TYPES[heights.dtype], rows, columns, *eye,
        target_height, threads)
    if status != 0:
        _raise_for(status, "heights", f"the line of sight over a {rows}x{columns} grid", threads)
