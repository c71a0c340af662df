"""Height grids in files, by family; the family follows the file's
extension.

    GDAL rasters   .tif/.tiff (GeoTIFF), .vrt, .asc, .hgt, .img and every
                   other raster that GDAL reads, through rasterio (gdal.py)
    images         .png, 8- or 16-bit grayscale, through Pillow (images.py)
    game heightmaps .r16, .r32, .raw: bare samples (raw.py)
    arrays         .npy (arrays.py)

    grid = read_grid("dem.tif")           # grid.heights: float64, rows x columns
    terrainkit.erode(grid.heights, 0.1, 100)
    write_grid("eroded.tif", grid.heights, like=grid)

Every problem with a file raises FormatError (a ValueError) whose message
starts with the file's name.  A file is written under a temporary name beside
it, read back and compared with what was meant to be written, and renamed
into place only then (see outputs.py), so that a failed write leaves neither
a partial file nor a damaged original.  Infinite heights are refused when
read: they are not heights, and NaN already stands for no data.  rasterio is
imported only for GDAL rasters and Pillow only for PNG; a missing one raises
MissingPackage.
"""

import pathlib

import numpy as np

from ..errors import FormatError, MissingPackage, WriteError
from ..outputs import check_target, replacing
from ..progress import QUIET
from . import arrays, gdal, images, policy, raw
from .common import Grid, Layout, ReadOptions, WriteOptions, Written, count_missing, refuse_infinities
from .images import PNG_SIGNATURE
from .policy import DTYPES, OutputPlan

__all__ = ["DTYPES", "FormatError", "Grid", "Layout", "MissingPackage", "OutputPlan", "PNG_SIGNATURE",
           "ReadOptions", "WriteError", "WriteOptions", "Written", "check_can_hold", "check_output",
           "count_missing", "describe_grid", "family_of", "output_size", "plan_output", "read_grid", "write_grid",
           "write_mask"]

_BY_EXTENSION = {suffix: family for family in (arrays, images, raw) for suffix in family.EXTENSIONS}
# The grids a view writes as a mask: a picture's extensions are taken first.
MASK_FAMILIES = (arrays, gdal)


def family_of(path):
    """The module of the family that reads and writes `path`: GDAL for any
    extension that no other family claims."""
    suffix = pathlib.Path(path).suffix.lower()
    if not suffix:
        raise FormatError(f"{path}: no extension; name the format with one (.tif, .png, .npy, .r16, ...)")
    return _BY_EXTENSION.get(suffix, gdal)


def _check_options(path, family, options):
    """Refuses reading options that the file's family has no use for."""
    if options.band is not None and family is not gdal:
        raise FormatError(f"{path}: band= applies to GDAL rasters; a {family.NAME} has one band")
    if (options.raw_shape is not None or options.byte_order is not None) and family is not raw:
        option = "raw_shape=" if options.raw_shape is not None else "byte_order="
        raise FormatError(f"{path}: {option} applies to .r16, .r32 and .raw heightmaps")
    if options.byte_order is not None and pathlib.Path(path).suffix.lower() != ".raw":
        raise FormatError(f"{path}: byte_order= applies to .raw heightmaps; {path.suffix} is little-endian")


# -- reading --------------------------------------------------------------


def _check_input(path, options):
    family = family_of(path)
    _check_options(path, family, options)
    if not path.exists():
        raise FormatError(f"{path}: no such file")
    if path.is_dir():
        raise FormatError(f"{path}: is a folder, not a file")
    return family


def describe_grid(path, progress=QUIET, options=ReadOptions()):
    """The Grid of a file as far as its header tells, without reading its
    heights when the family can (a GDAL raster: grid.heights is None); a
    grid of another family is read whole."""
    path = pathlib.Path(path)
    if _check_input(path, options) is gdal:
        return gdal.describe(path, options)
    return read_grid(path, progress, options)


def read_grid(path, progress=QUIET, options=ReadOptions()):
    """Reads a height grid; the extension chooses the family.  Returns a
    Grid."""
    path = pathlib.Path(path)
    family = _check_input(path, options)
    try:
        grid = family.read(path, progress, options)
    except PermissionError:
        raise FormatError(f"{path}: cannot read: permission denied") from None
    except MemoryError:
        raise FormatError(f"{path}: not enough memory to hold the grid") from None
    if grid.heights.size == 0:
        raise FormatError(f"{path}: the grid has no cells ({grid.heights.shape[0]} x {grid.heights.shape[1]})")
    refuse_infinities(path, grid.heights)
    return grid


# -- writing --------------------------------------------------------------


def check_output(path, *, overwrite=True, never_over=(), mask=False, options=WriteOptions()):
    """Checks, before any work is done, that `path` can be written: a family
    that writes it (for a GDAL raster, a driver that can, with the creation
    options given), the package it needs, and the rules of
    outputs.check_target.  Returns the outputs.Target.  What the output
    keeps of a particular grid is checked by plan_output."""
    path = pathlib.Path(path)
    if path.is_dir():
        raise FormatError(f"{path}: is a folder; name a file to write")
    family = family_of(path)
    if mask and family not in MASK_FAMILIES:
        raise FormatError(f"{path}: a mask is written as .npy or as a GDAL raster such as .tif")
    if options.byte_order is not None and path.suffix.lower() != ".raw":
        raise FormatError(f"{path}: byte_order= applies to .raw heightmaps")
    if options.creation_options and family is not gdal:
        raise FormatError(f"{path}: creation_options= applies to GDAL rasters, not to a {family.NAME}")
    if options.dtype is not None and family is not gdal:
        raise FormatError(f"{path}: dtype= applies to GDAL rasters; a {family.NAME} has its own type")
    if options.height_range is not None and mask:
        raise FormatError(f"{path}: height_range= applies to heights, not to a mask")
    if options.dtype is not None and options.dtype not in DTYPES:
        raise FormatError(f"{path}: dtype={options.dtype} is not one of {', '.join(DTYPES)}")
    target = check_target(path, overwrite=overwrite, never_over=never_over)
    if family is gdal:
        gdal.check_writable(path, values_plan(options) if mask else policy.probe(path, options))
    else:
        family.check_writable(path, options)
    return target


def values_plan(options, dtype=np.uint8, nodata=None):
    """The plan of a GDAL raster of values that are not heights (a mask, a
    count): the type and nodata given and the user's creation options."""
    return OutputPlan(np.dtype(dtype), nodata=nodata,
                      creation_options={key.upper(): value for key, value in options.creation_options})


def plan_output(path, like=None, options=WriteOptions(), *, changes_heights=True, heights=None, value_range=None):
    """What writing the heights of `like` (a Grid, or None) to `path` keeps,
    as the output policy decides (see policy.py); raises FormatError for a
    grid that the output cannot hold so.  heights: the heights to write when
    they are at hand; value_range: else (lowest, highest, cells without
    data) of those read, when known."""
    path = pathlib.Path(path)
    family = family_of(path)
    plan = policy.plan(family, path, like, options, changes_heights=changes_heights, heights=heights,
                       value_range=value_range)
    if family is gdal:
        gdal.check_writable(path, plan)
    return plan


def check_can_hold(path, heights):
    """Refuses a grid that the output's format cannot represent."""
    family = family_of(path)
    if not family.HAS_NODATA:
        family.check_can_hold(path, heights)


def output_size(path, shape, like=None, mask=False, options=WriteOptions(), plan=None):
    """The size in bytes of the file that writing a grid (or a mask) of
    `shape` to `path` makes, when it is known before writing; None
    otherwise (a compressed file).  plan: the OutputPlan of a grid."""
    path = pathlib.Path(path)
    family = family_of(path)
    if family is gdal:
        plan = values_plan(options) if mask else plan or policy.probe(path, options)
        return gdal.output_size(path, shape, like, plan)
    return family.output_size(path, shape, like, options, mask)


def write_grid(path, heights, like=None, progress=QUIET, *, target=None, options=WriteOptions(), plan=None):
    """Writes a height grid in the format that the extension names.

    like: the Grid that the heights were read from, if any; what the output
    keeps of it follows the output policy (policy.py): a PNG keeps its bit
    depth, a RAW heightmap its type and byte order, and a GDAL raster its
    georeferencing, nodata or mask band, metadata and, with the same driver,
    its layout.
    target: the outputs.Target from check_output (default: `path` checked
    here, replacing an existing file).
    plan: the OutputPlan from plan_output (default: planned here for these
    heights).
    Returns a Written with a description of the file, the cells clipped to
    integer levels and the notes on the policy's choices."""
    target = target or check_output(path, options=options)
    path = target.path
    heights = np.asarray(heights)
    if heights.ndim != 2:
        raise ValueError(f"heights must be a 2-D array, got shape {heights.shape}")
    check_can_hold(path, heights)
    plan = plan or plan_output(path, like, options, heights=heights)
    with replacing(target, sidecars=[".aux.xml"]) as temporary:
        return family_of(path).write(path, temporary, heights, like, progress, plan)
def write_mask(path, mask, like=None, progress=QUIET, *, target=None, options=WriteOptions()):
    """Writes a boolean mask shaped like a grid: .npy as booleans; a GDAL
    raster as uint8, 1 True and 0 False, with the georeferencing of `like`
    and 255 (nodata) where like's heights are NaN."""
    target = target or check_output(path, mask=True, options=options)
    path = target.path
    mask = np.asarray(mask, dtype=bool)
    with replacing(target, sidecars=[".aux.xml"]) as temporary:
        return family_of(path).write_mask(path, temporary, mask, like, progress, options)
