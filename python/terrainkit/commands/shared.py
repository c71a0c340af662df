"""What the commands share: the one-line error, argument types, the options
that several commands take, the checks of inputs and outputs, erosion with
progress and the summary's wording."""

import argparse
import contextlib
import math
import os
import pathlib
import re

import numpy as np

from .. import formats, outputs, runs
from .._native import LIBRARY_FILES
from ..errors import FormatError, MissingPackage, WriteError
from ..formats import ReadOptions, WriteOptions
from ..libraries import NumericLibraries, usable_cores
from ..outputs import TargetExists

PROG = "terrainkit"
USAGE_ERROR = 2


class UsageError(Exception):
    """A mistake of the person running the command, or a file that could not
    be used; the message names the argument or the file.  status: the exit
    status (2 for a mistake, 1 for a write that failed on the way)."""

    def __init__(self, message, status=USAGE_ERROR):
        super().__init__(message)
        self.status = status


# The library's parameters, as the command line names them.
FLAGS = {"band": "--band", "raw_shape": "--raw-shape", "byte_order": "--byte-order", "dtype": "--dtype",
         "creation_options": "--co", "height_range": "--height-range", "relief": "--relief",
         "cell_size": "--cell-size", "z_scale": "--z-scale", "round": "--round", "max_memory": "--max-memory",
         "scratch_dir": "--scratch-dir"}
_PARAMETER = re.compile(r"\b(" + "|".join(FLAGS) + r")=(True\b|[\w.+-]?)")


def as_flags(message):
    """A library message with its parameters (band=2) named as the options
    that set them (--band 2); a switch (round=True) as its flag alone."""
    return _PARAMETER.sub(lambda match: FLAGS[match.group(1)] + (" " + match.group(2) if match.group(2) not in
                                                                 ("", "True") else ""), str(message))


@contextlib.contextmanager
def blamed_on(argument):
    """Turns a file or format problem raised in the block into a UsageError
    that names `argument`."""
    try:
        yield
    except TargetExists as error:
        # Found before the work (2), or made by another run meanwhile (1).
        raise UsageError(f"argument {argument}: {error.path}: {error.reason}; give --overwrite to replace it",
                         status=1 if isinstance(error, WriteError) else USAGE_ERROR) from None
    except WriteError as error:
        raise UsageError(f"argument {argument}: {as_flags(error)}", status=1) from None
    except MissingPackage as error:
        message, status = package_failure(error)
        raise UsageError(f"argument {argument}: {message}", status=status) from None
    except FormatError as error:
        raise UsageError(f"argument {argument}: {as_flags(error)}") from None


def package_failure(error):
    """The words and exit status for an ImportError met while a command
    runs.  A package that is not installed is the user's to install (2); one
    that is installed but whose compiled module or libraries could not be
    mapped, as under an address-space limit (ulimit -v) too small for them,
    failed on the way (1), and saying that it is missing would send the user
    the wrong way: Python names the file of such a module (`path`).  A
    MissingPackage carries the ImportError it was raised for as its
    context.  An ImportError that a stop signal caused raises Stopped."""
    stopped_by = outputs.raised_stop()
    if stopped_by is not None:
        raise outputs.Stopped(stopped_by) from None
    cause = error.__context__ if isinstance(error, MissingPackage) else error
    if isinstance(cause, ImportError) and getattr(cause, "path", None):
        return unloadable(cause), 1
    if isinstance(error, MissingPackage):
        return str(error), USAGE_ERROR
    return f"cannot load {error.name or 'a module it needs'}: {error}", USAGE_ERROR


def unloadable(error):
    """The one-line words for an installed package that could not be
    loaded."""
    text = str(error)
    hint = ""
    if "failed to map segment" in text or "cannot allocate memory" in text.lower():
        hint = " (not enough memory to load it: is the address-space limit, ulimit -v, too small?)"
    return f"an installed package could not be loaded: {text}{hint}"


def fail(message, stream, status=USAGE_ERROR):
    """Prints the one-line error; returns the exit status."""
    print(f"{PROG}: error: {' '.join(str(message).split())}", file=stream)
    return status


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
BAND = integer_in(1, 65535)
SIDE = integer_in(1, 2**31 - 1)
_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def memory_size(text):
    """A size such as 2G, 512M, 1.5G or a number of bytes (binary units)."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGT]?)(?:i?B)?\s*", text, re.I)
    if not match:
        raise argparse.ArgumentTypeError(f"expected a size such as 2G, 512M or 1048576, got '{text}'")
    size = int(float(match.group(1)) * _SIZE_UNITS[match.group(2).upper()])
    if size <= 0:
        raise argparse.ArgumentTypeError(f"must be more than 0 bytes, got '{text}'")
    return size


def creation_option(text):
    key, equals, value = text.partition("=")
    if not equals or not key.strip() or not re.fullmatch(r"[A-Za-z0-9_]+", key.strip()):
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got '{text}'")
    return key.strip().upper(), value


# -- options that several commands take --------------------------------------


def add_erosion_arguments(group, passes_default=100, rate_default=0.1):
    group.add_argument("--passes", type=PASSES, default=passes_default, metavar="N",
                       help=f"erosion passes (default {passes_default})")
    group.add_argument("--rate", type=rate, default=rate_default, metavar="R",
                       help=f"fraction of each cell's steepest drop moved per pass, 0 to 1 (default {rate_default})")


def add_reading_arguments(parser):
    group = parser.add_argument_group("reading the heights")
    group.add_argument("--band", type=BAND, metavar="N",
                       help="band of a multi-band GDAL raster to read (counted from 1)")
    group.add_argument("--raw-shape", type=SIDE, nargs=2, metavar=("W", "H"),
                       help="width and height of a .r16, .r32 or .raw heightmap (default: square, from the size)")
    group.add_argument("--byte-order", choices=["little", "big"],
                       help="byte order of a .raw heightmap's 16-bit samples (default little); also how one is "
                            "written")


def reading_options(arguments):
    shape = getattr(arguments, "raw_shape", None)
    return ReadOptions(band=getattr(arguments, "band", None), raw_shape=tuple(shape) if shape else None,
                       byte_order=getattr(arguments, "byte_order", None))


def add_writing_arguments(parser, grids=True):
    group = parser.add_argument_group("writing")
    group.add_argument("--overwrite", action="store_true",
                       help="replace an output that exists (it is replaced only once the new one is complete)")
    group.add_argument("--co", type=creation_option, action="append", default=[], metavar="KEY=VALUE",
                       help="a GDAL creation option of the output, such as COMPRESS=ZSTD or TILED=YES "
                            "(repeatable; default: the input's layout for the same driver)")
    if grids:
        group.add_argument("--dtype", choices=formats.DTYPES,
                           help="type of a GDAL output's values (default: float as read; integers as float32 "
                                "up to 16 bits, else float64); an integer type takes heights that are whole "
                                "levels of it, or --height-range, or --round")
        group.add_argument("--height-range", type=finite, nargs=2, metavar=("LOW", "HIGH"),
                           help="map heights LOW..HIGH linearly onto the whole range of an integer output's "
                                "levels (.png, .r16, .raw, a GeoTIFF of an integer --dtype); the summary and a "
                                "GeoTIFF's scale and offset state the mapping. Refused for files that hold heights "
                                "in their own unit and cannot record a mapping (.hgt, an integer .img or .asc)")
        group.add_argument("--round", action="store_true",
                           help="round heights to the nearest whole unit of an integer output (.hgt, an integer "
                                "--dtype, .png, .r16, .raw); the summary gives the cells changed and the largest "
                                "change")


def writing_options(arguments, byte_order=None):
    height_range = getattr(arguments, "height_range", None)
    return WriteOptions(dtype=getattr(arguments, "dtype", None), creation_options=tuple(arguments.co),
                        byte_order=byte_order, height_range=tuple(height_range) if height_range else None,
                        round=getattr(arguments, "round", False))


def add_unit_arguments(parser):
    group = parser.add_argument_group("units of the heights and of a grid without a CRS (PNG, RAW, .npy)")
    group.add_argument("--cell-size", type=positive, metavar="S",
                       help="width of a cell in horizontal units; the eye and target are then in those units "
                            "(default: 1, coordinates in cells)")
    group.add_argument("--z-scale", type=positive, metavar="Z",
                       help="height units per stored level or value (default: 1 for floats; for 8- and 16-bit "
                            "levels see --relief); for a GDAL raster, map units per height unit, in place of "
                            "converting the heights' own unit (cm, ft, ...)")
    group.add_argument("--relief", type=positive, metavar="H",
                       help="height of the brightest possible 8- or 16-bit level (default 0.15 x the larger side, "
                            "in cells); for .npy, stretch the heights to 0..H")


def scratch_folder(text):
    """--scratch-dir: a folder that exists and can be written into, checked
    as the command line is read, before any work."""
    folder = pathlib.Path(text)
    if not folder.exists():
        raise argparse.ArgumentTypeError(f"{text}: no such folder")
    if not folder.is_dir():
        raise argparse.ArgumentTypeError(f"{text}: is a file, not a folder")
    if outputs.read_only(folder):
        raise argparse.ArgumentTypeError(f"{text}: cannot write: it is on a read-only file system")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise argparse.ArgumentTypeError(f"{text}: cannot write into it: permission denied")
    return folder


def add_memory_arguments(parser):
    group = parser.add_argument_group("grids larger than memory")
    group.add_argument("--max-memory", type=memory_size, metavar="SIZE",
                       help="memory the run may use, such as 2G or 512M (default: a share of the memory "
                            "available); a larger grid is read, eroded and written by windows")
    group.add_argument("--scratch-dir", type=scratch_folder, metavar="DIR",
                       help="folder for the scratch files of a run by windows (default: the output's folder)")


def add_common_arguments(parser):
    parser.add_argument("--threads", type=THREADS, metavar="T",
                        help=f"threads to use (default: the {usable_cores()} cores this process may use)")
    parser.add_argument("--library-dir", type=pathlib.Path, metavar="DIR",
                        help="folder holding viewgate.so, slumpwork.so and tilework.so (default: NUMERIC_LIB_DIR, the "
                             "build, or the installed location)")


# -- checks ---------------------------------------------------------------------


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


def check_erodible(argument, path, shape):
    with blamed_on(argument):
        runs.check_erodible(path, shape)


def check_output(argument, path, **checks):
    """The outputs.Target for `path`, checked before any work (see
    formats.check_output)."""
    with blamed_on(argument):
        return formats.check_output(path, **checks)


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


def check_camera(eye, target):
    if tuple(eye) == tuple(target):
        raise UsageError(f"arguments --eye and --target: the camera cannot look at its own position "
                         f"{point_text(eye)}; give a target that differs from the eye")


# -- runs of the engine -----------------------------------------------------------


def run_plan(argument, path, arguments, read_options):
    """The runs.Plan for the grid in `path`: in memory, or by windows within
    --max-memory."""
    with blamed_on(argument):
        return runs.plan(path, read_options, arguments.max_memory)


def blame_on(arguments):
    """runs' blame for a command: {role: argument} to the context that names
    the argument in a file's error."""
    return lambda role: blamed_on(arguments.get(role) or FLAGS[role])


@contextlib.contextmanager
def run_errors():
    """The engine's refusals of a budget or a scratch folder, as the options
    that set them."""
    try:
        yield
    except runs.BudgetTooSmall as error:
        raise UsageError(f"argument --max-memory: {error}") from None
    except runs.ScratchFailed as error:
        raise UsageError(f"argument --scratch-dir: {error.filename}: {error.strerror}", status=1) from None


# -- the summary -----------------------------------------------------------------


def line(stream, label, text):
    print(f"{label:<13} {text}", file=stream)


def plural(count, noun, nouns=None):
    return f"{count} {noun if count == 1 else (nouns or noun + 's')}"


def passes_text(count):
    return plural(count, "pass", "passes")


def cells_per_second(cells, seconds):
    speed = cells / seconds if seconds > 0 else float("inf")
    return f"{speed / 1e6:.1f} million cells per second"


def describe_missing(count):
    if not count:
        return "no cells without data"
    return f"{plural(count, 'cell')} without data (NaN or nodata), left in place"


def point_text(point):
    return "(" + ", ".join(f"{value:.10g}" for value in point) + ")"


def removed_partials(stream, target):
    if target.removed:
        line(stream, "removed", f"{plural(len(target.removed), 'partial file')} of earlier runs that were "
                                f"stopped: {', '.join(target.removed)}")


def total(heights):
    return float(np.nansum(heights))
