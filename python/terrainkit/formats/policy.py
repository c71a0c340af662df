"""The output policy: what a written grid keeps of the grid it was read
from.  It is decided once, by plan(), before any work, and the writers only
carry it out, so that no height is lost, rounded away or misread:

  type      an output with a type of its own keeps it (a PNG its bit depth,
            .r16/.raw 16-bit levels, .r32 float32, .npy float64, .hgt
            int16); a GDAL raster takes `dtype` when given, else the input's
            floating type, else float32 for integers of up to 16 bits and
            every grid of PNG or RAW levels (float32 holds each of them
            exactly), else float64.
  levels    heights reach an integer type only as whole levels: as they
            are when they were integers of a type that the output holds and
            no erosion changes them, else through `height_range` (LOW, HIGH
            mapped onto the type's whole range of levels; a GeoTIFF records
            the mapping as its scale and offset).  Anything else is refused.
  nodata    never a value that a valid height takes: the input's nodata is
            kept when it lies outside the heights (erosion keeps every
            height within the range that it started in); a nodata value of
            scaled levels, or one among the heights, becomes NaN in a
            floating type; an integer type keeps nodata at one end of its
            range, outside the levels.  A mask band stays a mask band.
  layout    an output of the input's driver keeps its tiling, compression
            and predictor; a GeoTIFF keeps internal overviews (rebuilt from
            the new heights), the cloud-optimised layout and BigTIFF, and
            becomes BigTIFF by itself when it needs to.
  text      Esri ASCII grids and XYZ text are written with 17 significant
            digits, which read back exactly as float32 or float64; GDAL
            writes XYZ in float32, so float64 heights go to it only with
            dtype float32.
  options   a creation option that the output's driver does not know is
            refused, by its name.

Errors name the parameters of WriteOptions (dtype=, height_range=)."""

import dataclasses
import math
import re

import numpy as np

from ..errors import FormatError
from . import arrays, gdal, images, raw

FLOAT_TYPES = ("float32", "float64")
INTEGER_TYPES = ("uint8", "int16", "uint16", "int32", "uint32")
DTYPES = FLOAT_TYPES + INTEGER_TYPES
# The significant digits that let a value written as text read back as the
# same float: 17 give a float32 value exactly to a float64 reader too.
_TEXT_DIGITS = "17"
_PRECISION_OPTIONS = ("SIGNIFICANT_DIGITS", "DECIMAL_PRECISION")
# Drivers that write floats in float32 whatever the type asked for.
_FLOAT32_DRIVERS = ("XYZ",)
# Drivers whose type is fixed.
_DRIVER_TYPES = {"SRTMHGT": np.dtype(np.int16)}
# Drivers that hold internal overviews and a mask band of their own.
_LAYOUT_DRIVERS = ("GTiff",)


@dataclasses.dataclass(frozen=True)
class Mapping:
    """Heights LOW..HIGH mapped linearly onto the levels BOTTOM..TOP."""

    low: float
    high: float
    bottom: int
    top: int

    @property
    def scale(self):
        """Height per level."""
        return (self.high - self.low) / (self.top - self.bottom)

    @property
    def offset(self):
        """The height of level 0."""
        return self.low - self.bottom * self.scale

    def levels(self, heights):
        """The heights as levels in float64 (NaN stays NaN), unclipped."""
        factor = (self.top - self.bottom) / (self.high - self.low)
        levels = np.subtract(heights, self.low)
        np.multiply(levels, factor, out=levels)
        np.rint(levels, out=levels)
        return np.add(levels, self.bottom, out=levels)

    def text(self):
        return (f"heights {self.low:.10g} to {self.high:.10g} mapped onto the levels {self.bottom} to {self.top} "
                f"({self.scale:.6g} per level; height = level x {self.scale:.10g} + {self.offset:.10g})")


@dataclasses.dataclass(frozen=True)
class OutputPlan:
    """What an output keeps; see the module's text.

    dtype: the values' type in the file.
    nodata: the output's nodata value (None: none; NaN for floats).
    mapping: the Mapping onto an integer type's levels, or None (levels
        written as they are).
    mask: cells without data are marked by a mask band.
    creation_options: for a GDAL output, the user's and those the policy
        adds (KEY: VALUE).
    overviews: the factors of internal overviews to build.
    cog_options: when written as a cloud-optimised GeoTIFF, the COG
        driver's creation options (the input's compression, the user's
        options); else None.
    notes: what the summary says of the policy's choices."""

    dtype: np.dtype
    nodata: float = None
    mapping: Mapping = None
    mask: bool = False
    creation_options: dict = dataclasses.field(default_factory=dict)
    overviews: tuple = ()
    cog_options: dict = None
    notes: tuple = ()

    @property
    def cog(self):
        return self.cog_options is not None

    def stored(self, heights):
        """A block of heights as the file stores it: (values, cells clipped
        to the levels, valid cells or None).  NaN becomes nodata."""
        missing = np.isnan(heights)
        valid = ~missing if self.mask else None
        if self.dtype.kind == "f":
            values = heights.astype(self.dtype)
            if self.nodata is not None and not math.isnan(self.nodata):
                values[missing] = self.nodata
            return values, 0, valid
        low, high = level_range(self.dtype, self.nodata)
        levels = self.mapping.levels(heights) if self.mapping is not None else np.rint(heights)
        clipped = int(np.count_nonzero((levels < low) | (levels > high)))
        np.clip(levels, low, high, out=levels)
        levels[missing] = self.nodata if self.nodata is not None else 0
        return levels.astype(self.dtype), clipped, valid


def level_range(dtype, nodata=None):
    """The levels of an integer type that heights may take: its whole range
    less a nodata value at either end."""
    info = np.iinfo(dtype)
    low, high = int(info.min), int(info.max)
    if nodata is not None and nodata == low:
        low += 1
    elif nodata is not None and nodata == high:
        high -= 1
    return low, high


def float_type(like):
    """The floating type that holds every height of `like` exactly."""
    if like is None:
        return np.dtype(np.float64)
    stored = np.dtype(like.stored_dtype)
    if like.scaled:
        return np.dtype(np.float64)
    if stored.kind == "f":
        return stored.newbyteorder("=")
    return np.dtype(np.float32 if stored.itemsize <= 2 else np.float64)


def output_dtype(family, path, like, options):
    if family is arrays:
        return np.dtype(np.float64)
    if family is images:
        return np.dtype(like.stored_dtype) if like is not None and like.format == "png" else np.dtype(np.uint16)
    if family is raw:
        return raw.stored_dtype(path, options.byte_order, like)
    if options.dtype is not None:
        return np.dtype(options.dtype)
    return _DRIVER_TYPES.get(gdal.driver_for(path)) or float_type(like)


def _not_whole(like, dtype, changes_heights, heights):
    """Why the heights are not whole levels of `dtype` as they are, or
    None when they are."""
    info = np.iinfo(dtype)
    if heights is not None:
        finite = heights[~np.isnan(heights)]
        if finite.size and not np.array_equal(finite, np.rint(finite)):
            return "hold fractions"
        if finite.size and (finite.min() < info.min or finite.max() > info.max):
            return f"reach beyond its range {info.min} to {info.max}"
        return None
    if like is None:
        return "are not known to be whole"
    stored = np.dtype(like.stored_dtype)
    if stored.kind == "f":
        return f"are {stored.name} values"
    if like.scaled:
        return "are scaled levels (with scale and offset)"
    if np.iinfo(stored).min < info.min or np.iinfo(stored).max > info.max:
        return f"are {stored.name} values, beyond its range {info.min} to {info.max}"
    if changes_heights:
        return "become fractions in erosion"
    return None


def _integer_nodata(like, dtype, needed):
    """An integer output's nodata: the input's at an end of the type, else
    the type's lowest (signed) or highest (unsigned) value; with a note when
    it changed."""
    if not needed:
        return None, ()
    info = np.iinfo(dtype)
    kept = like.nodata if like is not None and like.format == "gdal" else None
    if kept is not None and not math.isnan(kept) and kept in (info.min, info.max):
        return float(kept), ()
    chosen = float(info.min if dtype.kind == "i" else info.max)
    was = f"nodata {kept:g} became {chosen:g}" if kept is not None else f"nodata {chosen:g}"
    return chosen, (f"{was}, at the end of the {dtype.name} range and outside the levels",)


def _float_nodata(like, dtype, value_range, missing):
    """A floating output's nodata and the note that explains a change."""
    if like is None or like.format != "gdal" or like.nodata is None:
        return (float("nan"), ()) if missing else (None, ())
    nodata = like.nodata
    if math.isnan(nodata):
        return nodata, ()
    if like.scaled:
        return float("nan"), (f"nodata {nodata:g} was a stored level, a height after scale and offset; NaN marks "
                              "cells without data",)
    with np.errstate(over="ignore"):
        stored = dtype.type(nodata)
    if not np.isfinite(stored) or float(stored) != nodata:
        return float("nan"), (f"nodata {nodata:g} does not fit {dtype.name}; NaN marks cells without data",)
    if value_range is not None and value_range[0] <= stored <= value_range[1]:
        return float("nan"), (f"nodata {nodata:g} lies among the heights; NaN marks cells without data",)
    return nodata, ()


def _height_range(path, height_range, value_range):
    low, high = (float(value) for value in height_range)
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise FormatError(f"{path}: height_range={low:g} {high:g} must be two finite heights, the lower first")
    if value_range is not None and (value_range[0] < low or value_range[1] > high):
        raise FormatError(f"{path}: the heights span {value_range[0]:.10g} to {value_range[1]:.10g}, beyond "
                          f"height_range={low:.10g} {high:.10g}; give a range that holds them")
    return low, high


def value_range_of(heights):
    """(lowest, highest, cells without data) of a grid; lowest and highest
    are None when no cell has data."""
    # fmin and fmax pass over NaN without a copy of the grid.
    low, high = float(np.fmin.reduce(heights, axis=None)), float(np.fmax.reduce(heights, axis=None))
    missing = int(np.count_nonzero(np.isnan(heights)))
    if math.isnan(low):
        return None, None, missing
    return low, high, missing


def plan(family, path, like, options, *, changes_heights=True, heights=None, value_range=None):
    """The OutputPlan for writing to `path` (of `family`) the heights of
    `like` (a Grid, its heights not needed; None for a grid of no file).

    changes_heights: whether the heights will differ from those read (an
        erosion with passes and a rate).
    heights: the heights to be written, when they are at hand; else
    value_range: (lowest, highest, cells without data) of the heights read,
        when known (erosion keeps every height within that range).
    Raises FormatError, before any work, for a grid that the output cannot
    hold as the policy requires."""
    if heights is not None:
        value_range = value_range_of(heights)
    span = value_range[:2] if value_range is not None and value_range[0] is not None else None
    missing = bool(value_range[2]) if value_range is not None else False
    dtype = output_dtype(family, path, like, options)
    notes = []
    mapping = None
    nodata = None
    mask = False
    from_gdal = like is not None and like.format == "gdal"
    layout_kept = family is gdal and gdal.driver_for(path) in _LAYOUT_DRIVERS
    if dtype.kind in "iu":
        if options.height_range is None:
            reason = _not_whole(like, dtype, changes_heights, heights)
            if reason is not None:
                fixed = family is not gdal or gdal.driver_for(path) in _DRIVER_TYPES
                choice = "a floating-point format (.tif, .r32, .npy)" if fixed else "dtype=float32"
                raise FormatError(f"{path}: {dtype.name} holds whole levels, and the heights {reason}; give "
                                  f"height_range=LOW HIGH to map them onto its levels, or write {choice}")
        if family is gdal:
            needed = missing or (from_gdal and (like.nodata is not None or like.layout.mask))
            if needed and from_gdal and like.layout.mask and layout_kept:
                mask = True
            elif options.height_range is None and from_gdal and like.nodata is not None:
                nodata = float(like.nodata)
            else:
                nodata, chosen = _integer_nodata(like, dtype, needed)
                notes.extend(chosen)
                if options.height_range is None and nodata is not None and span is not None and \
                        span[0] <= nodata <= span[1]:
                    raise FormatError(f"{path}: the heights take every {dtype.name} level that could mark cells "
                                      "without data; give height_range=LOW HIGH to map them onto the others")
        if options.height_range is not None:
            low, high = _height_range(path, options.height_range, span)
            mapping = Mapping(low, high, *level_range(dtype, nodata))
            notes.append(mapping.text())
    elif family is gdal:
        if options.height_range is not None:
            raise FormatError(f"{path}: height_range= maps heights onto an integer type's levels; {dtype.name} "
                              "holds the heights as they are")
        if dtype == np.float64 and gdal.driver_for(path) in _FLOAT32_DRIVERS:
            raise FormatError(f"{path}: GDAL writes XYZ text in float32, which would round these float64 "
                              "heights; give dtype=float32 to write them so, or write .asc or .tif")
        if from_gdal and like.nodata is None and like.layout.mask and layout_kept:
            mask = True
        else:
            nodata, chosen = _float_nodata(like, dtype, span, missing or (from_gdal and like.layout.mask))
            notes.extend(chosen)
    elif options.height_range is not None and dtype.kind == "f":
        raise FormatError(f"{path}: height_range= maps heights onto integer levels; this output holds floats")
    creation, overviews, cog = {}, (), None
    if family is gdal and gdal.driver_for(path) == "SRTMHGT" and like is not None:
        _check_tile(path, like)
    if family is gdal:
        creation, overviews, cog = _layout(path, like, options, dtype)
    return OutputPlan(dtype, nodata, mapping, mask, creation, overviews, cog, tuple(notes))


def _check_tile(path, like):
    """An SRTM .hgt file holds one whole tile in degrees."""
    shape = like.heights.shape if like.heights is not None else (like.profile["height"], like.profile["width"])
    geographic = like.crs is not None and like.crs.is_geographic
    if not re.fullmatch(r"[NS]\d\d[EW]\d\d\d\.hgt", path.name, re.I):
        raise FormatError(f"{path}: an SRTM .hgt file is named by the corner of its tile, such as N45E006.hgt")
    if tuple(shape) not in gdal.HGT_SHAPES or not geographic:
        sizes = ", ".join(f"{columns} x {rows}" for rows, columns in gdal.HGT_SHAPES)
        raise FormatError(f"{path}: an SRTM .hgt file holds one tile of {sizes} cells in degrees; this grid is "
                          f"{shape[1]} x {shape[0]} cells" + ("" if geographic else " without a CRS in degrees"))


def _layout(path, like, options, dtype):
    """The creation options (the user's, and what keeps the layout or the
    digits), the overviews to rebuild and the options of a COG (None: not
    one)."""
    driver = gdal.driver_for(path)
    given = {key.upper(): value for key, value in options.creation_options}
    creation = dict(given)
    layout = like.layout if like is not None and like.format == "gdal" else None
    if driver in gdal.TEXT_DRIVERS and dtype.kind == "f" and not any(key in given for key in _PRECISION_OPTIONS):
        creation["SIGNIFICANT_DIGITS"] = _TEXT_DIGITS
    overviews, cog = (), None
    if driver in _LAYOUT_DRIVERS and layout is not None and layout.cog:
        # The COG driver makes its own overviews; the options given are
        # its options.
        cog = {"COMPRESS": layout.compression or "DEFLATE",
               "PREDICTOR": "YES" if layout.predictor else "NO", **given}
        if "BIGTIFF" not in given:
            cog["BIGTIFF"] = "YES" if layout.bigtiff else "IF_SAFER"
    elif driver in _LAYOUT_DRIVERS:
        if "BIGTIFF" not in given:
            creation["BIGTIFF"] = "YES" if layout is not None and layout.bigtiff else "IF_SAFER"
        if layout is not None:
            overviews = layout.overviews
    return creation, overviews, cog


def probe(path, options):
    """The plan of a GDAL output as far as it is known without a grid: its
    type and creation options, for checking what its driver takes."""
    dtype = output_dtype(gdal, path, None, options)
    creation, _, _ = _layout(path, None, options, dtype)
    return OutputPlan(dtype, creation_options=creation)
