"""Erosion and views of the height grid in a file: one engine for a grid
that fits in memory and for one that does not.

A grid that fits the memory budget is one window: it is read whole, eroded
or masked by one call spread over threads, and written by the format's own
writer.  A GDAL raster that does not fit is read, eroded or masked and
written a window at a time (terrainkit.windowed), through the same output
plan and the same checked writer; the bits are the same.  What an output
keeps, the checks before any work and the figures of the summary are
decided here, once, for both.

Errors name the engine's parameters or the file; `blame(role)` (a context
manager for "input", "output" or "scratch_dir", by default none) lets the
caller say which of its own arguments a file error is about.  A budget that
cannot hold one window raises BudgetTooSmall, a scratch folder that fails
ScratchFailed.
"""

import contextlib
import dataclasses
import threading
import time

import numpy as np

from . import camera, formats, outputs, parallel, windowed
from .errors import FormatError
from .formats import gdal, policy
from .formats.common import refuse_infinities
from .libraries import MAX_CELLS
from .progress import QUIET


class BudgetTooSmall(ValueError):
    """max_memory cannot hold one window of the grid."""


class ScratchFailed(OSError):
    """The scratch folder cannot hold or keep the grids between rounds;
    filename names it."""


def _no_blame(role):
    return contextlib.nullcontext()


@dataclasses.dataclass
class Plan:
    """How a grid is run: whole in memory (max_memory None), or by windows
    within max_memory bytes."""

    shape: tuple = None
    max_memory: int = None

    @property
    def by_windows(self):
        return self.max_memory is not None

    def how(self):
        """The summary's note on a run by windows ("" in memory)."""
        return f", by windows within {outputs.size_text(self.max_memory)}" if self.by_windows else ""


def plan(path, read_options, max_memory=None):
    """The Plan for the grid in `path`: by windows when it is a GDAL raster
    that does not fit in `max_memory` bytes (default: a share of the memory
    available), else in memory."""
    if formats.family_of(path) is not gdal or not path.is_file():
        return Plan()
    with gdal.open_band(path, read_options) as (source, band, _):
        shape = (source.height, source.width)
    budget = max_memory or windowed.default_max_memory()
    if windowed.fits_in_memory(shape, budget):
        return Plan()
    return Plan(shape, budget)


def check_erodible(path, shape):
    """Refuses a grid larger than one erosion call takes."""
    cells = shape[0] * shape[1]
    if cells > MAX_CELLS:
        raise FormatError(f"{path}: the grid has {cells} cells; one erosion call takes at most {MAX_CELLS}")


def erode_in_rounds(libraries, heights, rate, passes, threads=None, progress=QUIET):
    """Erodes a grid in memory in place, spread over threads, and returns
    the seconds it took.

    The passes run in rounds of about half a second each, the result being
    the same as one call's, since every call starts from the grid that the
    last one left: the progress bar moves, and a signal that stops the run
    is handled within a round's time (Python handles signals between native
    calls, not during one)."""
    start = time.perf_counter()
    done, step = 0, 1
    with progress.phase("eroding", passes, "passes") as bar:
        while done < passes:
            step = min(step, passes - done)
            began = time.perf_counter()
            parallel.erode_parallel(heights, rate, step, threads=threads, libraries=libraries)
            seconds = time.perf_counter() - began
            done += step
            bar.update(step)
            per_pass = seconds / step
            step = max(1, min(4 * step, int(0.5 / per_pass) if per_pass > 0 else 4 * step))
    return time.perf_counter() - start


# -- reading by windows ------------------------------------------------------

@dataclasses.dataclass
class Survey:
    """What one pass over an input found: cells without data, the sum of
    the heights, and the lowest and highest (None without data)."""

    missing: int = 0
    total: float = 0.0
    low: float = None
    high: float = None

    @property
    def value_range(self):
        return (self.low, self.high, self.missing)


def _survey(path, reader, progress):
    """One pass over the input by windows: infinities refused, the cells
    without data counted, the heights summed and their range found."""
    found = Survey()
    for _, part in gdal.row_blocks(path, reader, progress):
        refuse_infinities(path, part)
        low, high, missing = policy.value_range_of(part)
        found.missing += missing
        found.total += float(np.nansum(part))
        if low is not None:
            found.low = low if found.low is None else min(found.low, low)
            found.high = high if found.high is None else max(found.high, high)
    return found


def _window_reader(path, reader, blame):
    """read(row0, row1, col0, col1) for the window engine: the heights of a
    window of the band, one read at a time; a window that GDAL cannot read
    is an error of the input."""
    lock = threading.Lock()

    def read(row0, row1, col0, col1):
        block = np.empty((row1 - row0, col1 - col0))
        with lock, blame("input"):
            gdal.read_window(path, reader, block, row0, row1, col0, col1)
        return block
    return read


@contextlib.contextmanager
def _windowed_errors(scratch):
    """The window engine's refusals, as this module names them."""
    try:
        yield
    except FormatError:
        raise
    except ValueError as error:
        raise BudgetTooSmall(str(error)) from None
    except OSError as error:
        if scratch is None:
            raise
        # The scratch store claims its room before reading, and its errors
        # name the scratch folder.
        raise ScratchFailed(error.errno, error.strerror or str(error), error.filename or scratch) from None


# -- erosion -----------------------------------------------------------------

@dataclasses.dataclass
class Eroded:
    """What an erosion of a file did, for its summary."""

    grid: object  # the formats.Grid read (without heights by windows)
    shape: tuple
    missing: int  # cells without data in the input
    threads: int
    seconds: float
    total_before: float
    total_after: float
    written: object  # the formats.Written
    now_missing: int  # cells without data in the output
    plan: Plan


def erode_file(path, output, target, *, rate, passes, libraries, plan, read_options, write_options,
               described=None, threads=None, scratch_dir=None, progress=QUIET, blame=_no_blame):
    """Erodes the grid in `path` and writes it to `output` (the
    outputs.Target `target`), as `plan` says; returns an Eroded.

    The output's plan (formats.plan_output) and the room it needs are
    checked before any erosion.  described: the grid's formats.Grid from
    formats.describe_grid, if at hand (its heights are used when it has
    them).  scratch_dir: the folder for the scratch grids of a run by
    windows (default: the output's folder)."""
    if plan.by_windows:
        return _erode_by_windows(path, output, target, rate, passes, libraries, plan, read_options,
                                 write_options, threads, scratch_dir or target.folder, progress, blame)
    changes = passes > 0 and rate > 0
    with blame("input"):
        grid = described if described is not None and described.heights is not None else \
            formats.read_grid(path, progress, read_options)
        heights = grid.heights
        check_erodible(path, heights.shape)
    with blame("output"):
        formats.check_can_hold(output, heights)
        output_plan = formats.plan_output(output, grid, write_options, changes_heights=changes,
                                          value_range=policy.value_range_of(heights))
        _check_space(target, formats.output_size(output, heights.shape, like=grid, options=write_options,
                                                 plan=output_plan))
    missing = formats.count_missing(heights)
    total_before = float(np.nansum(heights))

    seconds = erode_in_rounds(libraries, heights, rate, passes, threads, progress)

    with blame("output"):
        written = formats.write_grid(output, heights, like=grid, progress=progress, target=target,
                                     options=write_options, plan=output_plan)
    used = parallel.erosion_threads(heights.shape, passes, threads=threads, libraries=libraries)
    return Eroded(grid, heights.shape, missing, used, seconds, total_before, float(np.nansum(heights)), written,
                  formats.count_missing(heights), plan)


def _check_space(target, size):
    if size is not None:
        target.check_space(size)


def _erode_by_windows(path, output, target, rate, passes, libraries, plan, read_options, write_options,
                      threads, scratch, progress, blame):
    with blame("scratch_dir"):
        needed = windowed.scratch_bytes(plan.shape, passes, plan.max_memory, threads)
        if needed:
            outputs.check_room(None, scratch, needed, "the scratch folder", "a run by windows")
    rows, columns = plan.shape
    with blame("output"):
        if formats.family_of(output) is not gdal:
            raise FormatError(f"{output}: the grid of {columns} x {rows} cells does not fit in the memory budget, "
                              f"and by windows it is written as a GDAL raster (such as .tif)")
    changes = passes > 0 and rate > 0
    read_options = formats.ReadOptions(read_options.band, None, None)
    with blame("input"), gdal.open_band(path, read_options) as (source, band, reader):
        grid = gdal.describe_band(path, source, band)
        found = _survey(path, reader, progress)
        with blame("output"):
            output_plan = formats.plan_output(output, grid, write_options, changes_heights=changes,
                                              value_range=found.value_range)
            _check_space(target, formats.output_size(output, plan.shape, like=grid, options=write_options,
                                                     plan=output_plan))
        profile = gdal.output_profile(output, grid, output_plan, plan.shape)
        sums = {"total": 0.0, "missing": 0, "clipped": 0}
        start = time.perf_counter()
        with blame("output"), outputs.replacing(target, sidecars=[".aux.xml"]) as temporary:
            with progress.phase(f"checking {output.name}", rows, "rows") as bar, \
                    gdal.RasterWriter(output, temporary, profile, bar, output_plan) as writer:
                def write(row0, col0, block):
                    sums["total"] += float(np.nansum(block))
                    sums["missing"] += int(np.count_nonzero(np.isnan(block)))
                    stored, clipped, valid = output_plan.stored(block)
                    sums["clipped"] += clipped
                    writer.write(row0, col0, stored, valid)

                with _windowed_errors(scratch):
                    windowed.erode_windows(plan.shape, _window_reader(path, reader, blame), write, rate=rate,
                                           passes=passes, max_memory=plan.max_memory, scratch_dir=scratch,
                                           threads=threads, progress=progress, libraries=libraries)
                seconds = time.perf_counter() - start
                writer.finish(gdal.band_metadata(grid))
        written = formats.Written(output, gdal.describe_output(profile, grid, output_plan), sums["clipped"],
                                  output_plan.notes)
    return Eroded(grid, plan.shape, found.missing, parallel.thread_count(threads), seconds, found.total,
                  sums["total"], written, sums["missing"], plan)


# -- views -------------------------------------------------------------------

def view_bands(heights_or_path, plan, placement, cameras, libraries, each_band, *, band_rows=None,
               read_options=None, threads=None, progress=QUIET, blame=_no_blame):
    """The cells in view of `cameras`, a band of whole rows at a time:
    each_band(heights, masks) gets every band's heights and its masks (one
    per camera) in order.  In memory the grid (`heights_or_path`, an array)
    is one band; by windows `heights_or_path` names the GDAL raster, read in
    bands of `band_rows` rows.  Returns (cells without data, cells in view
    of the first camera)."""
    missing = seen = 0
    if not plan.by_windows:
        heights = heights_or_path
        masks = camera.cells_in_view(libraries, heights, placement, cameras, threads, progress)
        each_band(heights, masks)
        return formats.count_missing(heights), int(masks[0].sum())
    path = heights_or_path
    rasterio = gdal.rasterio_module()
    # GDAL keeps the blocks it has read in a cache of 5% of the memory by
    # default; here it gets an eighth of the budget (in bytes: GDAL takes
    # less than 100000 as megabytes).
    cache = rasterio.Env(GDAL_CACHEMAX=max(plan.max_memory // 8, 1 << 20))
    read_options = formats.ReadOptions(read_options.band, None, None)
    with blame("input"), cache, gdal.open_band(path, read_options) as (source, band, reader):
        for start, heights in gdal.row_blocks(path, reader, progress, rows=band_rows,
                                              label=f"reading and masking {path.name}"):
            refuse_infinities(path, heights)
            missing += int(np.count_nonzero(np.isnan(heights)))
            masks = camera.cells_in_view(libraries, heights, placement.shifted(start, 0), cameras,
                                         parallel.thread_count(threads))
            seen += int(np.count_nonzero(masks[0]))
            each_band(heights, masks)
    return missing, seen


def write_view_mask(path, output, target, plan, grid, placement, cameras, libraries, *, read_options,
                    write_options, threads=None, progress=QUIET, blame=_no_blame):
    """Writes the mask of the cells in view of one camera to `output`: in
    memory for the grid that `grid` holds, by windows (as a GDAL raster) for
    the raster in `path`.  Returns (cells without data, cells in view, the
    formats.Written)."""
    if not plan.by_windows:
        heights = grid.heights
        (in_view,) = camera.cells_in_view(libraries, heights, placement, cameras, threads, progress)
        with blame("output"):
            written = formats.write_mask(output, in_view, like=grid, progress=progress, target=target,
                                         options=write_options)
        return formats.count_missing(heights), int(in_view.sum()), written
    rows, columns = plan.shape
    with blame("output"):
        if formats.family_of(output) is not gdal:
            raise FormatError(f"{output}: the grid of {columns} x {rows} cells does not fit in the memory "
                              "budget, and by windows its mask is written as a GDAL raster (such as .tif)")
    read_options = formats.ReadOptions(read_options.band, None, None)
    with blame("input"), gdal.open_band(path, read_options) as (source, band, reader):
        grid = gdal.describe_band(path, source, band)
        missing = _survey(path, reader, progress).missing
        nodata = 255 if missing else None
        mask_plan = policy.mask_plan(output, grid, write_options, missing > 0)
        profile = gdal.output_profile(output, grid, mask_plan, plan.shape)
        holes = {}
        seen = {"count": 0}
        lock = threading.Lock()

        def mask_block(heights, row0, col0):
            (in_view,) = camera.cells_in_view(libraries, heights, placement.shifted(row0, col0), cameras, 1)
            if nodata is not None:
                with lock:
                    holes[(row0, col0)] = np.isnan(heights)
            return in_view

        with blame("output"), outputs.replacing(target, sidecars=[".aux.xml"]) as temporary:
            with progress.phase(f"checking {output.name}", rows, "rows") as bar, \
                    gdal.RasterWriter(output, temporary, profile, bar, mask_plan) as writer:
                def write(row0, col0, block):
                    stored = block.astype(np.uint8)
                    seen["count"] += int(np.count_nonzero(block))
                    if nodata is not None:
                        with lock:
                            stored[holes.pop((row0, col0))] = nodata
                    writer.write(row0, col0, stored)

                with _windowed_errors(None):
                    windowed.mask_windows(plan.shape, _window_reader(path, reader, blame), write, mask_block,
                                          max_memory=plan.max_memory, threads=threads, progress=progress)
                writer.finish()
    kind = "COG" if mask_plan.cog else gdal.driver_title(profile["driver"])
    written = formats.Written(output, f"{kind} uint8 mask: 1 in view, 0 not" +
                              (", 255 no data" if nodata else "") + ", by windows", notes=writer.errors.notes())
    return missing, seen["count"], written
