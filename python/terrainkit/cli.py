"""The terrainkit command line.

    terrainkit erode IN OUT [--passes N] [--rate R] [--threads T] [--overwrite]
    terrainkit view HEIGHTMAP --eye X Y Z --target X Y Z
                    (--fov DEG | --ortho-size W H) --out FILE [--overwrite]
    terrainkit demo [options]

Height grids are read and written in the format that the extension names:
.png (8- or 16-bit grayscale), .tif/.tiff (GeoTIFF) or .npy.  A mistake in
the arguments or a file that cannot be used ends the run with one line,
"terrainkit: error: ...", and exit status 2 (1 for a write that failed on
the way, such as on a full disk).  An existing output is replaced only with
--overwrite; outputs are written through outputs.replacing, so that a failed
or interrupted run leaves no half-written file and the old one as it was.
SIGTERM and SIGHUP stop a run as Ctrl-C does, with status 128 + the signal.
Progress is shown on standard error when it is a terminal.
"""

import argparse
import contextlib
import math
import os
import pathlib
import signal
import sys
import threading
import time

import numpy as np

from . import camera, formats, parallel
from ._native import LIBRARY_FILES
from .errors import FormatError, MissingPackage, WriteError
from .libraries import MAX_CELLS, NumericLibraries
from .parallel import erode_parallel
from .progress import Progress

PROG = "terrainkit"
USAGE_ERROR = 2
# Formats of the view's output: a picture, or the mask as a grid.
VIEW_PICTURES = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
VIEW_MASKS = {".npy": "npy", ".tif": "geotiff", ".tiff": "geotiff"}


class UsageError(Exception):
    """A mistake of the person running the command, or a file that could not
    be used; the message names the argument or the file.  status: the exit
    status (2 for a mistake, 1 for a write that failed on the way)."""

    def __init__(self, message, status=USAGE_ERROR):
        super().__init__(message)
        self.status = status


class Stopped(KeyboardInterrupt):
    """A signal that asks the run to stop (SIGTERM, SIGHUP); it unwinds like
    Ctrl-C, so that every partial file is removed on the way out."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _stop(signum, frame):
    raise Stopped(signum)


@contextlib.contextmanager
def blamed_on(argument):
    """Turns a file or format problem raised in the block into a UsageError
    that names `argument`."""
    try:
        yield
    except WriteError as error:
        raise UsageError(f"argument {argument}: {error}", status=1) from None
    except (FormatError, MissingPackage) as error:
        raise UsageError(f"argument {argument}: {error}") from None


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line instead of printing the usage
    and exiting."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


# -- argument types ----------------------------------------------------------


def _number(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'") from None


def finite(text):
    value = _number(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got '{text}'")
    return value


def positive(text):
    value = _number(text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be a positive finite number, got '{text}'")
    return value


def rate(text):
    value = _number(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must lie in [0, 1], got '{text}'")
    return value


def field_of_view(text):
    value = _number(text)
    if not 0.0 < value < 180.0:
        raise argparse.ArgumentTypeError(f"must lie between 0 and 180 degrees, got '{text}'")
    return value


def integer_in(low, high):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got '{text}'") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must lie in {low}..{high}, got {value}")
        return value
    parse.__name__ = "integer"
    return parse


PASSES = integer_in(0, 2**31 - 1)
THREADS = integer_in(1, 4096)


def add_erosion_arguments(group, passes_default=100, rate_default=0.1):
    group.add_argument("--passes", type=PASSES, default=passes_default, metavar="N",
                       help=f"erosion passes (default {passes_default})")
    group.add_argument("--rate", type=rate, default=rate_default, metavar="R",
                       help=f"fraction of each cell's steepest drop moved per pass, 0 to 1 (default {rate_default})")


def add_overwrite_argument(parser):
    parser.add_argument("--overwrite", action="store_true",
                        help="replace an output that exists (it is replaced only once the new one is complete)")


def add_common_arguments(parser):
    parser.add_argument("--threads", type=THREADS, metavar="T",
                        help=f"threads to use (default: the {parallel.usable_cores()} cores this process may use)")
    parser.add_argument("--library-dir", type=pathlib.Path, metavar="DIR",
                        help="folder holding viewgate.so and slumpwork.so (default: NUMERIC_LIB_DIR, the "
                             "build, or the installed location)")


# -- shared steps ------------------------------------------------------------


def load_libraries(library_dir):
    """The native libraries, or a UsageError that says where they were
    looked for."""
    if library_dir is not None:
        if not library_dir.is_dir():
            what = "does not exist" if not library_dir.exists() else "is not a folder"
            raise UsageError(f"argument --library-dir: {library_dir} {what}")
        missing = [name for name in LIBRARY_FILES if not (library_dir / name).is_file()]
        if missing:
            raise UsageError(f"argument --library-dir: {library_dir} holds no {' or '.join(missing)}; "
                             "build them (scripts/demo.sh) or name the folder that has them")
    try:
        return NumericLibraries(library_dir)
    except FileNotFoundError as error:
        # The binding's message speaks of its library_dir argument; here it
        # is the option.
        raise UsageError(str(error).replace("pass library_dir", "pass --library-dir")) from None
    except OSError as error:
        where = "argument --library-dir: " if library_dir is not None else ""
        raise UsageError(f"{where}cannot load the libraries: {error}") from None


def read_input(argument, path, progress, reader=formats.read_grid, erodes=True):
    with blamed_on(argument):
        grid = reader(path, progress=progress)
    if erodes and grid.heights.size > MAX_CELLS:
        raise UsageError(f"argument {argument}: {path}: the grid has {grid.heights.size} cells; one erosion "
                         f"call takes at most {MAX_CELLS}")
    return grid


def check_one_unit(argument, path, grid):
    """Cameras need x, y and z in one unit; a grid in degrees has x and y in
    degrees and z in metres."""
    if grid.crs is not None and grid.crs.is_geographic:
        raise UsageError(f"argument {argument}: {path}: its coordinates are degrees ({grid.crs.to_string()}) "
                         "but its heights are not; reproject it to a projected CRS (such as UTM) for cameras")


def check_output(argument, path, extensions=formats.GRID_EXTENSIONS, *, overwrite, inputs=(),
                 never_an_input=False):
    """The outputs.Target for `path`, checked before any work (see
    formats.check_output)."""
    with blamed_on(argument):
        return formats.check_output(path, extensions, overwrite=overwrite, inputs=inputs,
                                    never_an_input=never_an_input)


def check_space(argument, target, size):
    """Refuses early when the output's folder cannot hold `size` bytes (None:
    the size is not known before writing)."""
    if size is not None:
        with blamed_on(argument):
            target.check_space(size)


def removed_partials(stream, target):
    if target.removed:
        noun = "file" if len(target.removed) == 1 else "files"
        _line(stream, "removed", f"{len(target.removed)} partial {noun} of earlier runs that were stopped: "
                                 f"{', '.join(target.removed)}")


def threads_used(shape, passes, threads):
    """The threads that erode_parallel runs a grid of `shape` on: a small
    grid gets fewer than asked for, and a grid of one band one."""
    threads = threads or parallel.usable_cores()
    rows, columns = shape
    threads = min(threads, max(1, rows * columns // parallel.MIN_CELLS_PER_THREAD))
    band_rows = parallel.default_band_rows(rows, columns, max(1, min(parallel.PASSES_PER_ROUND, passes)), threads)
    bands = -(-rows // band_rows)
    return 1 if bands <= 1 or threads <= 1 else min(threads, bands)


def check_folder(argument, folder):
    """Checks that the folder exists or can be made, without making it."""
    folder = pathlib.Path(folder)
    existing = next((p for p in [folder, *folder.parents] if p.exists()), None)
    if existing is not None and not existing.is_dir():
        where = f"{existing} is a file" if existing == folder else f"{folder}: {existing} is a file"
        raise UsageError(f"argument {argument}: {where}, not a folder")
    if existing is not None and not os.access(existing, os.W_OK | os.X_OK):
        raise UsageError(f"argument {argument}: cannot write into {existing}: permission denied")
    return folder


def make_folder(argument, folder):
    """Makes the folder and its parents if needed."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UsageError(f"argument {argument}: cannot make folder {folder}: {error.strerror or error}") from None
    return folder


def erode_with_progress(libs, heights, rate, passes, threads=None, progress=None):
    """Erodes in place with erode_parallel and returns the seconds it took.

    The passes run in rounds of about half a second each, the result being
    the same as one call's, since every call starts from the grid that the
    last one left: the progress bar moves, and a signal that stops the run
    is handled within a round's time (Python handles signals between native
    calls, not during one)."""
    progress = progress or Progress()
    start = time.perf_counter()
    done, step = 0, 1
    with progress.phase("eroding", passes, "passes") as bar:
        while done < passes:
            step = min(step, passes - done)
            began = time.perf_counter()
            erode_parallel(heights, rate, step, threads=threads, libraries=libs)
            seconds = time.perf_counter() - began
            done += step
            bar.update(step)
            per_pass = seconds / step
            step = max(1, min(4 * step, int(0.5 / per_pass) if per_pass > 0 else 4 * step))
    return time.perf_counter() - start


def cells_per_second(cells, seconds):
    speed = cells / seconds if seconds > 0 else float("inf")
    return f"{speed / 1e6:.1f} million cells per second"


def describe_missing(count):
    if not count:
        return "no cells without data"
    noun = "cell" if count == 1 else "cells"
    return f"{count} {noun} without data (NaN or nodata), left in place"


def point_text(point):
    return "(" + ", ".join(f"{value:.10g}" for value in point) + ")"


def check_camera(eye, target):
    if tuple(eye) == tuple(target):
        raise UsageError(f"arguments --eye and --target: the camera cannot look at its own position "
                         f"{point_text(eye)}; give a target that differs from the eye")


def _line(stream, label, text):
    print(f"{label:<13} {text}", file=stream)


def passes_text(count):
    return f"{count} pass" if count == 1 else f"{count} passes"


# -- terrainkit erode ------------------------------------------------------------


def run_erode(arguments, stream=sys.stdout, progress=None):
    progress = progress or Progress()
    with blamed_on("IN"):
        formats.format_of(arguments.input)
    target = check_output("OUT", arguments.output, overwrite=arguments.overwrite, inputs=[arguments.input])
    libs = load_libraries(arguments.library_dir)
    grid = read_input("IN", arguments.input, progress)
    heights = grid.heights
    with blamed_on("OUT"):
        formats.check_can_hold(arguments.output, heights)
    check_space("OUT", target, formats.output_size(arguments.output, heights.shape, like=grid))
    rows, columns = heights.shape
    missing = formats.count_missing(heights)
    total_before = float(np.nansum(heights))

    seconds = erode_with_progress(libs, heights, arguments.rate, arguments.passes, arguments.threads, progress)

    with blamed_on("OUT"):
        written = formats.write_grid(arguments.output, heights, like=grid, progress=progress, target=target)
    total_after = float(np.nansum(heights))
    threads = threads_used(heights.shape, arguments.passes, arguments.threads)
    removed_partials(stream, target)
    _line(stream, "read", f"{arguments.input}: {columns} x {rows} cells, {grid.describe()}; "
                          f"{describe_missing(missing)}")
    _line(stream, "erosion", f"{passes_text(arguments.passes)} at rate {arguments.rate:g} on {threads} "
                             f"thread{'s' if threads != 1 else ''} in {seconds:.2f} s: "
                             f"{cells_per_second(heights.size * arguments.passes, seconds)}")
    _line(stream, "total height", f"before {total_before:.10g}, after {total_after:.10g} "
                                  f"(change {total_after - total_before:+.3g}; {grid.height_unit})")
    note = ""
    if written.clipped:
        top = 2 ** (8 if "8-bit" in written.description else 16) - 1
        note = f"; {written.clipped} cells clipped to the levels 0..{top}"
    now_missing = formats.count_missing(heights)
    kept = f"{now_missing} cells without data" if now_missing else "no cells without data"
    _line(stream, "written", f"{arguments.output}: {written.description}; {kept}{note}")
    return 0


# -- terrainkit view -------------------------------------------------------------


def run_view(arguments, stream=sys.stdout, progress=None):
    from . import pictures
    from .terrain import heightmap_grid
    progress = progress or Progress()
    with blamed_on("HEIGHTMAP"):
        formats.format_of(arguments.heightmap)
    target = check_output("--out", arguments.out, {**VIEW_PICTURES, **VIEW_MASKS}, overwrite=arguments.overwrite,
                          inputs=[arguments.heightmap], never_an_input=True)
    if arguments.out.suffix.lower() in VIEW_PICTURES:
        with blamed_on("--out"):
            pictures.load_matplotlib()
    check_camera(arguments.eye, arguments.target)
    libs = load_libraries(arguments.library_dir)
    grid = read_input("HEIGHTMAP", arguments.heightmap, progress,
                      reader=lambda path, progress: heightmap_grid(path, arguments.relief, progress), erodes=False)
    check_one_unit("HEIGHTMAP", arguments.heightmap, grid)
    heights = grid.heights
    rows, columns = heights.shape
    missing = formats.count_missing(heights)
    if arguments.fov is not None:
        kind, frame = "perspective", camera.perspective_frame(arguments.fov, arguments.aspect)
        lens = f"vertical field of view {arguments.fov:g} degrees, aspect {arguments.aspect:.3g}"
    else:
        width, height = arguments.ortho_size
        kind, frame = "ortho", camera.ortho_frame(width, height)
        lens = f"view {width:g} x {height:g} {grid.map_unit}"
    matrix = camera.look_at(arguments.eye, arguments.target)
    (in_view,) = camera.cells_in_view(libs, heights, grid.centre_transform(), [(kind, frame, matrix)],
                                      arguments.threads, progress)
    with blamed_on("--out"):
        if arguments.out.suffix.lower() in VIEW_PICTURES:
            map_frame = pictures.MapFrame(heights.shape, grid.centre_transform(), grid.map_unit,
                                          grid.height_unit)
            name = "perspective" if kind == "perspective" else "orthographic"
            title = f"Cells in view of the {name} camera"
            pictures.view_picture(target, map_frame, heights, in_view, arguments.eye, arguments.target,
                                  title, progress)
            description = "picture"
        else:
            description = formats.write_mask(arguments.out, in_view, like=grid, progress=progress,
                                             target=target).description
    seen = int(in_view.sum())
    camera_name = "perspective" if kind == "perspective" else "orthographic"
    removed_partials(stream, target)
    _line(stream, "heightmap", f"{arguments.heightmap}: {columns} x {rows} cells, {grid.describe()}; "
                               f"{describe_missing(missing)}")
    _line(stream, "camera", f"{camera_name}, eye {point_text(arguments.eye)}, target "
                            f"{point_text(arguments.target)}, {lens}")
    _line(stream, "in view", f"{seen / heights.size:.1%} of the cells ({seen} of {heights.size}); terrain "
                             "occlusion not considered")
    _line(stream, "written", f"{arguments.out}: {description}")
    return 0


# -- the parser ------------------------------------------------------------------


def build_parser():
    from . import demo
    parser = _Parser(prog=PROG, description="Erode height grids and find the cells in a camera's view, with "
                                            "the viewgate and slumpwork libraries.",
                     epilog="Formats by extension: .png (8- or 16-bit grayscale), .tif/.tiff (GeoTIFF), .npy. "
                            "Run 'terrainkit COMMAND --help' for a command's options.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    erode = commands.add_parser(
        "erode", help="erode a height grid from a file into another file",
        description="Erodes the height grid in IN and writes the result to OUT. Each format follows its "
                    "extension: .png (8- or 16-bit grayscale; the gray levels are the heights, and a PNG is "
                    "written back with the depth it was read with, else 16-bit), .tif/.tiff (GeoTIFF; CRS, "
                    "transform and nodata are kept, and nodata cells stay as they are), .npy (written as "
                    "float64).")
    erode.add_argument("input", type=pathlib.Path, metavar="IN", help="height grid to read")
    erode.add_argument("output", type=pathlib.Path, metavar="OUT",
                       help="file to write (may be IN, with --overwrite)")
    add_overwrite_argument(erode)
    add_erosion_arguments(erode)
    add_common_arguments(erode)
    erode.set_defaults(handler=run_erode)

    view = commands.add_parser(
        "view", help="find the cells of a height grid in a camera's view",
        description="Finds which cell centres, as points at their heights, lie in the view of one camera "
                    "(perspective with --fov, orthographic with --ortho-size); terrain hiding points from "
                    "the camera is not considered. Coordinates: x the column, y the row, z the height in "
                    "cells for a .png or .npy heightmap; map coordinates and heights for a GeoTIFF. --out "
                    "names a picture (.png, .svg, .pdf) or the mask itself (.npy: booleans; .tif: 1 in "
                    "view, 0 not, 255 no data, with the heightmap's georeferencing).")
    view.add_argument("heightmap", type=pathlib.Path, metavar="HEIGHTMAP", help="height grid to read")
    view.add_argument("--eye", type=finite, nargs=3, metavar=("X", "Y", "Z"), required=True,
                      help="camera position")
    view.add_argument("--target", type=finite, nargs=3, metavar=("X", "Y", "Z"), required=True,
                      help="point the camera looks at")
    lens = view.add_mutually_exclusive_group(required=True)
    lens.add_argument("--fov", type=field_of_view, metavar="DEG",
                      help="perspective camera with this vertical field of view in degrees")
    lens.add_argument("--ortho-size", type=positive, nargs=2, metavar=("W", "H"),
                      help="orthographic camera that sees W x H (in x, y units)")
    view.add_argument("--aspect", type=positive, default=camera.ASPECT, metavar="A",
                      help="width / height of the perspective view (default 4/3)")
    view.add_argument("--relief", type=positive, metavar="H",
                      help="height in cells of a PNG's brightest possible level (default 0.15 x the larger "
                           "side); for .npy, stretch the heights to 0..H")
    view.add_argument("--out", type=pathlib.Path, required=True, metavar="FILE",
                      help="picture (.png, .svg, .pdf) or mask (.npy, .tif) to write; never the heightmap")
    add_overwrite_argument(view)
    add_common_arguments(view)
    view.set_defaults(handler=run_view)

    demo_parser = commands.add_parser("demo", help="erode a terrain, find what two cameras see, draw it",
                                      description=demo.DESCRIPTION)
    demo.add_arguments(demo_parser)
    demo_parser.set_defaults(handler=demo.run_checked)
    return parser


def fail(message, status=USAGE_ERROR):
    # One line, whatever the message holds.
    print(f"{PROG}: error: {' '.join(str(message).split())}", file=sys.stderr)
    return status


STOPPING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def main(argv=None):
    """Runs the command line; returns the exit status."""
    previous = {}
    if threading_main():
        previous = {number: signal.signal(number, _stop) for number in STOPPING_SIGNALS}
    try:
        parser = build_parser()
        arguments = parser.parse_args(argv)
        if arguments.command is None:
            raise UsageError(f"name a command: erode, view or demo (see {PROG} --help)")
        return arguments.handler(arguments)
    except UsageError as error:
        return fail(error, error.status)
    except MissingPackage as error:
        return fail(error)
    except MemoryError:
        return fail("not enough memory for this grid", 1)
    except KeyboardInterrupt as error:
        number = getattr(error, "signum", signal.SIGINT)
        print(f"{PROG}: stopped by {signal.Signals(number).name}", file=sys.stderr)
        return 128 + number
    except BrokenPipeError:
        # The reader of the summary went away: nothing is left to report,
        # and nothing more may be written to the closed pipe at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def threading_main():
    """Signal handlers can be set from the main thread alone."""
    return threading.current_thread() is threading.main_thread()
