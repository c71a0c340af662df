"""Erosion and masks of grids larger than memory, a window at a time.

    import terrainkit.windowed as tkw

    budget = tkw.default_max_memory()
    if not tkw.fits_in_memory(shape, budget):
        tkw.erode_windows(shape, read, write, rate=0.25, passes=64, max_memory=budget)

The caller owns the files: `read(row0, row1, col0, col1)` returns the
heights of a window as float64 (NaN where there is no data), and
`write(row0, col0, block)` stores a window of results.  Both are called from
worker threads, but never two at once, so a single open dataset (a rasterio
one, say) can serve them.

How the erosion is split.  k passes over a rectangle of the grid, extended
by 2k cells on every side where it was cut (by nothing where it meets the
grid's border), leave the rectangle's own cells bit for bit as k passes over
the whole grid would (see terrainkit.parallel).  So the passes run in rounds
of k: every tile of a round is read with its halo from the grid that the
previous round left, eroded by one native call in a buffer of its thread's
own, and only its own cells are written to the round's result.  The first
round reads through `read`, the last writes through `write`, and the rounds
between keep their grids in scratch files, two at most, read and written
with positioned I/O so that no more of them is resident than one tile per
thread.

What is resident.  Per thread: the tile's buffer with its halo, the
snapshot that the native call takes of it, and one more grid of that size
for the caller's read or write to convert through; the tiles are sized so
that these, on every thread, stay within `max_memory`.
"""

import errno
import math
import os
import resource
import tempfile
import threading

import numpy as np

from . import _checks
from .libraries import MAX_CELLS, default_libraries
from .outputs import size_text
from .parallel import halo_width, run_tasks, thread_count
from .progress import QUIET

__all__ = [
    "MEMORY_SHARE", "SCRATCH_PREFIX", "default_max_memory", "erode_windows", "fits_in_memory",
    "mask_windows",
]

# The share of the memory available that a run takes when the caller names
# no budget: room is left for the page cache that the files go through, and
# for whatever else the machine runs.
MEMORY_SHARE = 0.5

# Bytes per cell of a tile's region (tile and halo) resident on its thread:
# its buffer, the native call's snapshot of it, and a third grid of that size
# for the caller's read or write to convert through (a float32 file read and
# unscaled into float64 needs 12 bytes a cell beside the buffer).
EROSION_BYTES_PER_CELL = 24
# Bytes per cell of a mask tile: the heights (8), the caller's mask_block
# working memory (a float64 (x, y, z, w) point and its float64 mask, 40) and
# what the read and write convert through.
MASK_BYTES_PER_CELL = 72
# In-memory erosion: the grid, the snapshot of one native call and the
# result that the writer converts the grid into.
IN_MEMORY_BYTES_PER_CELL = 24

# Tiles are at least this many cells on a side (or the whole side of a
# narrower grid); sides longer than TILE_ALIGN are multiples of it, so that
# windows fall on the block boundaries of tiled files (blocks of 256, 128, ...
# cells), which a writer can then store whole.
MIN_TILE_SIDE = 16
TILE_ALIGN = 256
# What one round between the first and the last costs, in passes: every cell
# is written to a scratch grid and read back with its halo.
ROUND_COST_IN_PASSES = 1.0
# Passes per round that the planner weighs (and the run's own passes):
# longer rounds save scratch traffic, shorter ones keep halos thin.
ROUND_LENGTHS = (1, 2, 4, 8, 16, 32, 64, 128)

# Scratch files are named SCRATCH_PREFIX + pid + random + ".f64", and
# unlinked as soon as they are open: the space is the run's while it lasts,
# and no exit (a kill included) leaves one behind.
SCRATCH_PREFIX = "terrainkit-scratch-"
_SCRATCH_SUFFIX = ".f64"


# -- the budget -----------------------------------------------------------

def default_max_memory():
    """MEMORY_SHARE of the memory this process may still take, in bytes: the
    system's MemAvailable, and no more than what is left under the
    address-space limit (RLIMIT_AS) or the control group's memory limit when
    either is set."""
    room = [_meminfo_available(), _address_space_left(), _cgroup_memory_left()]
    known = [value for value in room if value is not None]
    if not known:
        # No figure at all (not Linux): a modest budget.
        return 1 << 30
    return max(1, int(min(known) * MEMORY_SHARE))


def _meminfo_available():
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _address_space_left():
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return max(0, soft - int(line.split()[1]) * 1024)
    except (OSError, ValueError, IndexError):
        pass
    return soft


def _cgroup_memory_left():
    """The room under this process's control group limit (version 2, or
    version 1), or None without a limit."""
    try:
        with open("/proc/self/cgroup") as cgroup:
            lines = cgroup.read().splitlines()
    except OSError:
        return None
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        if controllers == "":
            folder = "/sys/fs/cgroup" + path
            limit, usage = "memory.max", "memory.current"
        elif "memory" in controllers.split(","):
            folder = "/sys/fs/cgroup/memory" + path
            limit, usage = "memory.limit_in_bytes", "memory.usage_in_bytes"
        else:
            continue
        try:
            with open(os.path.join(folder, limit)) as file:
                text = file.read().strip()
            if text == "max" or int(text) >= 1 << 60:
                return None
            with open(os.path.join(folder, usage)) as file:
                used = int(file.read().strip())
        except (OSError, ValueError):
            continue
        return max(0, int(text) - used)
    return None


def fits_in_memory(shape, max_memory):
    """Whether the in-memory path (the grid, one native call's snapshot of
    it and the result the writer converts it into) fits in `max_memory`
    bytes."""
    rows, columns = _shape(shape)
    max_memory = _budget(max_memory)
    return IN_MEMORY_BYTES_PER_CELL * rows * columns <= max_memory


def _shape(shape):
    try:
        rows, columns = shape
    except (TypeError, ValueError):
        raise TypeError(f"shape must be a (rows, columns) pair, got {shape!r}") from None
    return (_checks.int32("shape rows", rows, low=0, high=_checks.INT32_MAX),
            _checks.int32("shape columns", columns, low=0, high=_checks.INT32_MAX))


def _budget(max_memory):
    if isinstance(max_memory, bool) or not isinstance(max_memory, (int, np.integer)):
        raise TypeError(f"max_memory must be a whole number of bytes, got {max_memory!r}")
    if max_memory < 1:
        raise ValueError(f"max_memory must be at least 1 byte, got {max_memory}")
    return int(max_memory)


# -- tiles ----------------------------------------------------------------

class _Plan:
    """Tiles of `tile` cells (the last ones along each axis shorter), eroded
    `round_passes` passes a round on `threads` threads, each with a buffer of
    `buffer_cells`."""

    def __init__(self, shape, tile, round_passes, threads):
        self.shape, self.tile, self.round_passes = shape, tile, round_passes
        rows, columns = shape
        self.tiles = [(top, min(top + tile[0], rows), left, min(left + tile[1], columns))
                      for top in range(0, rows, tile[0]) for left in range(0, columns, tile[1])]
        self.threads = min(threads, len(self.tiles))
        most_halo = halo_width(max(round_passes, default=0))
        self.buffer_cells = max((_region(t, shape, most_halo)[4] for t in self.tiles), default=0)

    def regions(self, passes):
        """Each tile with the region it is read with for a round of
        `passes` passes: (tile, (top, bottom, left, right))."""
        halo = halo_width(passes)
        return [(tile, _region(tile, self.shape, halo)[:4]) for tile in self.tiles]


def _region(tile, shape, halo):
    top, bottom, left, right = tile
    rows, columns = shape
    region = (max(0, top - halo), min(rows, bottom + halo), max(0, left - halo), min(columns, right + halo))
    return region + ((region[1] - region[0]) * (region[3] - region[2]),)


def _rounds(passes, length):
    if passes <= 0:
        return [0]
    return [min(length, passes - done) for done in range(0, passes, length)]


def _sides(length):
    """Tile sides to weigh along an axis of `length` cells: the whole axis,
    multiples of TILE_ALIGN, and powers of two from MIN_TILE_SIDE below it."""
    sides = {length}
    sides.update(range(TILE_ALIGN, length, TILE_ALIGN))
    side = MIN_TILE_SIDE
    while side < min(length, TILE_ALIGN):
        sides.add(side)
        side *= 2
    return sorted(sides)


def _rows_that_fit(cells, region_columns, rows, halo):
    """The most rows a tile can own when its region, `region_columns` wide,
    holds at most `cells` cells: all rows when the whole height fits
    (no halo), else a multiple of TILE_ALIGN when more than that fits."""
    fit = cells // region_columns
    if fit >= rows:
        return rows
    own = fit - 2 * halo
    if own > TILE_ALIGN:
        own -= own % TILE_ALIGN
    return own


def _plan_erosion(shape, passes, max_memory, threads):
    """The tiling and round length with the least estimated time, or None
    when no tile fits the budget on one thread."""
    rows, columns = shape
    best = None
    lengths = sorted({min(length, passes) for length in ROUND_LENGTHS} | {passes}) if passes > 0 else [0]
    thread_counts = sorted({max(1, threads >> shift) for shift in range(threads.bit_length())})
    for workers in thread_counts:
        cells = min(max_memory // (workers * EROSION_BYTES_PER_CELL), MAX_CELLS)
        for length in lengths:
            halo = halo_width(length)
            rounds = len(_rounds(passes, length))
            for width in _sides(columns):
                column_halo = 0 if width >= columns else halo
                region_columns = min(columns, width + 2 * column_halo)
                height = _rows_that_fit(cells, region_columns, rows, halo)
                if height < min(MIN_TILE_SIDE, rows) or width < min(MIN_TILE_SIDE, columns):
                    continue
                # A tile is never thinner than the halo where it is cut, so
                # that a halo comes from the neighbouring tiles alone.
                if (height < rows and height < halo) or (width < columns and width < halo):
                    continue
                row_halo = 0 if height >= rows else halo
                region_rows = min(rows, height + 2 * row_halo)
                tiles = math.ceil(rows / height) * math.ceil(columns / width)
                # Work per cell with the halos, over the share of the tiles
                # that the busiest thread erodes before each round ends.
                spread = (region_rows * region_columns) / (min(height, rows) * width)
                share = math.ceil(tiles / workers) / tiles
                time = spread * share * (max(passes, 0) + ROUND_COST_IN_PASSES * (rounds - 1))
                score = (time, tiles, -workers)
                if best is None or score < best[0]:
                    best = (score, (height, width), length, workers)
    if best is None:
        return None
    _, tile, length, workers = best
    return _Plan(shape, tile, _rounds(passes, length), workers)


def _least_erosion_memory(shape, passes):
    """The smallest budget that a tile of MIN_TILE_SIDE cells a side, in
    rounds of one pass, fits."""
    halo = halo_width(min(passes, 1)) if passes > 0 else 0
    extent = [min(MIN_TILE_SIDE, n) + (2 * halo if n > MIN_TILE_SIDE else 0) for n in shape]
    return EROSION_BYTES_PER_CELL * min(extent[0], shape[0]) * min(extent[1], shape[1])


def _plan_masks(shape, max_memory, threads):
    """Tiles for the masks, which need no halo: as large as the budget
    allows on every thread, but no fewer than there are threads."""
    rows, columns = shape
    for workers in range(threads, 0, -1):
        cells = min(max_memory // (workers * MASK_BYTES_PER_CELL), MAX_CELLS,
                    max(1, math.ceil(rows * columns / workers)))
        for width in reversed(_sides(columns)):
            height = _rows_that_fit(cells, width, rows, 0)
            if height >= min(MIN_TILE_SIDE, rows):
                return _Plan(shape, (height, width), [], workers)
    return None


def _too_small(max_memory, least, shape):
    return ValueError(
        f"max_memory of {max_memory} bytes is too small for one block of the {shape[0]} x "
        f"{shape[1]} grid: the least that works is {least} bytes ({size_text(least)})")


# -- scratch grids ----------------------------------------------------------

class _Scratch:
    """Round grids of float64 in unnamed files of `folder`, laid out tile by
    tile so that every read and write is a few runs of consecutive bytes.

    A grid that a round writes for a next round with a halo of h cells holds,
    for each tile in turn, its own cells, then its first and its last
    min(h, width) columns again (the strips that its left and right
    neighbours need).  The halo of a region then comes from nine runs: the
    tile itself, the last h rows above it and the first h rows below it, and
    the strips of the three tiles on either side, each a run of whole rows
    of one record.  Each run is one positioned read or write, scattered
    over the rows of the tile's buffer, so that the threads release the
    interpreter lock a few times a tile, not once a row (which made four
    threads slower than one)."""

    def __init__(self, folder, plan):
        self.folder = os.fspath(folder)
        self.plan = plan
        # Every layout that a round reads, made before any thread uses them.
        self._layouts = {}
        for passes in plan.round_passes[1:]:
            self._layout(halo_width(passes))
        self.size = 8 * max(cells for _, cells in self._layouts.values())
        count = self.grids(plan)
        self.descriptors = []
        try:
            for _ in range(count):
                descriptor, path = tempfile.mkstemp(
                    prefix=f"{SCRATCH_PREFIX}{os.getpid()}-", suffix=_SCRATCH_SUFFIX, dir=self.folder)
                self.descriptors.append(descriptor)
                os.unlink(path)
            # Claimed up front, so that a folder without room fails now,
            # not rounds later, and no write can find the disk full.
            for descriptor in self.descriptors:
                os.posix_fallocate(descriptor, 0, self.size)
        except OSError as error:
            self.close()
            raise self._error(error, f"cannot hold {count} scratch grid{'s' if count > 1 else ''} "
                                     f"of {size_text(self.size)}") from None
        except BaseException:
            self.close()
            raise

    @staticmethod
    def grids(plan):
        """The scratch grids that a run of `plan` needs: none for one round,
        else one for each round's output but the last, two at most."""
        return min(2, len(plan.round_passes) - 1)

    def _error(self, error, doing):
        reason = error.strerror or str(error)
        return OSError(error.errno, f"scratch folder: {doing}: {reason}", self.folder)

    def _layout(self, halo):
        """({tile: (own, left strip, right strip) cell offsets, strip width},
        cells) of a grid written for a round with `halo`."""
        if halo not in self._layouts:
            self._layouts[halo] = self.layout(self.plan, halo)
        return self._layouts[halo]

    @staticmethod
    def layout(plan, halo):
        records, at = {}, 0
        for top, bottom, left, right in plan.tiles:
            rows, width = bottom - top, right - left
            strip = min(halo, width)
            records[top, left] = (at, at + rows * width, at + rows * (width + strip), strip)
            at += rows * (width + 2 * strip)
        return records, at

    @classmethod
    def size_of(cls, plan):
        """Bytes of one scratch grid: the largest layout that a round reads."""
        return 8 * max(cls.layout(plan, halo_width(passes))[1] for passes in plan.round_passes[1:])

    def write(self, grid, halo, tile, own):
        """Stores a tile's own cells (`own`, rows of a buffer) with the
        strips that a round with `halo` reads."""
        top, _, left, _ = tile
        own_at, left_at, right_at, strip = self._layout(halo)[0][top, left]
        width = own.shape[1]
        try:
            for at, cells in ((own_at, own), (left_at, own[:, :strip]), (right_at, own[:, width - strip:])):
                _transfer(os.pwritev, self.descriptors[grid], cells, 8 * at)
        except OSError as error:
            raise self._error(error, "writing a scratch grid") from None

    def read(self, grid, halo, tile, region, into):
        """Fills `into` with the cells of `region` (top, bottom, left, right),
        the tile with a halo of `halo` cut from a grid written for it."""
        records = self._layout(halo)[0]
        top, bottom, left, right = tile
        tile_rows, tile_columns = self.plan.tile
        try:
            for row_step, rows_from, rows_to in ((-1, region[0], top), (0, top, bottom),
                                                 (1, bottom, region[1])):
                if rows_from == rows_to:
                    continue
                source_top = top + row_step * tile_rows
                # Rows of the neighbour's records: the last ones above, the
                # first ones below.
                first = rows_from - source_top
                for column_step, columns_from, columns_to in ((-1, region[2], left), (0, left, right),
                                                              (1, right, region[3])):
                    if columns_from == columns_to:
                        continue
                    source_left = left + column_step * tile_columns
                    own_at, left_at, right_at, strip = records[source_top, source_left]
                    width = {-1: strip, 0: right - left, 1: strip}[column_step]
                    at = {-1: right_at, 0: own_at, 1: left_at}[column_step]
                    cells = into[rows_from - region[0]:rows_to - region[0],
                                 columns_from - region[2]:columns_to - region[2]]
                    _transfer(os.preadv, self.descriptors[grid], cells, 8 * (at + first * width))
        except OSError as error:
            raise self._error(error, "reading a scratch grid") from None

    def close(self):
        while self.descriptors:
            os.close(self.descriptors.pop())


_IOV_MAX = os.sysconf("SC_IOV_MAX") if hasattr(os, "sysconf") else 1024


def _transfer(call, descriptor, rows, offset):
    """os.preadv or os.pwritev of the rows of `rows` (each row contiguous)
    from or to the consecutive bytes at `offset`."""
    row_bytes = 8 * rows.shape[1]
    for first in range(0, rows.shape[0], _IOV_MAX):
        pieces = list(rows[first:first + _IOV_MAX])
        count = call(descriptor, pieces, offset)
        if count != row_bytes * len(pieces):
            raise OSError(errno.EIO, "the scratch file was cut short")
        offset += count


# -- running tiles ---------------------------------------------------------

class _Stopped(Exception):
    """Ends a task quietly when another one has failed."""


class _Tasks:
    """Runs tile tasks on threads (parallel.run_tasks, which returns only
    once no helper works any more) and serialises the caller's read and
    write: after an error or an interrupt no task calls them again, so that
    the caller's files are finished only when nothing touches them."""

    def __init__(self, progress):
        self.progress = progress
        self.stopping = False
        # Serialises the caller's read and write and the progress bar.
        self.io = threading.Lock()

    def run(self, description, work, items, threads):
        with self.progress.phase(description, len(items), "blocks") as bar:
            def task(item):
                try:
                    work(item)
                    with self.io:
                        bar.update(1)
                except _Stopped:
                    pass
                except BaseException:
                    self.stop()
                    raise

            run_tasks([lambda item=item: task(item) for item in items], threads)

    def call(self, function, *arguments):
        """Calls the caller's read or write, one call at a time, and none
        once a task has failed."""
        with self.io:
            if self.stopping:
                raise _Stopped
            try:
                return function(*arguments)
            except BaseException:
                self.stopping = True
                raise

    def stop(self):
        with self.io:
            self.stopping = True


def _read_window(read, region, into):
    top, bottom, left, right = region
    block = read(top, bottom, left, right)
    shape = (bottom - top, right - left)
    if not isinstance(block, np.ndarray) or block.shape != shape:
        got = getattr(block, "shape", type(block).__name__)
        raise ValueError(f"read({top}, {bottom}, {left}, {right}) must return an array of shape "
                         f"{shape}, got {got}")
    np.copyto(into, block, casting="same_kind")


# -- erosion --------------------------------------------------------------

def erode_windows(shape, read, write, *, rate, passes, max_memory, scratch_dir=None, threads=None,
                  progress=None, libraries=None):
    """Erodes the grid of `shape` (rows, columns) that `read` gives and hands
    every cell's final height to `write`, a window at a time, never holding
    more than `max_memory` bytes of tiles; the bits equal those of one
    terrainkit.erode call on the whole grid with `rate` and `passes`.

    read(row0, row1, col0, col1): the float64 heights of rows row0..row1-1
        and columns col0..col1-1 (NaN where there is no data).
    write(row0, col0, block): stores a float64 block of final heights; every
        cell is written once.  The block is reused once write returns: copy
        what you keep.
    read and write are called from worker threads, one call at a time.
    scratch_dir: the folder for the scratch files of runs with more than one
        round, up to two grids of 8 bytes a cell (default: the system's
        temporary folder).  They are removed whatever ends the run.
    threads: the most threads (None: every core this process may use).
    progress: a terrainkit.progress.Progress, which shows each round's
        blocks (default: none).
    libraries: the NumericLibraries to erode with (default: the module's own).

    Raises ValueError, before reading anything, when `max_memory` cannot
    hold one block on one thread, naming the least budget that can; an
    OSError naming the scratch folder when it cannot hold the scratch
    grids."""
    if libraries is None:
        libraries = default_libraries()
    shape = _shape(shape)
    rate = _checks.real("rate", rate)
    passes = _checks.int32("passes", passes)
    max_memory = _budget(max_memory)
    threads = thread_count(threads)
    progress = QUIET if progress is None else progress
    if shape[0] * shape[1] == 0:
        return
    plan = _plan_erosion(shape, passes, max_memory, threads)
    if plan is None:
        raise _too_small(max_memory, _least_erosion_memory(shape, passes), shape)
    rounds = plan.round_passes
    scratch = None
    tasks = _Tasks(progress)
    buffers = threading.local()

    def buffer(region):
        if not hasattr(buffers, "cells"):
            buffers.cells = np.empty(plan.buffer_cells)
        top, bottom, left, right = region
        return buffers.cells[:(bottom - top) * (right - left)].reshape(bottom - top, right - left)

    try:
        if _Scratch.grids(plan):
            scratch = _Scratch(tempfile.gettempdir() if scratch_dir is None else scratch_dir, plan)
        for number, round_passes in enumerate(rounds):
            first, last = number == 0, number == len(rounds) - 1
            halo = halo_width(round_passes)
            next_halo = None if last else halo_width(rounds[number + 1])

            def erode_tile(item, number=number, round_passes=round_passes, first=first, last=last,
                           halo=halo, next_halo=next_halo):
                tile, region = item
                top, bottom, left, right = tile
                grid = buffer(region)
                if first:
                    tasks.call(_read_window, read, region, grid)
                else:
                    scratch.read((number - 1) % 2, halo, tile, region, grid)
                if round_passes > 0:
                    libraries.erode(grid, rate, round_passes)
                own = grid[top - region[0]:bottom - region[0], left - region[2]:right - region[2]]
                if last:
                    tasks.call(write, top, left, np.ascontiguousarray(own))
                else:
                    scratch.write(number % 2, next_halo, tile, own)

            description = (f"eroding, round {number + 1} of {len(rounds)} "
                           f"({round_passes} pass{'es' if round_passes != 1 else ''})")
            tasks.run(description, erode_tile, plan.regions(round_passes), plan.threads)
    finally:
        if scratch is not None:
            scratch.close()


def scratch_bytes(shape, passes, max_memory, threads=None):
    """The bytes of scratch files in `scratch_dir` that erode_windows, given
    these arguments, claims before it reads anything: 0 for a run of one
    round, or a budget that is too small (which erode_windows refuses)."""
    shape = _shape(shape)
    plan = _plan_erosion(shape, _checks.int32("passes", passes), _budget(max_memory), thread_count(threads))
    if plan is None or not _Scratch.grids(plan):
        return 0
    return _Scratch.grids(plan) * _Scratch.size_of(plan)


# -- masks ----------------------------------------------------------------

def mask_windows(shape, read, write, mask_block, *, max_memory, threads=None, progress=None):
    """The mask of a grid larger than memory, a window at a time: for each
    tile, mask_block(heights, row0, col0) gives a bool array of the tile's
    shape, which goes to write(row0, col0, bool_block) (once per cell).

    read, write: as for erode_windows (called one at a time, from worker
        threads); mask_block is called on the threads at the same time, and
        may use up to about 40 bytes a cell of its own.
    max_memory, threads, progress: as for erode_windows."""
    shape = _shape(shape)
    max_memory = _budget(max_memory)
    threads = thread_count(threads)
    progress = QUIET if progress is None else progress
    if shape[0] * shape[1] == 0:
        return
    plan = _plan_masks(shape, max_memory, threads)
    if plan is None:
        least = MASK_BYTES_PER_CELL * min(MIN_TILE_SIDE, shape[0]) * min(MIN_TILE_SIDE, shape[1])
        raise _too_small(max_memory, least, shape)
    tasks = _Tasks(progress)

    def mask_tile(item):
        tile, _ = item
        top, bottom, left, right = tile
        heights = np.empty((bottom - top, right - left))
        tasks.call(_read_window, read, tile, heights)
        mask = mask_block(heights, top, left)
        del heights
        if not isinstance(mask, np.ndarray) or mask.shape != (bottom - top, right - left) \
                or mask.dtype != np.bool_:
            got = (f"{mask.dtype} array of shape {mask.shape}" if isinstance(mask, np.ndarray)
                   else type(mask).__name__)
            raise ValueError(f"mask_block must return a bool array of shape "
                             f"{(bottom - top, right - left)}, got {got}")
        tasks.call(write, top, left, mask)

    tasks.run("masking", mask_tile, plan.regions(0), plan.threads)
