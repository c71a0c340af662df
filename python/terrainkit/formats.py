"""Height grids in files; the format follows the file's extension.

    .png           8- or 16-bit grayscale, through Pillow.  The heights are
                   the gray levels; a grid read from a PNG is written back
                   with the same bit depth, rounded to the nearest level.
    .tif, .tiff    GeoTIFF with one band, through rasterio.  The CRS, the
                   transform, nodata, the tags, the band's description and
                   the layout are kept.  Nodata cells are read as NaN and
                   written back as nodata; scaled values are read as
                   value x scale + offset and written as plain floats.
    .npy           a 2-D array of real numbers; written as float64.

    grid = read_grid("dem.tif")           # grid.heights: float64, rows x columns
    terrainkit.erode(grid.heights, 0.1, 100)
    write_grid("eroded.tif", grid.heights, like=grid)

Every problem with a file raises FormatError (a ValueError) whose message
starts with the file's name.  A file is written under a temporary name beside
it, read back and compared with what was meant to be written, and renamed
into place only then (see outputs.py), so that a failed write leaves neither
a partial file nor a damaged original.  Infinite heights are refused when
read: they are not heights, and NaN already stands for no data.  rasterio is
imported only for GeoTIFF files and Pillow only for PNG; a missing one raises
MissingPackage.
"""

import contextlib
import dataclasses
import logging
import os
import pathlib
import re
import struct
import warnings
import zlib

import numpy as np

from . import outputs
from .errors import FormatError, MissingPackage, WriteError
from .outputs import check_target, replacing
from .progress import QUIET

GRID_EXTENSIONS = {".png": "png", ".tif": "geotiff", ".tiff": "geotiff", ".npy": "npy"}

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_PNG_COLOUR_TYPES = {0: "grayscale", 2: "RGB", 3: "palette", 4: "grayscale with alpha", 6: "RGBA"}
# Rows per block when grids are copied or converted piece by piece, so that
# progress can be shown and no second full-size temporary is made.
_BLOCK_BYTES = 8 << 20


# Band metadata that describes the values and would be stale once they change.
_STALE_BAND_TAGS = re.compile(r"STATISTICS_")
_UNIT_NAMES = {"metre": "m", "meter": "m", "metres": "m", "meters": "m", "m": "m", "foot": "ft", "feet": "ft",
               "ft": "ft", "us survey foot": "US survey ft", "foot_us": "US survey ft"}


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
    format: "png", "geotiff" or "npy".
    stored_dtype: the values' type in the file (uint8 or uint16 for a PNG).
    crs, transform: a GeoTIFF's coordinate system and the affine transform
        of its cell corners (None for a file without georeferencing).
    nodata: a GeoTIFF's nodata value, or None.
    profile, tags, band_tags, units, description: a GeoTIFF's layout and
        metadata.
    scale, offset: how a GeoTIFF's stored values became the heights
        (value x scale + offset); the heights written are plain."""

    heights: np.ndarray
    format: str
    stored_dtype: np.dtype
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

    @property
    def scaled(self):
        return (self.scale, self.offset) != (1.0, 0.0)

    @property
    def georeferenced(self):
        return self.transform is not None

    @property
    def height_unit(self):
        """Unit of the heights: for a GeoTIFF, the band's own unit, else the
        unit of its vertical CRS, else the linear unit of its projected CRS,
        else "height units" (never a guess); the width of a cell otherwise."""
        if self.format != "geotiff":
            return "cells"
        unit = self.units or vertical_unit(self.crs)
        if not unit and self.crs is not None and self.crs.is_projected:
            unit = self.crs.linear_units
        return unit_name(unit) or "height units"

    @property
    def map_unit(self):
        """Unit of the x and y coordinates."""
        if not self.georeferenced:
            return "cells"
        if self.crs is not None and self.crs.is_geographic:
            return "degrees"
        linear = self.crs.linear_units if self.crs is not None else ""
        return unit_name(linear) or "map units"

    def centre_transform(self):
        """(a, b, c, d, e, f): the centre of the cell in column i, row j lies
        at x = a i + b j + c, y = d i + e j + f.  Without georeferencing the
        centre of a cell is at (column, row)."""
        if not self.georeferenced:
            return (1.0, 0.0, 0.0, 0.0, 1.0, 0.0)
        t = self.transform
        return (t.a, t.b, t.c + 0.5 * (t.a + t.b), t.d, t.e, t.f + 0.5 * (t.d + t.e))

    def describe(self):
        if self.format == "png":
            return f"{np.dtype(self.stored_dtype).itemsize * 8}-bit grayscale PNG"
        if self.format == "npy":
            return f".npy {np.dtype(self.stored_dtype).name}"
        if self.format != "geotiff":
            return self.format
        parts = [f"GeoTIFF {np.dtype(self.stored_dtype).name}"]
        if self.crs is not None:
            parts.append(crs_text(self.crs))
        elif not self.georeferenced:
            parts.append("no georeferencing")
        if self.nodata is not None:
            parts.append(f"nodata {self.nodata:g}")
        if self.scaled:
            parts.append(f"scale {self.scale:g} offset {self.offset:g} applied")
        return ", ".join(parts)


def count_missing(heights):
    """NaN cells: no data in the file."""
    return int(np.count_nonzero(np.isnan(heights)))


def _refuse_infinities(path, heights):
    infinite = int(np.count_nonzero(np.isinf(heights)))
    if infinite:
        noun = "cell is" if infinite == 1 else "cells are"
        raise FormatError(f"{path}: {infinite} {noun} infinite; heights must be finite numbers, with NaN or "
                          "nodata for cells without data")


def format_of(path, extensions=GRID_EXTENSIONS):
    suffix = pathlib.Path(path).suffix.lower()
    if suffix not in extensions:
        known = ", ".join(extensions)
        what = f"unknown extension '{suffix}'" if suffix else "no extension"
        raise FormatError(f"{path}: {what}; use one of {known}")
    return extensions[suffix]


# -- reading --------------------------------------------------------------


def read_grid(path, progress=QUIET):
    """Reads a height grid; the extension chooses the format.  Returns a
    Grid."""
    path = pathlib.Path(path)
    kind = format_of(path)
    if not path.exists():
        raise FormatError(f"{path}: no such file")
    if path.is_dir():
        raise FormatError(f"{path}: is a folder, not a file")
    reader = {"png": _read_png, "geotiff": _read_geotiff, "npy": _read_npy}[kind]
    try:
        grid = reader(path, progress)
    except PermissionError:
        raise FormatError(f"{path}: cannot read: permission denied") from None
    except MemoryError:
        raise FormatError(f"{path}: not enough memory to hold the grid") from None
    if grid.heights.size == 0:
        raise FormatError(f"{path}: the grid has no cells ({grid.heights.shape[0]} x {grid.heights.shape[1]})")
    _refuse_infinities(path, grid.heights)
    return grid


def _pillow():
    try:
        from PIL import Image
    except ImportError:
        raise MissingPackage("PNG files need Pillow (Debian package python3-pil)") from None
    return Image


def _rasterio():
    try:
        import rasterio
    except ImportError:
        raise MissingPackage("GeoTIFF files need rasterio (Debian package python3-rasterio)") from None
    return rasterio


class _CountingReader:
    """A binary file that reports the bytes read from it to a progress bar."""

    def __init__(self, file, bar):
        self._file = file
        self._bar = bar

    def read(self, size=-1):
        data = self._file.read(size)
        self._bar.update(len(data))
        return data

    def __getattr__(self, name):
        return getattr(self._file, name)


def _read_png(path, progress):
    Image = _pillow()
    with open(path, "rb") as file:
        head = file.read(33)
        if not head.startswith(PNG_SIGNATURE):
            raise FormatError(f"{path}: not a PNG file")
        if len(head) < 33 or head[12:16] != b"IHDR":
            raise FormatError(f"{path}: damaged PNG: no image header")
        width, height, depth, colour_type = struct.unpack(">IIBB", head[16:26])
        if colour_type != 0 or depth not in (8, 16):
            kind = _PNG_COLOUR_TYPES.get(colour_type, f"colour type {colour_type}")
            raise FormatError(f"{path}: a heightmap PNG must be 8- or 16-bit grayscale; this one is "
                              f"{depth}-bit {kind}")
        file.seek(0)
        size = os.fstat(file.fileno()).st_size
        limit = Image.MAX_IMAGE_PIXELS
        try:
            # Pillow refuses very large images as a guard against
            # decompression bombs; a heightmap may be as large as one
            # erosion call can take.
            Image.MAX_IMAGE_PIXELS = max(limit or 0, 2**31 - 1)
            with progress.phase(f"reading {path.name}", size, "B", unit_scale=True) as bar:
                with Image.open(_CountingReader(file, bar), formats=["PNG"]) as image:
                    image.load()
                    pixels = np.asarray(image)
        except (OSError, SyntaxError, ValueError, EOFError, zlib.error, struct.error) as error:
            raise FormatError(f"{path}: damaged or truncated PNG ({error})") from None
        finally:
            Image.MAX_IMAGE_PIXELS = limit
    if pixels.shape != (height, width):
        raise FormatError(f"{path}: damaged PNG: decoded {pixels.shape}, header says {height} x {width}")
    stored = np.dtype(np.uint8 if depth == 8 else np.uint16)
    return Grid(_to_float64(pixels), "png", stored)


def _to_float64(values, bar=None):
    """A new C-contiguous float64 copy, converted a block of rows at a
    time."""
    heights = np.empty(values.shape, dtype=np.float64)
    rows_per_block = max(1, _BLOCK_BYTES // max(1, values.shape[1] * 8))
    for start in range(0, values.shape[0], rows_per_block):
        stop = min(start + rows_per_block, values.shape[0])
        heights[start:stop] = values[start:stop]
        if bar is not None:
            bar.update(stop - start)
    return heights


def _read_npy(path, progress):
    try:
        values = np.load(path, mmap_mode="r", allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise FormatError(f"{path}: not a readable .npy array ({error})") from None
    if not isinstance(values, np.ndarray):
        raise FormatError(f"{path}: holds several arrays; save one 2-D array with numpy.save")
    if values.ndim != 2:
        raise FormatError(f"{path}: a heightmap must be a 2-D array; this one has shape {values.shape}")
    if values.dtype.kind not in "iuf":
        raise FormatError(f"{path}: a heightmap must hold real numbers (integer or float); this one holds "
                          f"{values.dtype}")
    with progress.phase(f"reading {path.name}", values.shape[0], "rows") as bar:
        if isinstance(values, np.memmap) and values.flags.c_contiguous:
            # Read from the file straight into the grid: the mapping's
            # pages would otherwise stay resident beside the copy.
            heights = _read_rows(path, values.offset, values.dtype, values.shape, bar)
        else:
            heights = _to_float64(values, bar)
    return Grid(heights, "npy", values.dtype)


def _read_rows(path, offset, dtype, shape, bar):
    """A float64 grid from the C-ordered values at `offset` in a file, read a
    block of rows at a time (into the grid itself when they are float64)."""
    heights = np.empty(shape)
    rows, columns = shape
    rows_per_block = max(1, _BLOCK_BYTES // max(1, columns * 8))
    direct = dtype == heights.dtype
    buffer = None if direct else np.empty((rows_per_block, columns), dtype)
    with open(path, "rb") as file:
        file.seek(offset)
        for start in range(0, rows, rows_per_block):
            count = min(rows_per_block, rows - start)
            block = heights[start:start + count] if direct else buffer[:count]
            view = memoryview(block).cast("B")
            if file.readinto(view) != view.nbytes:
                raise FormatError(f"{path}: truncated .npy array: the file ends within row {start + count}")
            if not direct:
                heights[start:start + count] = block
            bar.update(count)
    return heights


def _read_geotiff(path, progress):
    rasterio = _rasterio()
    from rasterio.enums import MaskFlags
    from rasterio.windows import Window
    try:
        # Within an Env, GDAL's messages become the exceptions below instead
        # of lines printed on standard error.
        with warnings.catch_warnings(), rasterio.Env():
            warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            with rasterio.open(path, driver="GTiff") as source:
                if source.count != 1:
                    raise FormatError(f"{path}: a heightmap GeoTIFF must have one band; this one has "
                                      f"{source.count}")
                stored = np.dtype(source.dtypes[0])
                if stored.kind not in "iuf":
                    raise FormatError(f"{path}: a heightmap must hold real numbers; this band holds {stored}")
                masked = MaskFlags.all_valid not in source.mask_flag_enums[0]
                scale, offset = float(source.scales[0]), float(source.offsets[0])
                scaled = (scale, offset) != (1.0, 0.0)
                heights = np.empty((source.height, source.width))
                rows_per_block = max(1, _BLOCK_BYTES // max(1, source.width * 8))
                with progress.phase(f"reading {path.name}", source.height, "rows") as bar:
                    for start in range(0, source.height, rows_per_block):
                        count = min(rows_per_block, source.height - start)
                        window = Window(0, start, source.width, count)
                        block = heights[start:start + count]
                        block[...] = source.read(1, window=window)
                        if scaled:
                            # GDAL's unscaling: the stored value times the
                            # scale, plus the offset.
                            np.multiply(block, scale, out=block)
                            np.add(block, offset, out=block)
                        if masked:
                            block[source.read_masks(1, window=window) == 0] = np.nan
                        bar.update(count)
                georeferenced = source.crs is not None or not source.transform.is_identity
                profile = dict(source.profile)
                # The profile leaves the predictor out; the layout keeps it.
                predictor = source.tags(ns="IMAGE_STRUCTURE").get("PREDICTOR")
                if predictor:
                    profile["predictor"] = int(predictor)
                return Grid(heights, "geotiff", stored,
                            crs=source.crs, transform=source.transform if georeferenced else None,
                            nodata=source.nodata, profile=profile, tags=source.tags(),
                            band_tags=source.tags(1), units=source.units[0] or "",
                            description=source.descriptions[0] or "", scale=scale, offset=offset)
    except (rasterio.errors.RasterioError, rasterio.errors.RasterioIOError) as error:
        raise FormatError(f"{path}: not a readable GeoTIFF ({_without_path(error, path)})") from None


def _without_path(error, path):
    """A GDAL message without the file name that it often starts with."""
    text = str(error)
    for prefix in (f"'{path}' ", f"{path}: ", f"{path} "):
        if text.startswith(prefix):
            return text[len(prefix):]
    return text


# -- writing --------------------------------------------------------------


def check_output(path, extensions=GRID_EXTENSIONS, *, overwrite=True, inputs=(), never_an_input=False):
    """Checks, before any work is done, that `path` can be written: a known
    extension, an existing folder, not a folder itself, the package the
    format needs, and the rules of outputs.check_target.  Returns the
    outputs.Target."""
    path = pathlib.Path(path)
    if path.is_dir():
        raise FormatError(f"{path}: is a folder; name a file to write")
    kind = format_of(path, extensions)
    target = check_target(path, overwrite=overwrite, inputs=inputs, never_an_input=never_an_input)
    if kind == "geotiff":
        _rasterio()
    elif kind == "png":
        _pillow()
    return target


def check_can_hold(path, heights):
    """Refuses a grid that the output's format cannot represent."""
    if format_of(path) == "png":
        missing = count_missing(heights)
        if missing:
            raise FormatError(f"{path}: a PNG has no nodata value, and {missing} cells are NaN; "
                              "write .tif or .npy instead")


def output_size(path, shape, like=None, mask=False):
    """The size in bytes of the file that writing a grid (or a mask) of
    `shape` to `path` makes, when it is known before writing: None for a
    compressed file."""
    kind = format_of(path)
    cells = shape[0] * shape[1]
    if kind == "npy":
        return 128 + cells * (1 if mask else 8)
    if kind == "geotiff" and not mask:
        profile = like.profile if like is not None and like.format == "geotiff" else {"compress": "deflate"}
        if str(profile.get("compress") or "none").lower() == "none":
            return cells * _geotiff_dtype(like).itemsize
    return None


@dataclasses.dataclass
class Written:
    path: pathlib.Path
    description: str
    clipped: int = 0


def _same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def _changed(path, what):
    return WriteError(f"{path}: cannot write: the file read back differs from what was written ({what})")


def write_grid(path, heights, like=None, progress=QUIET, *, target=None):
    """Writes a height grid in the format that the extension names.

    like: the Grid that the heights were read from, if any; a PNG keeps its
    bit depth and a GeoTIFF its georeferencing, nodata, metadata and layout.
    target: the outputs.Target from check_output (default: `path` checked
    here, replacing an existing file).
    Returns a Written with a description of the file and, for a PNG, the
    number of cells clipped to its levels."""
    target = target or check_output(path)
    path = target.path
    kind = format_of(path)
    heights = np.asarray(heights)
    if heights.ndim != 2:
        raise ValueError(f"heights must be a 2-D array, got shape {heights.shape}")
    check_can_hold(path, heights)
    writer = {"png": _write_png, "geotiff": _write_geotiff, "npy": _write_grid_npy}[kind]
    with replacing(target, sidecars=[".aux.xml"]) as temporary:
        return writer(path, temporary, heights, like, progress)


def _write_png(path, temporary, heights, like, progress):
    Image = _pillow()
    stored = np.dtype(like.stored_dtype) if like is not None and like.format == "png" else np.dtype(np.uint16)
    top = np.iinfo(stored).max
    levels = np.rint(heights)
    clipped = int(np.count_nonzero((levels < 0) | (levels > top)))
    pixels = np.clip(levels, 0, top).astype(stored)
    with progress.phase(f"writing {path.name}", 2, "steps") as bar:
        # zlib's fastest level: several times quicker than the default on
        # terrain, for files a few percent larger.
        Image.fromarray(pixels).save(temporary, format="PNG", compress_level=1)
        outputs.fsync_path(temporary)
        bar.update(1)
        try:
            with Image.open(temporary, formats=["PNG"]) as image:
                image.load()
                back = np.asarray(image)
        except (OSError, SyntaxError, ValueError, EOFError, zlib.error) as error:
            raise WriteError(f"{path}: cannot write: the file does not read back ({error})") from None
        if not _same_bits(back.astype(stored), pixels):
            raise _changed(path, "levels")
        bar.update(1)
    return Written(path, f"{stored.itemsize * 8}-bit grayscale PNG", clipped)


def _write_npy(path, temporary, values, progress, description):
    """Writes `values` as .npy, flushes it and compares what reads back."""
    rows = values.shape[0]
    rows_per_block = max(1, _BLOCK_BYTES // max(1, values.shape[1] * values.dtype.itemsize))
    with progress.phase(f"writing {path.name}", 2 * rows, "rows") as bar:
        with open(temporary, "wb") as file:
            np.lib.format.write_array_header_1_0(file, np.lib.format.header_data_from_array_1_0(values))
            for start in range(0, rows, rows_per_block):
                file.write(np.ascontiguousarray(values[start:start + rows_per_block]).tobytes())
                bar.update(min(rows_per_block, rows - start))
            file.flush()
            os.fsync(file.fileno())
        try:
            back = np.load(temporary, mmap_mode="r", allow_pickle=False)
        except (ValueError, OSError, EOFError) as error:
            raise WriteError(f"{path}: cannot write: the file does not read back ({error})") from None
        if back.shape != values.shape or back.dtype != values.dtype:
            raise _changed(path, f"shape {back.shape} {back.dtype}")
        for start in range(0, rows, rows_per_block):
            stop = min(start + rows_per_block, rows)
            if not _same_bits(np.asarray(back[start:stop]), np.ascontiguousarray(values[start:stop])):
                raise _changed(path, f"rows {start}..{stop - 1}")
            bar.update(stop - start)
        del back
    return Written(path, description)


def _write_grid_npy(path, temporary, heights, like, progress):
    return _write_npy(path, temporary, np.asarray(heights, dtype=np.float64), progress, ".npy float64")


class _GdalErrors(logging.Handler):
    """Collects the errors that GDAL reports while a file is written.  GDAL
    reports a failed write (a full disk, a size limit) to its error handler
    alone, which rasterio logs; the write and the close return as if all
    went well."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.messages = []

    def emit(self, record):
        if str(record.msg).startswith("GDAL signalled an error"):
            self.messages.append(str(record.args[-1]) if record.args else record.getMessage())
        elif record.levelno >= logging.ERROR:
            self.messages.append(record.getMessage())

    def check(self, path, folder):
        if self.messages:
            raise WriteError(f"{path}: cannot write: {_gdal_cause(self.messages, folder)}")


def _gdal_cause(messages, folder):
    text = " ".join(messages)
    for code, words in ((outputs.errno.ENOSPC, "No space left"), (outputs.errno.EFBIG, "File too large"),
                        (outputs.errno.EDQUOT, "quota exceeded")):
        if words.lower() in text.lower():
            return outputs.describe_os_error(OSError(code, ""), folder)
    return messages[0]


@contextlib.contextmanager
def _gdal_writing(path, folder):
    """Yields a _GdalErrors that collects GDAL's errors in the block; turns
    rasterio's exceptions into WriteError."""
    rasterio = _rasterio()
    logger = logging.getLogger("rasterio._env")
    errors = _GdalErrors()
    level = logger.level
    logger.addHandler(errors)
    logger.setLevel(logging.INFO if level == logging.NOTSET else min(level, logging.INFO))
    try:
        # No .aux.xml sidecar for the temporary file: what GeoTIFF cannot
        # hold in itself is not written.
        with warnings.catch_warnings(), rasterio.Env(GDAL_PAM_ENABLED="NO"):
            warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            yield errors
        errors.check(path, folder)
    except (rasterio.errors.RasterioError, rasterio.errors.RasterioIOError) as error:
        if errors.messages:
            raise WriteError(f"{path}: cannot write: {_gdal_cause(errors.messages, folder)}") from None
        raise WriteError(f"{path}: cannot write: {_without_path(error, path)}") from None
    finally:
        logger.removeHandler(errors)
        logger.setLevel(level)


def _write_raster(path, temporary, profile, expected_block, progress, after_write=None):
    """Writes a one-band raster a block of rows at a time, closes and flushes
    it, and compares every block read back with what was written.

    expected_block(start, count): the block of rows as stored."""
    rasterio = _rasterio()
    from rasterio.windows import Window
    rows, columns = profile["height"], profile["width"]
    rows_per_block = max(1, _BLOCK_BYTES // max(1, columns * 8))
    starts = range(0, rows, rows_per_block)
    with _gdal_writing(path, temporary.parent) as errors:
        with progress.phase(f"writing {path.name}", 2 * rows + 1, "rows") as bar:
            with rasterio.open(temporary, "w", **profile) as target:
                for start in starts:
                    count = min(rows_per_block, rows - start)
                    target.write(expected_block(start, count), 1, window=Window(0, start, columns, count))
                    bar.update(count)
                    errors.check(path, temporary.parent)
                if after_write is not None:
                    after_write(target)
            errors.check(path, temporary.parent)
            outputs.fsync_path(temporary)
            bar.update(1)
            with rasterio.open(temporary) as written:
                if (written.height, written.width, written.count) != (rows, columns, 1) \
                        or written.dtypes[0] != np.dtype(profile["dtype"]).name:
                    raise _changed(path, f"{written.width} x {written.height} x {written.count} {written.dtypes[0]}")
                for start in starts:
                    count = min(rows_per_block, rows - start)
                    back = written.read(1, window=Window(0, start, columns, count))
                    errors.check(path, temporary.parent)
                    if not _same_bits(back, expected_block(start, count)):
                        raise _changed(path, f"rows {start}..{start + count - 1}")
                    bar.update(count)


def _geotiff_dtype(like):
    """Floating types stay as they were; integer heights become float32 when
    it holds every value of the type exactly, else float64, so that the
    eroded fractions are kept."""
    if like is None or like.format != "geotiff":
        return np.dtype(np.float64)
    stored = np.dtype(like.stored_dtype)
    if stored.kind == "f":
        return stored
    return np.dtype(np.float32 if stored.itemsize <= 2 else np.float64)


def _geotiff_profile(like, dtype, shape, nodata):
    """The creation profile of an output like `like`: its layout, with a
    predictor that suits floating-point values."""
    rows, columns = shape
    if like is not None and like.format == "geotiff":
        profile = dict(like.profile)
        if dtype.kind == "f" and profile.get("predictor") == 2:
            # Horizontal differencing is meant for integers; floats have
            # their own predictor.
            profile["predictor"] = 3
    else:
        profile = {"compress": "deflate", "predictor": 3} if dtype.kind == "f" else {"compress": "deflate"}
    profile.update(driver="GTiff", dtype=dtype.name, count=1, width=columns, height=rows, nodata=nodata)
    if like is not None and like.georeferenced:
        profile.update(crs=like.crs, transform=like.transform)
    else:
        profile.pop("crs", None)
        profile.pop("transform", None)
    return profile


def _write_geotiff(path, temporary, heights, like, progress):
    dtype = _geotiff_dtype(like)
    from_geotiff = like is not None and like.format == "geotiff"
    nodata = like.nodata if from_geotiff else None
    profile = _geotiff_profile(like, dtype, heights.shape, nodata)
    fill = nodata is not None and not np.isnan(nodata)

    def expected_block(start, count):
        block = heights[start:start + count].astype(dtype)
        if fill:
            block[np.isnan(block)] = nodata
        return block

    def metadata(target):
        if not from_geotiff:
            return
        target.update_tags(**(like.tags or {}))
        # Statistics describe the values read, not the ones written.
        target.update_tags(1, **{key: value for key, value in (like.band_tags or {}).items()
                                 if not _STALE_BAND_TAGS.match(key)})
        if like.units:
            target.units = (like.units,)
        if like.description:
            target.set_band_description(1, like.description)

    _write_raster(path, temporary, profile, expected_block, progress, metadata)
    parts = [f"GeoTIFF {dtype.name}"]
    if like is not None and like.crs is not None:
        parts.append(crs_text(like.crs))
    if nodata is not None:
        parts.append(f"nodata {nodata:g}")
    if from_geotiff and like.scaled:
        parts.append("heights unscaled (scale 1, offset 0)")
    return Written(path, ", ".join(parts))


def write_mask(path, mask, like=None, progress=QUIET, *, target=None):
    """Writes a boolean mask shaped like a grid: .npy as booleans; a GeoTIFF
    as uint8, 1 True and 0 False, with the georeferencing of `like` and 255
    (nodata) where like's heights are NaN."""
    target = target or check_output(path)
    path = target.path
    kind = format_of(path)
    if kind == "png":
        raise FormatError(f"{path}: a mask is written as .npy or .tif")
    mask = np.asarray(mask, dtype=bool)
    with replacing(target, sidecars=[".aux.xml"]) as temporary:
        if kind == "npy":
            return _write_npy(path, temporary, mask, progress, ".npy bool mask")
        missing = np.isnan(like.heights) if like is not None else None
        nodata = 255 if missing is not None and missing.any() else None
        profile = {"driver": "GTiff", "dtype": "uint8", "count": 1, "width": mask.shape[1],
                   "height": mask.shape[0], "nodata": nodata, "compress": "deflate"}
        if like is not None and like.georeferenced:
            profile.update(crs=like.crs, transform=like.transform)

        def expected_block(start, count):
            block = mask[start:start + count].astype(np.uint8)
            if nodata is not None:
                block[missing[start:start + count]] = nodata
            return block

        _write_raster(path, temporary, profile, expected_block, progress)
        return Written(path, "GeoTIFF uint8 mask: 1 in view, 0 not" + (", 255 no data" if nodata else ""))
