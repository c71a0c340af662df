"""What the format families share: the Grid read from a file, the options of
reading and writing, and the helpers that every family's reader and writer
use."""

import dataclasses
import pathlib
import re

import numpy as np

from ..errors import FormatError, WriteError

# Rows per block when grids are copied, converted, written or checked piece
# by piece, so that progress can be shown and no second full-size temporary
# is made.
BLOCK_BYTES = 8 << 20

_UNIT_NAMES = {"metre": "m", "meter": "m", "metres": "m", "meters": "m", "m": "m", "foot": "ft", "feet": "ft",
               "ft": "ft", "us survey foot": "US survey ft", "foot_us": "US survey ft"}


@dataclasses.dataclass(frozen=True)
class ReadOptions:
    """How to read a file that does not say it all itself.

    band: the band of a multi-band GDAL raster, from 1 (None: the file must
        have one band).
    raw_shape: (width, height) of a RAW heightmap (None: square).
    byte_order: "little" or "big" for a .raw heightmap (None: little)."""

    band: int = None
    raw_shape: tuple = None
    byte_order: str = None


@dataclasses.dataclass(frozen=True)
class WriteOptions:
    """How to write.

    dtype: the type of a GDAL output's values ("float32", "float64",
        "int16", "uint16", ...; None: chosen by the output policy, see
        policy.py).
    creation_options: GDAL creation options, (KEY, VALUE) pairs.
    byte_order: of a .raw heightmap (None: as read, else little).
    height_range: (LOW, HIGH): heights mapped linearly onto the whole range
        of an integer output's levels, LOW to the lowest and HIGH to the
        highest (None: integer outputs take only heights that are whole
        levels already)."""

    dtype: str = None
    creation_options: tuple = ()
    byte_order: str = None
    height_range: tuple = None


@dataclasses.dataclass(frozen=True)
class Layout:
    """How a raster stores its values: tile shape (None: strips),
    compression, predictor, the factors of its internal overviews, whether
    it is a cloud-optimised GeoTIFF or a BigTIFF, and whether cells without
    data are marked by a mask band rather than a nodata value."""

    blocks: tuple = None
    compression: str = None
    predictor: int = None
    overviews: tuple = ()
    cog: bool = False
    bigtiff: bool = False
    mask: bool = False


def rows_per_block(columns, itemsize=8):
    return max(1, BLOCK_BYTES // max(1, columns * itemsize))


def unit_name(text):
    """A unit as the summary shows it: m and ft short, others as named."""
    return _UNIT_NAMES.get(text.strip().lower(), text.strip()) if text else ""


def crs_text(crs):
    """A CRS in a few words: its EPSG code, else its name (never the whole
    WKT)."""
    if crs is None:
        return "no CRS"
    epsg = crs.to_epsg()
    if epsg is not None:
        return f"EPSG:{epsg}"
    match = re.match(r'\s*\w+\[\s*"([^"]*)"', crs.to_wkt() or "")
    name = match.group(1) if match and match.group(1) else "unnamed"
    return f"CRS \"{name if len(name) <= 60 else name[:57] + '...'}\" (no EPSG code)"


def vertical_unit(crs):
    """The unit of a CRS's vertical part, or "" when it has none."""
    if crs is None:
        return ""
    match = re.search(r'VERT(?:_CS|CRS)\[.*?(?:UNIT|LENGTHUNIT)\["([^"]+)"', crs.to_wkt() or "", re.S)
    return match.group(1) if match else ""


@dataclasses.dataclass
class Grid:
    """A height grid read from a file, with what is needed to write it back
    in the same form.

    heights: float64, rows x columns, C-contiguous; NaN where the file had
        no data.
    format: the family: "png", "npy", "raw" or "gdal".
    stored_dtype: the values' type in the file (uint8 or uint16 for a PNG;
        with its byte order for a RAW heightmap).
    driver: a GDAL raster's driver ("GTiff", "AAIGrid", ...).
    crs, transform: a GDAL raster's coordinate system and the affine
        transform of its cell corners (None for a file without
        georeferencing).
    nodata: a GDAL raster's nodata value, or None.
    profile, tags, band_tags, units, description: a GDAL raster's layout and
        metadata.
    scale, offset: how a GDAL raster's stored values became the heights
        (value x scale + offset); the heights written are plain.
    band, bands: the band read and the file's band count.
    layout: a GDAL raster's Layout.
    cell_size, z_scale: set for a grid without a CRS when its cells and
        levels are given a size in real units."""

    heights: np.ndarray
    format: str
    stored_dtype: np.dtype
    driver: str = ""
    crs: object = None
    transform: object = None
    nodata: float = None
    profile: dict = None
    tags: dict = None
    band_tags: dict = None
    units: str = ""
    description: str = ""
    scale: float = 1.0
    offset: float = 0.0
    band: int = 1
    bands: int = 1
    layout: Layout = Layout()
    cell_size: float = None
    z_scale: float = None

    @property
    def scaled(self):
        return (self.scale, self.offset) != (1.0, 0.0)

    @property
    def georeferenced(self):
        return self.transform is not None

    @property
    def height_unit(self):
        """Unit of the heights: for a GDAL raster, the band's own unit, else
        the unit of its vertical CRS, else the linear unit of its projected
        CRS, else "height units" (never a guess); for other grids, the width
        of a cell, or "units" once the levels have a size."""
        if self.format != "gdal":
            return "units" if self.z_scale is not None or self.cell_size is not None else "cells"
        unit = self.units or vertical_unit(self.crs)
        if not unit and self.crs is not None and self.crs.is_projected:
            unit = self.crs.linear_units
        return unit_name(unit) or "height units"

    @property
    def map_unit(self):
        """Unit of the x and y coordinates."""
        if not self.georeferenced:
            return "units" if self.cell_size is not None else "cells"
        if self.crs is not None and self.crs.is_geographic:
            return "degrees"
        linear = self.crs.linear_units if self.crs is not None else ""
        return unit_name(linear) or "map units"

    def centre_transform(self):
        """(a, b, c, d, e, f): the centre of the cell in column i, row j lies
        at x = a i + b j + c, y = d i + e j + f.  Without georeferencing the
        centre of a cell is at (column, row), times the cell size if one is
        given."""
        if not self.georeferenced:
            size = 1.0 if self.cell_size is None else self.cell_size
            return (size, 0.0, 0.0, 0.0, size, 0.0)
        t = self.transform
        return (t.a, t.b, t.c + 0.5 * (t.a + t.b), t.d, t.e, t.f + 0.5 * (t.d + t.e))

    def describe(self):
        stored = np.dtype(self.stored_dtype)
        if self.format == "png":
            return f"{stored.itemsize * 8}-bit grayscale PNG"
        if self.format == "npy":
            return f".npy {stored.name}"
        if self.format == "raw":
            order = "big-endian" if stored.byteorder == ">" else "little-endian"
            return f"RAW {stored.name} {order}"
        if self.format != "gdal":
            return self.format
        parts = [f"{driver_title(self.driver)} {stored.name}"]
        if self.bands > 1:
            parts.append(f"band {self.band} of {self.bands}")
        if self.crs is not None:
            parts.append(crs_text(self.crs))
        elif not self.georeferenced:
            parts.append("no georeferencing")
        if self.nodata is not None:
            parts.append(f"nodata {self.nodata:g}")
        elif self.layout.mask:
            parts.append("mask band")
        if self.scaled:
            parts.append(f"scale {self.scale:g} offset {self.offset:g} applied")
        return ", ".join(parts)


def driver_title(driver):
    return "GeoTIFF" if driver == "GTiff" else driver


@dataclasses.dataclass
class Written:
    """A file written: its description, the cells clipped to an integer
    type's levels, and notes on what the output policy chose (a mapping
    onto levels, a new nodata value)."""

    path: pathlib.Path
    description: str
    clipped: int = 0
    notes: tuple = ()


def count_missing(heights):
    """NaN cells: no data in the file."""
    return int(np.count_nonzero(np.isnan(heights)))


def refuse_infinities(path, heights):
    infinite = int(np.count_nonzero(np.isinf(heights)))
    if infinite:
        noun = "cell is" if infinite == 1 else "cells are"
        raise FormatError(f"{path}: {infinite} {noun} infinite; heights must be finite numbers, with NaN or "
                          "nodata for cells without data")


def refuse_missing(path, heights, format_name):
    """For formats without nodata: a NaN cell cannot be written."""
    missing = count_missing(heights)
    if missing:
        raise FormatError(f"{path}: {format_name} has no nodata value, and {missing} cells are NaN; "
                          "write .tif or .npy instead")


def to_float64(values, bar=None):
    """A new C-contiguous float64 copy, converted a block of rows at a
    time."""
    heights = np.empty(values.shape, dtype=np.float64)
    step = rows_per_block(values.shape[1])
    for start in range(0, values.shape[0], step):
        stop = min(start + step, values.shape[0])
        heights[start:stop] = values[start:stop]
        if bar is not None:
            bar.update(stop - start)
    return heights


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def changed(path, what):
    return WriteError(f"{path}: cannot write: the file read back differs from what was written ({what})")
