"""terrainkit info FILE: what a height grid file holds, as the command line
reads it."""

import json
import pathlib
import sys

import numpy as np

from .. import formats
from ..formats import gdal
from ..formats.common import crs_text
from ..progress import Progress
from . import shared
from .shared import blamed_on

HELP = "describe a height grid file: shape, type, CRS, transform, nodata, units, height range"
DESCRIPTION = ("Prints what FILE holds as terrainkit reads it: its format, shape, stored type, CRS, transform, "
               "nodata, units, scale and offset, and the range of its heights (after scale and offset, without "
               "the cells that have no data). --json prints the same as one JSON object.")


def add_arguments(parser):
    parser.add_argument("file", type=pathlib.Path, metavar="FILE", help="height grid to describe")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of lines")
    shared.add_reading_arguments(parser)


def _range(heights, low=np.inf, high=-np.inf, missing=0):
    finite = heights[~np.isnan(heights)]
    if finite.size:
        low, high = min(low, float(finite.min())), max(high, float(finite.max()))
    return low, high, missing + int(heights.size - finite.size)


def _gdal_facts(path, options, progress):
    """A GDAL raster described band by windows, without holding the grid."""
    with gdal.open_band(path, options) as (source, band, reader):
        grid = gdal.describe_band(path, source, band)
        low, high, missing = np.inf, -np.inf, 0
        for _, part in gdal.row_blocks(path, reader, progress):
            low, high, missing = _range(part, low, high, missing)
        layout = source.tags(ns="IMAGE_STRUCTURE")
    return grid, (source.height, source.width), (low, high, missing), layout


def facts(path, options, progress):
    family = formats.family_of(path)
    if family is gdal:
        if not path.exists():
            raise formats.FormatError(f"{path}: no such file")
        grid, shape, (low, high, missing), layout = _gdal_facts(path, options, progress)
    else:
        grid = formats.read_grid(path, progress, options)
        shape, layout = grid.heights.shape, {}
        low, high, missing = _range(grid.heights)
    rows, columns = shape
    found = {"file": str(path), "format": grid.describe().split(",")[0], "width": columns, "height": rows,
             "dtype": np.dtype(grid.stored_dtype).name}
    if family is gdal:
        found.update({"driver": grid.driver, "bands": grid.bands, "band": grid.band,
                      "crs": crs_text(grid.crs) if grid.crs is not None else None,
                      "transform": list(grid.transform)[:6] if grid.transform is not None else None,
                      "nodata": grid.nodata, "scale": grid.scale, "offset": grid.offset,
                      "map_unit": grid.map_unit, "height_unit": grid.height_unit,
                      "description": grid.description or None,
                      "layout": {key.lower(): value for key, value in layout.items()} or None})
    found.update({"missing_cells": missing,
                  "height_range": [low, high] if missing < rows * columns else None})
    return found


def run(arguments, stream=sys.stdout, progress=None):
    progress = progress or Progress()
    with blamed_on("FILE"):
        found = facts(arguments.file, shared.reading_options(arguments), progress)
    if arguments.json:
        print(json.dumps(found), file=stream)
        return 0
    for key, value in found.items():
        if value is None:
            continue
        if key == "height_range":
            value = f"{value[0]:.10g} to {value[1]:.10g}"
        elif key == "transform":
            value = ", ".join(f"{number:.10g}" for number in value) + " (a, b, c, d, e, f: cell corners)"
        elif key == "layout":
            value = ", ".join(f"{name} {setting}" for name, setting in value.items())
        elif isinstance(value, float):
            value = f"{value:.10g}"
        shared.line(stream, key.replace("_", " "), value)
    return 0
