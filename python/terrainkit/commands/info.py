"""terrainkit info FILE: what a height grid file holds, as the command line
reads it."""

import json
import math
import pathlib
import sys

import numpy as np

from .. import formats
from ..formats import gdal
from ..formats.common import crs_text
from ..progress import Progress
from . import shared
from .shared import blamed_on

HELP = "describe a height grid file: shape, type, CRS, transform, extent, nodata, units"
DESCRIPTION = ("Prints what FILE holds as terrainkit reads it: its format, shape, stored type, CRS, transform, "
               "extent and centre (of the cells' corners, in map coordinates; in cells for a grid without "
               "georeferencing), nodata, units, scale and offset; with --stats also the range of its heights "
               "(after scale and offset, without the cells that have no data), which reads every cell. --json "
               "prints the same as one JSON object (null for a value that is not a number).")


def add_arguments(parser):
    parser.add_argument("file", type=pathlib.Path, metavar="FILE", help="height grid to describe")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of lines")
    parser.add_argument("--stats", action="store_true",
                        help="also read every cell: the range of the heights and the cells without data")
    shared.add_reading_arguments(parser)


def extent(centre_transform, shape, centres=False):
    """((x low, x high), (y low, y high)) of a grid's cells: their corners,
    or with `centres` their centres, as centre_transform places them."""
    a, b, c, d, e, f = centre_transform
    rows, columns = shape
    edge = 0.0 if centres else 0.5
    corners = [(i, j) for i in (-edge, columns - 1 + edge) for j in (-edge, rows - 1 + edge)]
    xs = [a * i + b * j + c for i, j in corners]
    ys = [d * i + e * j + f for i, j in corners]
    return (min(xs), max(xs)), (min(ys), max(ys))


def _centre(centre_transform, shape):
    a, b, c, d, e, f = centre_transform
    i, j = (shape[1] - 1) / 2.0, (shape[0] - 1) / 2.0
    return [a * i + b * j + c, d * i + e * j + f]


def _range(heights, low=np.inf, high=-np.inf, missing=0):
    finite = heights[~np.isnan(heights)]
    if finite.size:
        low, high = min(low, float(finite.min())), max(high, float(finite.max()))
    return low, high, missing + int(heights.size - finite.size)


def _gdal_facts(path, options, stats, progress):
    """A GDAL raster described band by windows, without holding the grid;
    its statistics read only when asked for.  Without them the last block
    is still read, so that a cut file is found."""
    rasterio = gdal.rasterio_module()
    with gdal.open_band(path, options) as (source, band, reader):
        grid = gdal.describe_band(path, source, band)
        rows, columns = source.height, source.width
        statistics = None
        if stats:
            low, high, missing = np.inf, -np.inf, 0
            for _, part in gdal.row_blocks(path, reader, progress):
                low, high, missing = _range(part, low, high, missing)
            statistics = (low, high, missing)
        else:
            try:
                reader.read_into(np.empty((1, 1)), gdal.window(rows - 1, rows, columns - 1, columns))
            except gdal.gdal_errors(rasterio) as error:
                raise formats.FormatError(f"{path}: cannot read its cells, the file may be cut short or damaged "
                                          f"({gdal.without_path(error, path)})") from None
        layout = source.tags(ns="IMAGE_STRUCTURE")
    return grid, (rows, columns), statistics, layout


def facts(path, options, progress, stats=False):
    """What `path` holds, as a dict that prints as strict JSON; the height
    range and the cells without data only with `stats`."""
    family = formats.family_of(path)
    if family is gdal:
        if not path.exists():
            raise formats.FormatError(f"{path}: no such file")
        grid, shape, statistics, layout = _gdal_facts(path, options, stats, progress)
    else:
        grid = formats.read_grid(path, progress, options)
        shape, layout = grid.heights.shape, {}
        statistics = _range(grid.heights)
    rows, columns = shape
    found = {"file": str(path), "format": grid.describe().split(",")[0], "width": columns, "height": rows,
             "dtype": np.dtype(grid.stored_dtype).name}
    if family is gdal:
        found.update({"driver": grid.driver, "bands": grid.bands, "band": grid.band,
                      "crs": crs_text(grid.crs) if grid.crs is not None else None,
                      "transform": list(grid.transform)[:6] if grid.transform is not None else None})
    (west, east), (south, north) = extent(grid.centre_transform(), shape)
    found.update({"extent": [west, south, east, north], "centre": _centre(grid.centre_transform(), shape)})
    if family is gdal:
        found.update({"nodata": grid.nodata, "scale": grid.scale, "offset": grid.offset,
                      "map_unit": grid.map_unit, "height_unit": grid.height_unit,
                      "description": grid.description or None,
                      "layout": {key.lower(): value for key, value in layout.items()} or None})
    else:
        found["map_unit"] = grid.map_unit
    if stats:
        low, high, missing = statistics
        found.update({"missing_cells": missing,
                      "height_range": [low, high] if missing < rows * columns else None})
    return found


def strict(value):
    """`value` with every number that JSON cannot hold (NaN, infinities)
    as None."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: strict(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [strict(item) for item in value]
    return value


def run(arguments, stream=sys.stdout, progress=None):
    progress = progress or Progress()
    with blamed_on("FILE"):
        found = facts(arguments.file, shared.reading_options(arguments), progress, arguments.stats)
    if arguments.json:
        print(json.dumps(strict(found), allow_nan=False), file=stream)
        return 0
    unit = found.get("map_unit", "")
    for key, value in found.items():
        if value is None:
            continue
        if key == "height_range":
            value = f"{value[0]:.10g} to {value[1]:.10g}"
        elif key == "transform":
            value = ", ".join(f"{number:.10g}" for number in value) + " (a, b, c, d, e, f: cell corners)"
        elif key == "extent":
            value = (f"x {value[0]:.10g} to {value[2]:.10g}, y {value[1]:.10g} to {value[3]:.10g} ({unit}; "
                     "the cells' outer corners)")
        elif key == "centre":
            value = f"{value[0]:.10g}, {value[1]:.10g} ({unit})"
        elif key == "layout":
            value = ", ".join(f"{name} {setting}" for name, setting in value.items())
        elif isinstance(value, float):
            value = f"{value:.10g}"
        shared.line(stream, key.replace("_", " "), value)
    return 0
