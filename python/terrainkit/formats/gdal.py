"""Rasters that GDAL reads and writes, through rasterio: GeoTIFF, VRT, Esri
ASCII grids, SRTM .hgt, ERDAS .img and the rest.

A grid is one band of a raster (the only one, or the one asked for).  Its
CRS, transform, nodata, tags, unit, description and, for an output of the
same driver, its layout (tiling, block size, compression, predictor) are
kept.  Nodata cells are read as NaN and written back as nodata; scaled values
are read as value x scale + offset, as GDAL unscales them, and written as
plain floats.  Integer heights are written as float32 when it holds every
value of the type exactly, else float64, so that the eroded fractions are
kept.  An output's driver follows its extension; one that cannot write a
raster is refused before any work.

GDAL reports a failed write (a full disk, a file size limit) to its error
handler alone, which rasterio logs, and the write and the close return as if
all went well: the writer collects those errors and raises them, and reads
every block back before the file is renamed into place."""

import contextlib
import hashlib
import logging
import re
import sys
import warnings

import numpy as np

from .. import outputs
from ..errors import FormatError, MissingPackage, WriteError
from .common import Grid, Written, changed, crs_text, driver_title, rows_per_block

NAME = "GDAL raster"
HAS_NODATA = True
# Band metadata that describes the values and would be stale once they change.
_STALE_BAND_TAGS = re.compile(r"STATISTICS_")
# Esri ASCII grids are read as float32 unless asked otherwise, which would
# round heights written with more digits.
READ_CONFIG = {"AAIGRID_DATATYPE": "Float64"}


def rasterio_module():
    try:
        import rasterio
        import rasterio._err  # noqa: F401  (GDAL's own error classes)
    except ImportError:
        raise MissingPackage("GeoTIFF and other GDAL rasters need rasterio (Debian package python3-rasterio)") \
            from None
    return rasterio


def gdal_errors(rasterio):
    """The exceptions through which rasterio passes GDAL's errors."""
    return (rasterio.errors.RasterioError, rasterio.errors.RasterioIOError, rasterio._err.CPLE_BaseError)


@contextlib.contextmanager
def quiet(rasterio, **config):
    """Within an Env, GDAL's messages become exceptions instead of lines on
    standard error; a raster without georeferencing is not worth a
    warning."""
    with warnings.catch_warnings(), rasterio.Env(**config):
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        yield


def without_path(error, path):
    """A GDAL message without the file name that it often starts with."""
    text = str(error)
    for prefix in (f"'{path}' ", f"{path}: ", f"{path} "):
        if text.startswith(prefix):
            return text[len(prefix):]
    return text


# -- reading --------------------------------------------------------------


def read(path, progress, options):
    rasterio = rasterio_module()
    try:
        with quiet(rasterio, **READ_CONFIG):
            with rasterio.open(path) as source:
                return _read_band(path, source, progress, options.band)
    except gdal_errors(rasterio) as error:
        raise FormatError(f"{path}: not a raster that GDAL can read ({without_path(error, path)})") from None


def choose_band(path, count, band):
    if band is None:
        if count != 1:
            raise FormatError(f"{path}: has {count} bands; choose one with --band 1..{count}")
        return 1
    if not 1 <= band <= count:
        raise FormatError(f"{path}: has no band {band}; its bands are 1..{count}")
    return band


def _read_band(path, source, progress, band):
    from rasterio.windows import Window
    band = choose_band(path, source.count, band)
    stored = np.dtype(source.dtypes[band - 1])
    if stored.kind not in "iuf":
        raise FormatError(f"{path}: a heightmap must hold real numbers; band {band} holds {stored}")
    reader = BandReader(source, band)
    heights = np.empty((source.height, source.width))
    step = rows_per_block(source.width)
    with progress.phase(f"reading {path.name}", source.height, "rows") as bar:
        for start in range(0, source.height, step):
            count = min(step, source.height - start)
            reader.read_into(heights[start:start + count], Window(0, start, source.width, count))
            bar.update(count)
    return grid_of(source, band, heights, stored)


class BandReader:
    """Reads windows of one band as heights: unscaled, NaN where the band
    has no data."""

    def __init__(self, source, band):
        from rasterio.enums import MaskFlags
        self.source, self.band = source, band
        self.masked = MaskFlags.all_valid not in source.mask_flag_enums[band - 1]
        self.scale, self.offset = float(source.scales[band - 1]), float(source.offsets[band - 1])

    def read_into(self, block, window):
        block[...] = self.source.read(self.band, window=window)
        if (self.scale, self.offset) != (1.0, 0.0):
            # GDAL's unscaling: the stored value times the scale, plus the
            # offset.
            np.multiply(block, self.scale, out=block)
            np.add(block, self.offset, out=block)
        if self.masked:
            block[self.source.read_masks(self.band, window=window) == 0] = np.nan


def grid_of(source, band, heights, stored):
    """The Grid of one band of an open raster, around `heights`."""
    georeferenced = source.crs is not None or not source.transform.is_identity
    profile = dict(source.profile)
    # The profile leaves the predictor out; the layout keeps it.
    predictor = source.tags(ns="IMAGE_STRUCTURE").get("PREDICTOR")
    if predictor:
        profile["predictor"] = int(predictor)
    return Grid(heights, "gdal", stored, driver=source.driver,
                crs=source.crs, transform=source.transform if georeferenced else None,
                nodata=source.nodatavals[band - 1], profile=profile, tags=source.tags(),
                band_tags=source.tags(band), units=source.units[band - 1] or "",
                description=source.descriptions[band - 1] or "", scale=float(source.scales[band - 1]),
                offset=float(source.offsets[band - 1]), band=band, bands=source.count)


# -- writing --------------------------------------------------------------


def driver_for(path):
    """The GDAL driver that the extension of `path` names."""
    rasterio_module()
    from rasterio.drivers import driver_from_extension
    try:
        return driver_from_extension(str(path))
    except ValueError:
        raise FormatError(f"{path}: no GDAL driver writes '{path.suffix}' files; use .tif for GeoTIFF, or .npy, "
                          ".png, .r16, .r32, .raw") from None


def check_writable(path, options, dtype=None):
    """Refuses, before any work, a driver that cannot write this raster: a
    tiny one is written in memory with the same driver, type and creation
    options."""
    rasterio = rasterio_module()
    driver = driver_for(path)
    dtype = options.dtype or dtype or "float32"
    probe = f"/vsimem/terrainkit-probe{path.suffix}"
    profile = dict(driver=driver, width=1, height=1, count=1, dtype=dtype, **creation_options(options))
    try:
        with quiet(rasterio, GDAL_PAM_ENABLED="NO"):
            with rasterio.open(probe, "w", **profile) as target:
                target.write(np.zeros((1, 1), dtype), 1)
    except (*gdal_errors(rasterio), ValueError, TypeError) as error:
        raise FormatError(f"{path}: GDAL's {driver} driver cannot write a {dtype} raster "
                          f"({without_path(error, probe)})") from None
    finally:
        with contextlib.suppress(Exception):
            from rasterio.shutil import delete
            delete(probe)
    return driver


def creation_options(options):
    return {key.lower(): value for key, value in options.creation_options}


def output_dtype(like, options):
    """Floating types stay as they were; integer heights become float32 when
    it holds every value of the type exactly, else float64; --dtype
    decides over both."""
    if options.dtype is not None:
        return np.dtype(options.dtype)
    if like is None or like.format != "gdal":
        return np.dtype(np.float64)
    stored = np.dtype(like.stored_dtype)
    if stored.kind == "f":
        return stored
    return np.dtype(np.float32 if stored.itemsize <= 2 else np.float64)


def output_profile(path, like, dtype, shape, nodata, options):
    """The creation profile of an output: the layout of `like` when it was
    read with the same driver, with a predictor that suits floating-point
    values; the creation options given override."""
    driver = driver_for(path)
    rows, columns = shape
    if like is not None and like.format == "gdal" and like.driver == driver:
        profile = dict(like.profile)
        if dtype.kind == "f" and profile.get("predictor") == 2:
            # Horizontal differencing is meant for integers; floats have
            # their own predictor.
            profile["predictor"] = 3
    elif driver == "GTiff":
        profile = {"compress": "deflate", "predictor": 3 if dtype.kind == "f" else 2}
    else:
        profile = {}
    profile.update(driver=driver, dtype=dtype.name, count=1, width=columns, height=rows, nodata=nodata)
    if like is not None and like.georeferenced:
        profile.update(crs=like.crs, transform=like.transform)
    else:
        profile.pop("crs", None)
        profile.pop("transform", None)
    profile.update(creation_options(options))
    return profile


def output_size(path, shape, like, options, mask=False):
    """The file's size when it is known before writing: an uncompressed
    GeoTIFF's; None otherwise."""
    if driver_for(path) != "GTiff":
        return None
    dtype = np.dtype(np.uint8) if mask else output_dtype(like, options)
    profile = output_profile(path, like, dtype, shape, None, options)
    if str(profile.get("compress") or "none").lower() != "none":
        return None
    return shape[0] * shape[1] * dtype.itemsize


class _GdalErrors(logging.Handler):
    """Collects the errors that GDAL reports while a file is written."""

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
            raise WriteError(f"{path}: cannot write: {_cause(self.messages, folder)}")


def _cause(messages, folder):
    text = " ".join(messages).lower()
    for code, words in ((outputs.errno.ENOSPC, "no space left"), (outputs.errno.EFBIG, "file too large"),
                        (outputs.errno.EDQUOT, "quota exceeded")):
        if words in text:
            return outputs.describe_os_error(OSError(code, ""), folder)
    return messages[0]


@contextlib.contextmanager
def _writing(path, folder):
    """Yields a _GdalErrors that collects GDAL's errors in the block; turns
    rasterio's exceptions into WriteError."""
    rasterio = rasterio_module()
    logger = logging.getLogger("rasterio._env")
    errors = _GdalErrors()
    level = logger.level
    logger.addHandler(errors)
    logger.setLevel(logging.INFO if level == logging.NOTSET else min(level, logging.INFO))
    try:
        # No .aux.xml sidecar for the temporary file: what the format cannot
        # hold in itself is not written.
        with quiet(rasterio, GDAL_PAM_ENABLED="NO", **READ_CONFIG):
            yield errors
        errors.check(path, folder)
    except gdal_errors(rasterio) as error:
        if errors.messages:
            raise WriteError(f"{path}: cannot write: {_cause(errors.messages, folder)}") from None
        raise WriteError(f"{path}: cannot write: {without_path(error, path)}") from None
    finally:
        logger.removeHandler(errors)
        logger.setLevel(level)


class RasterWriter:
    """Writes one band into a new raster by windows, then closes, flushes and
    checks it: every window written is read back and compared, by a
    checksum, so that nothing of the grid needs to be kept meanwhile."""

    def __init__(self, path, temporary, profile, bar=None):
        self.path, self.temporary, self.profile = path, temporary, profile
        self.bar = bar
        self._sums = {}

    def __enter__(self):
        rasterio = rasterio_module()
        self._context = _writing(self.path, self.temporary.parent)
        self.errors = self._context.__enter__()
        try:
            self.target = rasterio.open(self.temporary, "w", **self.profile)
        except BaseException:
            self._context.__exit__(*sys.exc_info())
            raise
        return self

    def write(self, row, column, block):
        from rasterio.windows import Window
        self.target.write(block, 1, window=Window(column, row, block.shape[1], block.shape[0]))
        self.errors.check(self.path, self.temporary.parent)
        self._sums[(row, column, block.shape)] = _checksum(block)

    def finish(self, after_write=None):
        """Closes, flushes and checks the file; returns when it is sound."""
        from rasterio.windows import Window
        rasterio = rasterio_module()
        if after_write is not None:
            after_write(self.target)
        self.target.close()
        self.errors.check(self.path, self.temporary.parent)
        outputs.fsync_path(self.temporary)
        dtype = np.dtype(self.profile["dtype"])
        with rasterio.open(self.temporary) as written:
            shape = (written.height, written.width, written.count)
            if shape != (self.profile["height"], self.profile["width"], 1) or written.dtypes[0] != dtype.name:
                raise changed(self.path, f"{shape[1]} x {shape[0]} x {shape[2]} {written.dtypes[0]}")
            for (row, column, block_shape), expected in self._sums.items():
                back = written.read(1, window=Window(column, row, block_shape[1], block_shape[0]))
                self.errors.check(self.path, self.temporary.parent)
                if _checksum(back.astype(dtype, copy=False)) != expected:
                    raise changed(self.path, f"rows {row}..{row + block_shape[0] - 1}")
                if self.bar is not None:
                    self.bar.update(block_shape[0])

    def __exit__(self, kind, error, trace):
        if not self.target.closed:
            with contextlib.suppress(Exception):
                self.target.close()
        return self._context.__exit__(kind, error, trace)


def _checksum(block):
    return hashlib.blake2b(np.ascontiguousarray(block).tobytes(), digest_size=16).digest()


def write_raster(path, temporary, profile, expected_block, progress, after_write=None):
    """Writes a one-band raster a block of rows at a time and checks it.
    expected_block(start, count): the block of rows as stored."""
    rows, columns = profile["height"], profile["width"]
    step = rows_per_block(columns)
    with progress.phase(f"writing {path.name}", 2 * rows, "rows") as bar:
        with RasterWriter(path, temporary, profile, bar) as writer:
            for start in range(0, rows, step):
                block = expected_block(start, min(step, rows - start))
                writer.write(start, 0, block)
                bar.update(block.shape[0])
            writer.finish(after_write)


def band_metadata(like):
    """A function that copies the metadata of `like` onto an output, less
    what describes the old values; None for a grid without any."""
    if like is None or like.format != "gdal":
        return None

    def copy(target):
        target.update_tags(**(like.tags or {}))
        # Statistics describe the values read, not the ones written.
        target.update_tags(1, **{key: value for key, value in (like.band_tags or {}).items()
                                 if not _STALE_BAND_TAGS.match(key)})
        if like.units:
            target.units = (like.units,)
        if like.description:
            target.set_band_description(1, like.description)
    return copy


def stored_block(heights, dtype, nodata):
    """A function giving a block of rows of `heights` as stored: NaN becomes
    nodata when nodata is a number."""
    fill = nodata is not None and not np.isnan(nodata)

    def block(start, count):
        values = heights[start:start + count].astype(dtype)
        if fill:
            values[np.isnan(values)] = nodata
        return values
    return block


def write(path, temporary, heights, like, progress, options):
    dtype = output_dtype(like, options)
    nodata = like.nodata if like is not None and like.format == "gdal" else None
    profile = output_profile(path, like, dtype, heights.shape, nodata, options)
    write_raster(path, temporary, profile, stored_block(heights, dtype, nodata), progress, band_metadata(like))
    return Written(path, describe_output(profile, like))


def describe_output(profile, like):
    parts = [f"{driver_title(profile['driver'])} {profile['dtype']}"]
    if like is not None and like.crs is not None:
        parts.append(crs_text(like.crs))
    if profile.get("nodata") is not None:
        parts.append(f"nodata {profile['nodata']:g}")
    if like is not None and like.format == "gdal" and like.scaled:
        parts.append("heights unscaled (scale 1, offset 0)")
    return ", ".join(parts)


def write_mask(path, temporary, mask, like, progress, options):
    """A mask as uint8: 1 True, 0 False, 255 (nodata) where like's heights
    are NaN, with the georeferencing of `like`."""
    missing = np.isnan(like.heights) if like is not None else None
    nodata = 255 if missing is not None and missing.any() else None
    profile = {"driver": driver_for(path), "dtype": "uint8", "count": 1, "width": mask.shape[1],
               "height": mask.shape[0], "nodata": nodata}
    if profile["driver"] == "GTiff":
        profile["compress"] = "deflate"
    if like is not None and like.georeferenced:
        profile.update(crs=like.crs, transform=like.transform)
    profile.update(creation_options(options))

    def expected_block(start, count):
        block = mask[start:start + count].astype(np.uint8)
        if nodata is not None:
            block[missing[start:start + count]] = nodata
        return block

    write_raster(path, temporary, profile, expected_block, progress)
    kind = driver_title(profile["driver"])
    return Written(path, f"{kind} uint8 mask: 1 in view, 0 not" + (", 255 no data" if nodata else ""))
