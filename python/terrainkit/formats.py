"""Height grids in files; the format follows the file's extension.

    .png           8- or 16-bit grayscale, through Pillow.  The heights are
                   the gray levels; a grid read from a PNG is written back
                   with the same bit depth, rounded to the nearest level.
    .tif, .tiff    GeoTIFF with one band, through rasterio.  The CRS, the
                   transform, nodata, the tags and the layout are kept.
                   Nodata cells are read as NaN and written back as nodata.
    .npy           a 2-D array of real numbers; written as float64.

    grid = read_grid("dem.tif")           # grid.heights: float64, rows x columns
    terrainkit.erode(grid.heights, 0.1, 100)
    write_grid("eroded.tif", grid.heights, like=grid)

Every problem with a file raises FormatError (a ValueError) whose message
starts with the file's name.  A file is written to a temporary file beside
it and renamed into place only when complete, so that a failed write leaves
neither a partial file nor a damaged original.  rasterio is imported only for
GeoTIFF files and Pillow only for PNG; a missing one raises MissingPackage.
"""

import contextlib
import dataclasses
import os
import pathlib
import struct
import tempfile
import warnings
import zlib

import numpy as np

from .progress import QUIET

GRID_EXTENSIONS = {".png": "png", ".tif": "geotiff", ".tiff": "geotiff", ".npy": "npy"}

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_PNG_COLOUR_TYPES = {0: "grayscale", 2: "RGB", 3: "palette", 4: "grayscale with alpha", 6: "RGBA"}
# Rows per block when grids are copied or converted piece by piece, so that
# progress can be shown and no second full-size temporary is made.
_BLOCK_BYTES = 8 << 20


class FormatError(ValueError):
    """A file that cannot be read or written as a height grid; the message
    names the file."""


class MissingPackage(ImportError):
    """An optional package that a file format needs is not installed."""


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
    profile, tags, band_tags, units: a GeoTIFF's layout and metadata."""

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

    @property
    def georeferenced(self):
        return self.transform is not None

    @property
    def height_unit(self):
        """Unit of the heights: the GeoTIFF band's own unit when it names
        one, metres for other GeoTIFFs, else the width of a cell."""
        if self.format == "geotiff":
            return self.units or "m"
        return "cells"

    @property
    def map_unit(self):
        """Unit of the x and y coordinates."""
        if not self.georeferenced:
            return "cells"
        if self.crs is not None and self.crs.is_geographic:
            return "degrees"
        linear = self.crs.linear_units if self.crs is not None else ""
        return {"metre": "m", "meter": "m", "metres": "m", "meters": "m"}.get(linear, linear or "map units")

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
            parts.append(self.crs.to_string() or "custom CRS")
        elif not self.georeferenced:
            parts.append("no georeferencing")
        if self.nodata is not None:
            parts.append(f"nodata {self.nodata:g}")
        return ", ".join(parts)


def count_missing(heights):
    """NaN cells: no data in the file, or made by the erosion from
    infinities."""
    return int(np.count_nonzero(np.isnan(heights)))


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
        heights = _to_float64(values, bar)
    return Grid(heights, "npy", values.dtype)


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
                heights = np.empty((source.height, source.width))
                rows_per_block = max(1, _BLOCK_BYTES // max(1, source.width * 8))
                with progress.phase(f"reading {path.name}", source.height, "rows") as bar:
                    for start in range(0, source.height, rows_per_block):
                        count = min(rows_per_block, source.height - start)
                        window = Window(0, start, source.width, count)
                        block = heights[start:start + count]
                        block[...] = source.read(1, window=window)
                        if masked:
                            block[source.read_masks(1, window=window) == 0] = np.nan
                        bar.update(count)
                georeferenced = source.crs is not None or not source.transform.is_identity
                return Grid(heights, "geotiff", stored,
                            crs=source.crs, transform=source.transform if georeferenced else None,
                            nodata=source.nodata, profile=dict(source.profile), tags=source.tags(),
                            band_tags=source.tags(1), units=source.units[0] or "")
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


def check_output(path, extensions=GRID_EXTENSIONS):
    """Checks, before any work is done, that `path` can be written: a known
    extension, an existing folder, not a folder itself.  Returns the format."""
    path = pathlib.Path(path)
    if path.is_dir():
        raise FormatError(f"{path}: is a folder; name a file to write")
    kind = format_of(path, extensions)
    folder = path.parent
    if not folder.exists():
        # A parent that is a file makes every path below it fail the same way.
        missing = next((p for p in [folder, *folder.parents] if p.exists()), None)
        if missing is not None and not missing.is_dir():
            raise FormatError(f"{path}: {missing} is a file, not a folder")
        raise FormatError(f"{path}: folder {folder} does not exist")
    if not folder.is_dir():
        raise FormatError(f"{path}: {folder} is a file, not a folder")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise FormatError(f"{path}: cannot write into folder {folder}: permission denied")
    if kind == "geotiff":
        _rasterio()
    elif kind == "png":
        _pillow()
    return kind


def check_can_hold(path, heights):
    """Refuses a grid that the output's format cannot represent."""
    if format_of(path) == "png":
        missing = count_missing(heights)
        if missing:
            raise FormatError(f"{path}: a PNG has no nodata value, and {missing} cells are NaN; "
                              "write .tif or .npy instead")


@contextlib.contextmanager
def replacing(path):
    """Yields a temporary path beside `path` with the same extension; once the
    block has written it and ends without error, the file takes the place of
    `path`.  On any error the temporary file is removed and `path` is left as
    it was.  OSErrors become FormatError."""
    path = pathlib.Path(path)
    try:
        handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=path.suffix)
        os.close(handle)
    except OSError as error:
        raise FormatError(f"{path}: cannot write: {error.strerror or error}") from None
    temporary = pathlib.Path(temporary)
    try:
        yield temporary
        # mkstemp makes the file private; give it the mode of a new file.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, path)
    except BaseException as error:
        with contextlib.suppress(OSError):
            temporary.unlink()
        if isinstance(error, OSError):
            raise FormatError(f"{path}: cannot write: {error.strerror or error}") from None
        raise


@dataclasses.dataclass
class Written:
    path: pathlib.Path
    description: str
    clipped: int = 0


def write_grid(path, heights, like=None, progress=QUIET):
    """Writes a height grid in the format that the extension names.

    like: the Grid that the heights were read from, if any; a PNG keeps its
    bit depth and a GeoTIFF its georeferencing, nodata, metadata and layout.
    Returns a Written with a description of the file and, for a PNG, the
    number of cells clipped to its levels."""
    path = pathlib.Path(path)
    kind = check_output(path)
    heights = np.asarray(heights)
    if heights.ndim != 2:
        raise ValueError(f"heights must be a 2-D array, got shape {heights.shape}")
    check_can_hold(path, heights)
    writer = {"png": _write_png, "geotiff": _write_geotiff, "npy": _write_npy}[kind]
    with replacing(path) as temporary:
        return writer(path, temporary, heights, like, progress)


def _write_png(path, temporary, heights, like, progress):
    Image = _pillow()
    stored = np.dtype(like.stored_dtype) if like is not None and like.format == "png" else np.dtype(np.uint16)
    top = np.iinfo(stored).max
    levels = np.rint(heights)
    clipped = int(np.count_nonzero((levels < 0) | (levels > top)))
    pixels = np.clip(levels, 0, top).astype(stored)
    with progress.phase(f"writing {path.name}", 1, "file") as bar:
        # zlib's fastest level: several times quicker than the default on
        # terrain, for files a few percent larger.
        Image.fromarray(pixels).save(temporary, format="PNG", compress_level=1)
        bar.update(1)
    return Written(path, f"{stored.itemsize * 8}-bit grayscale PNG", clipped)


def _write_npy(path, temporary, heights, like, progress):
    with progress.phase(f"writing {path.name}", 1, "file") as bar:
        np.save(temporary, np.asarray(heights, dtype=np.float64), allow_pickle=False)
        bar.update(1)
    return Written(path, ".npy float64")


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


def _write_geotiff(path, temporary, heights, like, progress):
    rasterio = _rasterio()
    from rasterio.windows import Window
    rows, columns = heights.shape
    dtype = _geotiff_dtype(like)
    if like is not None and like.format == "geotiff":
        profile = dict(like.profile)
        nodata = like.nodata
        if np.dtype(like.stored_dtype) != dtype:
            # Horizontal differencing is meant for integers.
            profile.pop("predictor", None)
    else:
        profile = {"compress": "deflate"}
        nodata = None
    profile.update(driver="GTiff", dtype=dtype.name, count=1, width=columns, height=rows, nodata=nodata)
    if like is not None and like.georeferenced:
        profile.update(crs=like.crs, transform=like.transform)
    else:
        profile.pop("crs", None)
        profile.pop("transform", None)
    fill = nodata is not None and not np.isnan(nodata)
    rows_per_block = max(1, _BLOCK_BYTES // max(1, columns * 8))
    try:
        with warnings.catch_warnings(), rasterio.Env():
            warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            with rasterio.open(temporary, "w", **profile) as target:
                with progress.phase(f"writing {path.name}", rows, "rows") as bar:
                    for start in range(0, rows, rows_per_block):
                        count = min(rows_per_block, rows - start)
                        block = heights[start:start + count].astype(dtype)
                        if fill:
                            block[np.isnan(block)] = nodata
                        target.write(block, 1, window=Window(0, start, columns, count))
                        bar.update(count)
                if like is not None and like.format == "geotiff":
                    target.update_tags(**(like.tags or {}))
                    target.update_tags(1, **(like.band_tags or {}))
                    if like.units:
                        target.units = (like.units,)
    except (rasterio.errors.RasterioError, rasterio.errors.RasterioIOError) as error:
        raise FormatError(f"{path}: cannot write: {_without_path(error, temporary)}") from None
    parts = [f"GeoTIFF {dtype.name}"]
    if like is not None and like.crs is not None:
        parts.append(like.crs.to_string() or "custom CRS")
    if nodata is not None:
        parts.append(f"nodata {nodata:g}")
    return Written(path, ", ".join(parts))


def write_mask(path, mask, like=None, progress=QUIET):
    """Writes a boolean mask shaped like a grid: .npy as booleans; a GeoTIFF
    as uint8, 1 True and 0 False, with the georeferencing of `like` and 255
    (nodata) where like's heights are NaN."""
    path = pathlib.Path(path)
    kind = check_output(path)
    if kind == "png":
        raise FormatError(f"{path}: a mask is written as .npy or .tif")
    with replacing(path) as temporary:
        if kind == "npy":
            np.save(temporary, np.asarray(mask, dtype=bool), allow_pickle=False)
            return Written(path, ".npy bool mask")
        rasterio = _rasterio()
        values = np.asarray(mask, dtype=np.uint8)
        nodata = None
        if like is not None and np.isnan(like.heights).any():
            values = values.copy()
            values[np.isnan(like.heights)] = 255
            nodata = 255
        profile = {"driver": "GTiff", "dtype": "uint8", "count": 1, "width": values.shape[1],
                   "height": values.shape[0], "nodata": nodata, "compress": "deflate"}
        if like is not None and like.georeferenced:
            profile.update(crs=like.crs, transform=like.transform)
        try:
            with warnings.catch_warnings(), rasterio.Env():
                warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
                with progress.phase(f"writing {path.name}", 1, "file") as bar:
                    with rasterio.open(temporary, "w", **profile) as target:
                        target.write(values, 1)
                    bar.update(1)
        except (rasterio.errors.RasterioError, rasterio.errors.RasterioIOError) as error:
            raise FormatError(f"{path}: cannot write: {_without_path(error, temporary)}") from None
        return Written(path, "GeoTIFF uint8 mask: 1 in view, 0 not" + (", 255 no data" if nodata else ""))
