"""terrainkit erode IN OUT: erodes a height grid from one file into another
(or into itself, with --overwrite)."""

import pathlib
import sys

from .. import formats
from ..progress import Progress
from . import shared, windows
from .shared import UsageError, blamed_on, line

HELP = "erode a height grid from a file into another file"
DESCRIPTION = (
    "Erodes the height grid in IN and writes the result to OUT, in the format that OUT's extension names: a GDAL "
    "raster (.tif, .img, .asc, ... : CRS, transform, nodata, metadata and, for the same driver, the layout are "
    "kept, and nodata cells stay as they are), .png (8- or 16-bit grayscale, written back with the depth it was "
    "read with, else 16-bit), .r16/.r32/.raw (game heightmaps) or .npy (float64). Heights reach integer levels "
    "(.png, .r16, .raw, an integer --dtype) only as whole levels or through --height-range; whatever an output "
    "cannot keep is refused before any work. An OUT that exists is replaced only with --overwrite.")


def add_arguments(parser):
    parser.add_argument("input", type=pathlib.Path, metavar="IN", help="height grid to read")
    parser.add_argument("output", type=pathlib.Path, metavar="OUT",
                        help="file to write (may be IN, with --overwrite)")
    shared.add_erosion_arguments(parser)
    shared.add_reading_arguments(parser)
    shared.add_writing_arguments(parser)
    shared.add_memory_arguments(parser)
    shared.add_common_arguments(parser)


def raw_byte_orders(arguments):
    """--byte-order is how IN is read when IN is .raw, and how OUT is
    written when OUT is .raw."""
    order = arguments.byte_order
    reads, writes = (path.suffix.lower() == ".raw" for path in (arguments.input, arguments.output))
    if order is not None and not (reads or writes):
        raise UsageError("argument --byte-order: applies to .raw heightmaps, and neither IN nor OUT is one")
    return (order if reads else None), (order if writes else None)


def run(arguments, stream=None, progress=None):
    stream = stream or sys.stdout
    progress = progress or Progress()
    read_order, write_order = raw_byte_orders(arguments)
    read_options = shared.reading_options(arguments)
    read_options = formats.ReadOptions(read_options.band, read_options.raw_shape, read_order)
    write_options = shared.writing_options(arguments, write_order)
    with blamed_on("IN"):
        formats.family_of(arguments.input)
    target = shared.check_output("OUT", arguments.output, overwrite=arguments.overwrite, options=write_options)
    changes = arguments.passes > 0 and arguments.rate > 0
    with blamed_on("IN"):
        described = formats.describe_grid(arguments.input, progress, read_options)
    with blamed_on("OUT"):
        if described.heights is not None:
            formats.check_can_hold(arguments.output, described.heights)
        # What the output cannot keep is refused here, before any work.
        formats.plan_output(arguments.output, described, write_options, changes_heights=changes)
    libs = shared.load_libraries(arguments.library_dir)
    plan = windows.plan("IN", arguments, read_options)
    if plan is not None:
        return windows.erode(arguments, plan, target, write_options, libs, stream, progress)

    with blamed_on("IN"):
        grid = described if described.heights is not None else \
            formats.read_grid(arguments.input, progress, read_options)
    heights = grid.heights
    shared.check_erodible("IN", arguments.input, heights.shape)
    with blamed_on("OUT"):
        formats.check_can_hold(arguments.output, heights)
        output = formats.plan_output(arguments.output, grid, write_options, changes_heights=changes,
                                     value_range=formats.policy.value_range_of(heights))
    shared.check_space("OUT", target, formats.output_size(arguments.output, heights.shape, like=grid,
                                                          options=write_options, plan=output))
    missing = formats.count_missing(heights)
    total_before = shared.total(heights)

    seconds = shared.erode_with_progress(libs, heights, arguments.rate, arguments.passes, arguments.threads,
                                         progress)

    with blamed_on("OUT"):
        written = formats.write_grid(arguments.output, heights, like=grid, progress=progress, target=target,
                                     options=write_options, plan=output)
    threads = shared.threads_used(heights.shape, arguments.passes, arguments.threads, libs)
    summary(stream, arguments, target, grid.describe(), heights.shape, missing, threads, seconds, total_before,
            shared.total(heights), grid.height_unit, written, formats.count_missing(heights))
    return 0


def summary(stream, arguments, target, described, shape, missing, threads, seconds, total_before, total_after,
            unit, written, now_missing, how=""):
    rows, columns = shape
    shared.removed_partials(stream, target)
    line(stream, "read", f"{arguments.input}: {columns} x {rows} cells, {described}; "
                         f"{shared.describe_missing(missing)}")
    line(stream, "erosion", f"{shared.passes_text(arguments.passes)} at rate {arguments.rate:g} on "
                            f"{shared.plural(threads, 'thread')}{how} in {seconds:.2f} s: "
                            f"{shared.cells_per_second(rows * columns * arguments.passes, seconds)}")
    line(stream, "total height", f"before {total_before:.10g}, after {total_after:.10g} "
                                 f"(change {total_after - total_before:+.3g}; {unit})")
    note = f"; {shared.plural(written.clipped, 'cell')} clipped to the levels" if written.clipped else ""
    kept = f"{shared.plural(now_missing, 'cell')} without data" if now_missing else "no cells without data"
    line(stream, "written", f"{arguments.output}: {written.description}; {kept}{note}")
    for text in written.notes:
        line(stream, "", text)
