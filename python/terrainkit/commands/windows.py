"""Erosion and masks of a GDAL raster larger than the memory that a run may
use: the grid is read by windows, eroded or masked by terrainkit.windowed,
and written by windows through the same checked writer as a grid in memory.
The result is the same, bit for bit."""

import dataclasses
import threading
import time

import numpy as np

from .. import camera, formats, outputs, parallel, windowed
from ..errors import FormatError
from ..formats import gdal, policy
from ..formats.common import refuse_infinities
from .shared import UsageError, blamed_on


@dataclasses.dataclass
class Plan:
    shape: tuple
    max_memory: int


def plan(argument, arguments, read_options):
    """A Plan when the grid in the input does not fit the memory budget and
    can be taken by windows; None for the in-memory path."""
    path = getattr(arguments, "input", None) or arguments.heightmap
    if formats.family_of(path) is not gdal or not path.is_file():
        return None
    with blamed_on(argument), gdal.open_band(path, read_options) as (source, band, _):
        shape = (source.height, source.width)
    budget = arguments.max_memory or windowed.default_max_memory()
    if windowed.fits_in_memory(shape, budget):
        return None
    return Plan(shape, budget)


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


def _reader(reader):
    lock = threading.Lock()

    def read(row0, row1, col0, col1):
        block = np.empty((row1 - row0, col1 - col0))
        with lock:
            reader.read_into(block, gdal.window(row0, row1, col0, col1))
        return block
    return read


def _budget_error(error):
    return UsageError(f"argument --max-memory: {error}")


def erode(arguments, plan, target, write_options, libs, stream, progress):
    """terrainkit erode by windows."""
    from . import erode as command
    from .shared import check_scratch_room, check_space
    read_options = formats.ReadOptions(arguments.band, None, None)
    scratch = arguments.scratch_dir or target.folder
    check_scratch_room(scratch, windowed.scratch_bytes(plan.shape, arguments.passes, plan.max_memory,
                                                       arguments.threads))
    rows, columns = plan.shape
    with blamed_on("OUT"):
        if formats.family_of(arguments.output) is not gdal:
            raise FormatError(f"{arguments.output}: the grid of {columns} x {rows} cells does not fit in the "
                              f"memory budget, and by windows it is written as a GDAL raster (such as .tif)")
    changes = arguments.passes > 0 and arguments.rate > 0
    with blamed_on("IN"), gdal.open_band(arguments.input, read_options) as (source, band, reader):
        grid = gdal.describe_band(arguments.input, source, band)
        found = _survey(arguments.input, reader, progress)
        with blamed_on("OUT"):
            output = formats.plan_output(arguments.output, grid, write_options, changes_heights=changes,
                                         value_range=found.value_range)
        check_space("OUT", target, formats.output_size(arguments.output, plan.shape, like=grid,
                                                       options=write_options, plan=output))
        profile = gdal.output_profile(arguments.output, grid, output, plan.shape)
        sums = {"total": 0.0, "missing": 0, "clipped": 0}
        start = time.perf_counter()
        with blamed_on("OUT"), outputs.replacing(target, sidecars=[".aux.xml"]) as temporary:
            with progress.phase(f"checking {arguments.output.name}", rows, "rows") as bar, \
                    gdal.RasterWriter(arguments.output, temporary, profile, bar, output) as writer:
                def write(row0, col0, block):
                    sums["total"] += float(np.nansum(block))
                    sums["missing"] += int(np.count_nonzero(np.isnan(block)))
                    stored, clipped, valid = output.stored(block)
                    sums["clipped"] += clipped
                    writer.write(row0, col0, stored, valid)

                try:
                    windowed.erode_windows(plan.shape, _reader(reader), write, rate=arguments.rate,
                                           passes=arguments.passes, max_memory=plan.max_memory,
                                           scratch_dir=scratch, threads=arguments.threads, progress=progress,
                                           libraries=libs)
                except ValueError as error:
                    raise _budget_error(error) from None
                except OSError as error:
                    # The scratch store claims its room before reading, and
                    # its errors name the scratch folder.
                    raise UsageError(f"argument --scratch-dir: {error.filename or scratch}: "
                                     f"{error.strerror or error}", status=1) from None
                seconds = time.perf_counter() - start
                writer.finish(gdal.band_metadata(grid))
        written = formats.Written(arguments.output, gdal.describe_output(profile, grid, output), sums["clipped"],
                                  output.notes)
    threads = parallel.thread_count(arguments.threads)
    command.summary(stream, arguments, target, grid.describe(), plan.shape, found.missing,
                    threads, seconds, found.total, sums["total"], grid.height_unit, written, sums["missing"],
                    how=f", by windows within {outputs.size_text(plan.max_memory)} (reading and writing "
                        "included)")
    return 0


def header(argument, arguments):
    """The Grid of terrainkit view's heightmap without its heights: what a
    run by windows needs to know before it reads them."""
    read_options = formats.ReadOptions(arguments.band, None, None)
    with blamed_on(argument), gdal.open_band(arguments.heightmap, read_options) as (source, band, _):
        return gdal.describe_band(arguments.heightmap, source, band)


def view_picture(arguments, plan, target, placement, cameras, libs, draw, progress):
    """terrainkit view's picture of a grid larger than the memory budget:
    the grid is read in bands of whole picture cells' rows, masked, and
    shrunk to the picture's cells band by band (pictures.shrink gives the
    same as on the whole grid).  draw(heights, mask, factor, missing) draws
    the shrunk grid.  Returns (cells without data, cells in view, the
    Written)."""
    from .. import pictures
    read_options = formats.ReadOptions(arguments.band, None, None)
    rows, columns = plan.shape
    factor = pictures.picture_factor(plan.shape)
    # A band's heights, mask and the copies that shrinking makes take about
    # 24 bytes a cell; half the budget goes to them, the rest to the points
    # of the blocks being masked on threads and the picture.
    band_rows = max(factor, plan.max_memory // 2 // (24 * columns) // factor * factor)
    threads = parallel.thread_count(arguments.threads)
    small, small_masks = [], []
    missing = seen = 0
    rasterio = gdal.rasterio_module()
    # GDAL keeps the blocks it has read in a cache of 5% of the memory by
    # default; here it gets an eighth of the budget (in bytes: GDAL takes
    # less than 100000 as megabytes).
    cache = rasterio.Env(GDAL_CACHEMAX=max(plan.max_memory // 8, 1 << 20))
    with blamed_on("HEIGHTMAP"), cache, gdal.open_band(arguments.heightmap, read_options) as (source, band, reader):
        for start, heights in gdal.row_blocks(arguments.heightmap, reader, progress, rows=band_rows,
                                              label=f"reading and masking {arguments.heightmap.name}"):
            refuse_infinities(arguments.heightmap, heights)
            missing += int(np.count_nonzero(np.isnan(heights)))
            (in_view,) = camera.cells_in_view(libs, heights, placement.shifted(start, 0), cameras, threads)
            seen += int(np.count_nonzero(in_view))
            # Shrinking copies: the next band reuses the heights' buffer.
            part, (part_mask,) = pictures.shrink(heights, factor, [in_view])
            small.append(part)
            small_masks.append(part_mask)
    with blamed_on("--out"):
        written = draw(np.concatenate(small), np.concatenate(small_masks), factor, missing)
    written.description += f", by windows within {outputs.size_text(plan.max_memory)}"
    return missing, seen, written


def view_mask(arguments, plan, target, placement, cameras, libs, progress):
    """terrainkit view's mask by windows, written as a GDAL raster or .npy is
    refused; returns (cells without data, cells in view, the Written)."""
    read_options = formats.ReadOptions(arguments.band, None, None)
    rows, columns = plan.shape
    with blamed_on("--out"):
        if formats.family_of(arguments.out) is not gdal:
            raise FormatError(f"{arguments.out}: the grid of {columns} x {rows} cells does not fit in the memory "
                              "budget, and by windows its mask is written as a GDAL raster (such as .tif)")
    with blamed_on("HEIGHTMAP"), gdal.open_band(arguments.heightmap, read_options) as (source, band, reader):
        grid = gdal.describe_band(arguments.heightmap, source, band)
        missing = _survey(arguments.heightmap, reader, progress).missing
        nodata = 255 if missing else None
        profile = {"driver": gdal.driver_for(arguments.out), "dtype": "uint8", "count": 1, "width": columns,
                   "height": rows, "nodata": nodata}
        if profile["driver"] == "GTiff":
            profile["compress"] = "deflate"
        if grid.georeferenced:
            profile.update(crs=grid.crs, transform=grid.transform)
        holes = {}
        seen = {"count": 0}
        lock = threading.Lock()

        def mask_block(heights, row0, col0):
            (in_view,) = camera.cells_in_view(libs, heights, placement.shifted(row0, col0), cameras, 1)
            if nodata is not None:
                with lock:
                    holes[(row0, col0)] = np.isnan(heights)
            return in_view

        with blamed_on("--out"), outputs.replacing(target, sidecars=[".aux.xml"]) as temporary:
            with progress.phase(f"checking {arguments.out.name}", rows, "rows") as bar, \
                    gdal.RasterWriter(arguments.out, temporary, profile, bar) as writer:
                def write(row0, col0, block):
                    stored = block.astype(np.uint8)
                    seen["count"] += int(np.count_nonzero(block))
                    if nodata is not None:
                        with lock:
                            stored[holes.pop((row0, col0))] = nodata
                    writer.write(row0, col0, stored)

                try:
                    windowed.mask_windows(plan.shape, _reader(reader), write, mask_block,
                                          max_memory=plan.max_memory, threads=arguments.threads, progress=progress)
                except ValueError as error:
                    raise _budget_error(error) from None
                writer.finish()
    kind = gdal.driver_title(profile["driver"])
    written = formats.Written(arguments.out, f"{kind} uint8 mask: 1 in view, 0 not" +
                              (", 255 no data" if nodata else "") + ", by windows")
    return missing, seen["count"], written
