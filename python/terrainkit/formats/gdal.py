"""Rasters that GDAL reads and writes, through rasterio: GeoTIFF, VRT, Esri
ASCII grids, SRTM .hgt, ERDAS .img and the rest.

A grid is one band of a raster (the only one, or the one asked for),
described once by describe_band: its CRS, transform, nodata or mask band,
scale and offset, tags, unit, description and layout (tiling, compression,
predictor, overviews, COG, BigTIFF).  Cells without data are read as NaN;
scaled values as value x scale + offset, as GDAL unscales them.  All block
reading goes through open_band, BandReader and row_blocks here.  What an
output keeps is decided by policy.py; the writer here carries out its plan.
An output's driver follows its extension; one that cannot write the raster,
or does not know a creation option, is refused before any work.

GDAL reports a failed write (a full disk, a file size limit) to its error
handler alone, which rasterio logs, and the write and the close return as if
all went well: the writer collects those errors and raises them, and reads
every block back before the file is renamed into place."""

import contextlib
import hashlib
import logging
import pathlib
import re
import sys
import tempfile
import warnings

import numpy as np

from .. import outputs
from ..errors import FormatError, MissingPackage, WriteError
from .common import Grid, Layout, Written, changed, crs_text, driver_title, rows_per_block

NAME = "GDAL raster"
HAS_NODATA = True
# Band metadata that describes the values and would be stale once they change.
_STALE_BAND_TAGS = re.compile(r"STATISTICS_")
# Esri ASCII grids are read as float32 unless asked otherwise, which would
# round heights written with more digits.
READ_CONFIG = {"AAIGRID_DATATYPE": "Float64"}
# Drivers that write values as text.
TEXT_DRIVERS = ("AAIGrid", "XYZ")
# The shapes (rows, columns) of the SRTM tiles that a .hgt file holds.
HGT_SHAPES = ((1201, 1201), (3601, 3601), (3601, 1801))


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
    with open_band(path, options) as (source, band, reader):
        grid = describe_band(path, source, band)
        heights = np.empty((source.height, source.width))
        for _ in row_blocks(path, reader, progress, into=heights):
            pass
        grid.heights = heights
        return grid


def choose_band(path, count, band):
    if band is None:
        if count != 1:
            raise FormatError(f"{path}: has {count} bands; choose one with band=1..{count}")
        return 1
    if not 1 <= band <= count:
        raise FormatError(f"{path}: has no band {band}; its bands are 1..{count}")
    return band


class open_band:
    """Opens a raster as this family reads it: `with open_band(path,
    options) as (source, band, reader)` gives the dataset, the band chosen
    and a BandReader; GDAL's errors become FormatErrors that name the
    file."""

    def __init__(self, path, options):
        self.path, self.options = path, options

    def __enter__(self):
        rasterio = rasterio_module()
        self._env = quiet(rasterio, **READ_CONFIG)
        self._env.__enter__()
        try:
            self.source = rasterio.open(self.path)
            band = choose_band(self.path, self.source.count, self.options.band)
            stored = np.dtype(self.source.dtypes[band - 1])
            if stored.kind not in "iuf":
                raise FormatError(f"{self.path}: a heightmap must hold real numbers; band {band} holds {stored}")
        except gdal_errors(rasterio) as error:
            self.__exit__(None, None, None)
            raise FormatError(f"{self.path}: not a raster that GDAL can read "
                              f"({without_path(error, self.path)})") from None
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self.source, band, BandReader(self.source, band)

    def __exit__(self, kind, error, trace):
        rasterio = rasterio_module()
        if getattr(self, "source", None) is not None:
            self.source.close()
        try:
            self._env.__exit__(kind, error, trace)
        except gdal_errors(rasterio) as failure:
            # A file that breaks while it is read (a truncated strip, say).
            raise FormatError(f"{self.path}: not a raster that GDAL can read "
                              f"({without_path(failure, self.path)})") from None
        if kind is not None and issubclass(kind, gdal_errors(rasterio)):
            raise FormatError(f"{self.path}: not a raster that GDAL can read "
                              f"({without_path(error, self.path)})") from None
        return False


def window(row0, row1, col0, col1):
    """The rasterio window of rows row0..row1-1 and columns col0..col1-1."""
    from rasterio.windows import Window
    return Window(col0, row0, col1 - col0, row1 - row0)


def row_blocks(path, reader, progress, into=None, rows=None, label=None):
    """Reads the band a block of whole rows at a time; yields (first row,
    heights of the block).  The blocks are views of `into` (a rows x columns
    grid) when it is given, else of one buffer that the next block reuses.

    rows: the rows of a block (default: about BLOCK_BYTES of float64, in
        whole strips or tiles of the file, so that each is decoded once).
    label: what the progress bar says (default: reading and the file's
        name).
    A block that GDAL cannot read (a file cut short) raises FormatError."""
    rasterio = rasterio_module()
    height, columns = reader.source.height, reader.source.width
    step = rows
    if step is None:
        step = rows_per_block(columns)
        tile_rows = reader.source.block_shapes[reader.band - 1][0]
        if tile_rows < step:
            step -= step % tile_rows
    buffer = None if into is not None else np.empty((min(step, height), columns))
    with progress.phase(label or f"reading {path.name}", height, "rows") as bar:
        for start in range(0, height, step):
            count = min(step, height - start)
            part = into[start:start + count] if into is not None else buffer[:count]
            try:
                reader.read_into(part, window(start, start + count, 0, columns))
            except gdal_errors(rasterio) as error:
                raise FormatError(f"{path}: cannot read rows {start}..{start + count - 1}, the file may be cut "
                                  f"short or damaged ({without_path(error, path)})") from None
            bar.update(count)
            yield start, part


class BandReader:
    """Reads windows of one band as heights: unscaled, NaN where the band
    has no data."""

    def __init__(self, source, band):
        from rasterio.enums import MaskFlags
        self.source, self.band = source, band
        self.masked = MaskFlags.all_valid not in source.mask_flag_enums[band - 1]
        self.scale, self.offset = float(source.scales[band - 1]), float(source.offsets[band - 1])

    def read_into(self, block, where):
        block[...] = self.source.read(self.band, window=where)
        if (self.scale, self.offset) != (1.0, 0.0):
            # GDAL's unscaling: the stored value times the scale, plus the
            # offset.
            np.multiply(block, self.scale, out=block)
            np.add(block, self.offset, out=block)
        if self.masked:
            block[self.source.read_masks(self.band, window=where) == 0] = np.nan


def _bigtiff(path):
    """Whether a file is a BigTIFF, from its header."""
    try:
        with open(path, "rb") as file:
            head = file.read(4)
    except OSError:
        return False
    return head in (b"II\x2b\x00", b"MM\x00\x2b")


def describe_band(path, source, band):
    """The Grid of one band of an open raster, without its heights:
    georeferencing, nodata or mask band, scale and offset, metadata and
    layout."""
    from rasterio.enums import MaskFlags
    georeferenced = source.crs is not None or not source.transform.is_identity
    profile = dict(source.profile)
    structure = source.tags(ns="IMAGE_STRUCTURE")
    # The profile leaves the predictor out; the layout keeps it.
    predictor = structure.get("PREDICTOR")
    if predictor:
        profile["predictor"] = int(predictor)
    flags = source.mask_flag_enums[band - 1]
    overviews = tuple(source.overviews(band)) if source.driver == "GTiff" else ()
    layout = Layout(blocks=tuple(source.block_shapes[band - 1]) if profile.get("tiled") else None,
                    compression=(structure.get("COMPRESSION") or "").upper() or None,
                    predictor=int(predictor) if predictor else None, overviews=overviews,
                    cog=structure.get("LAYOUT", "").upper() == "COG",
                    bigtiff=source.driver == "GTiff" and _bigtiff(path),
                    mask=MaskFlags.per_dataset in flags and MaskFlags.nodata not in flags)
    return Grid(None, "gdal", np.dtype(source.dtypes[band - 1]), driver=source.driver,
                crs=source.crs, transform=source.transform if georeferenced else None,
                nodata=source.nodatavals[band - 1], profile=profile, tags=source.tags(),
                band_tags=source.tags(band), units=source.units[band - 1] or "",
                description=source.descriptions[band - 1] or "", scale=float(source.scales[band - 1]),
                offset=float(source.offsets[band - 1]), band=band, bands=source.count, layout=layout)


def describe(path, options):
    """The Grid of a raster without its heights: what it holds and how,
    read from its header alone."""
    with open_band(path, options) as (source, band, _):
        return describe_band(path, source, band)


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


def check_writable(path, plan):
    """Refuses, before any work, a driver that cannot write the raster that
    `plan` (a policy.OutputPlan) describes, and a creation option that it
    does not know: a tiny one is written in memory with the same driver,
    type, nodata and creation options."""
    rasterio = rasterio_module()
    driver = "COG" if plan.cog else driver_for(path)
    dtype = plan.dtype.name
    probe = f"/vsimem/terrainkit-probe{path.suffix}"
    side = 1
    if driver == "SRTMHGT":
        # The driver writes whole tiles alone, named by their corner.
        from rasterio.transform import from_origin
        probe, side = "/vsimem/N00E000.hgt", HGT_SHAPES[0][0]
        extra = dict(crs="EPSG:4326", transform=from_origin(-0.5 / 1200, 1 + 0.5 / 1200, 1 / 1200, 1 / 1200))
    else:
        extra = {}
    options = plan.cog_options if plan.cog else plan.creation_options
    profile = dict(driver=driver, width=side, height=side, count=1, dtype=dtype, nodata=plan.nodata, **extra,
                   **{key.lower(): value for key, value in options.items()})
    logger = logging.getLogger("rasterio._env")
    warnings_seen = _GdalErrors(logging.WARNING)
    logger.addHandler(warnings_seen)
    level = logger.level
    logger.setLevel(logging.INFO if level == logging.NOTSET else min(level, logging.INFO))
    try:
        with quiet(rasterio, GDAL_PAM_ENABLED="NO"):
            with rasterio.open(probe, "w", **profile) as target:
                target.write(np.zeros((side, side), dtype), 1)
    except (*gdal_errors(rasterio), ValueError, TypeError) as error:
        raise FormatError(f"{path}: GDAL's {driver} driver cannot write a {dtype} raster "
                          f"({without_path(error, probe)})") from None
    finally:
        logger.removeHandler(warnings_seen)
        logger.setLevel(level)
        with contextlib.suppress(Exception):
            from rasterio.shutil import delete
            delete(probe)
    unknown = [match.group(1) for message in warnings_seen.messages
               for match in [_UNKNOWN_OPTION.search(message)] if match]
    if unknown:
        names = ", ".join(dict.fromkeys(unknown))
        raise FormatError(f"{path}: creation_options= names {names}, which GDAL's {driver} driver does not "
                          "know; its options are listed by `gdalinfo --format " + driver + "`")
    return driver


_UNKNOWN_OPTION = re.compile(r"does not support (?:the )?creation option (\w+)", re.I)


def creation_options(options):
    return {key.lower(): value for key, value in options.creation_options}


def output_profile(path, like, plan, shape):
    """The creation profile of an output: the layout of `like` when it was
    read with the same driver, with a predictor that suits the values; the
    plan's creation options (the user's among them) override."""
    driver = driver_for(path)
    dtype = plan.dtype
    rows, columns = shape
    if like is not None and like.format == "gdal" and like.driver == driver:
        profile = dict(like.profile)
        if dtype.kind == "f" and profile.get("predictor") == 2:
            # Horizontal differencing is meant for integers; floats have
            # their own predictor.
            profile["predictor"] = 3
        elif dtype.kind != "f" and profile.get("predictor") == 3:
            profile["predictor"] = 2
    elif driver == "GTiff":
        profile = {"compress": "deflate", "predictor": 3 if dtype.kind == "f" else 2}
    else:
        profile = {}
    profile.update(driver=driver, dtype=dtype.name, count=1, width=columns, height=rows, nodata=plan.nodata)
    if like is not None and like.georeferenced:
        profile.update(crs=like.crs, transform=like.transform)
    else:
        profile.pop("crs", None)
        profile.pop("transform", None)
    if plan.cog:
        # Written as a tiled GeoTIFF first, then copied into the COG layout,
        # to which the creation options apply.
        profile.update(tiled=True, blockxsize=512, blockysize=512, BIGTIFF="IF_SAFER")
        return profile
    profile.update({key.lower(): value for key, value in plan.creation_options.items()})
    return profile



def output_size(path, shape, like, plan):
    """The file's size when it is known before writing: an uncompressed
    GeoTIFF's; None otherwise."""
    if driver_for(path) != "GTiff":
        return None
    profile = output_profile(path, like, plan, shape)
    if str(profile.get("compress") or "none").lower() != "none" or plan.overviews:
        return None
    return shape[0] * shape[1] * plan.dtype.itemsize


class _GdalErrors(logging.Handler):
    """Collects the errors that GDAL reports while a file is written."""

    def __init__(self, level=logging.ERROR):
        super().__init__(logging.INFO)
        self.level_kept = level
        self.messages = []

    def emit(self, record):
        if str(record.msg).startswith("GDAL signalled an error"):
            self.messages.append(str(record.args[-1]) if record.args else record.getMessage())
        elif record.levelno >= self.level_kept:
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
        # A mask band goes inside the GeoTIFF, not into a .msk beside it.
        with quiet(rasterio, GDAL_PAM_ENABLED="NO", GDAL_TIFF_INTERNAL_MASK="YES", **READ_CONFIG):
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
    checksum, so that nothing of the grid needs to be kept meanwhile.

    plan: the policy.OutputPlan that the profile was made from, when there
    is one: its mask band, overviews and COG layout are written too."""

    def __init__(self, path, temporary, profile, bar=None, plan=None):
        self.path, self.temporary, self.profile = path, temporary, profile
        self.bar = bar
        self.plan = plan
        self.cog = plan is not None and plan.cog
        # A COG is copied from a tiled GeoTIFF written beside it, then
        # checked; GDAL writes that layout only as a copy.
        self.written = temporary.with_name(temporary.name + ".tiff") if self.cog else temporary
        self._sums = {}

    def __enter__(self):
        rasterio = rasterio_module()
        self._context = _writing(self.path, self.temporary.parent)
        self.errors = self._context.__enter__()
        self._named = _named(self.temporary, self.path)
        self.name = self._named.__enter__()
        if not self.cog:
            self.written = self.name
        try:
            self.target = rasterio.open(self.written, "w", **self.profile)
        except BaseException:
            self._named.__exit__(None, None, None)
            self._context.__exit__(*sys.exc_info())
            raise
        return self

    def write(self, row, column, block, valid=None):
        """Writes a block of stored values; `valid`: the cells that have
        data, for a mask band."""
        where = window(row, row + block.shape[0], column, column + block.shape[1])
        self.target.write(block, 1, window=where)
        if valid is not None:
            self.target.write_mask(np.where(valid, np.uint8(255), np.uint8(0)), window=where)
        self.errors.check(self.path, self.temporary.parent)
        self._sums[(row, column, block.shape)] = (_checksum(block),
                                                  None if valid is None else _checksum(valid))

    def _close(self, after_write):
        from rasterio.enums import Resampling
        if after_write is not None:
            after_write(self.target)
        plan = self.plan
        if plan is not None and plan.mapping is not None and self.profile["driver"] == "GTiff":
            # The file says how its levels become heights.
            self.target.scales = (plan.mapping.scale,)
            self.target.offsets = (plan.mapping.offset,)
        if plan is not None and plan.overviews and not self.cog:
            self.target.build_overviews(list(plan.overviews), Resampling.average)
        self.target.close()
        self.errors.check(self.path, self.temporary.parent)
        if self.cog:
            from rasterio.shutil import copy
            copy(self.written, self.temporary, driver="COG", **self.plan.cog_options)
            self.written.unlink()
            self.errors.check(self.path, self.temporary.parent)

    def finish(self, after_write=None):
        """Closes, flushes and checks the file; returns when it is sound."""
        rasterio = rasterio_module()
        self._close(after_write)
        outputs.fsync_path(self.temporary)
        dtype = np.dtype(self.profile["dtype"])
        # Text has no type of its own: its values are read as float64.
        typed = self.profile["driver"] not in TEXT_DRIVERS
        with rasterio.open(self.name) as written:
            shape = (written.height, written.width, written.count)
            if shape != (self.profile["height"], self.profile["width"], 1) or \
                    (typed and written.dtypes[0] != dtype.name):
                raise changed(self.path, f"{shape[1]} x {shape[0]} x {shape[2]} {written.dtypes[0]}")
            for (row, column, block_shape), (expected, expected_valid) in self._sums.items():
                where = window(row, row + block_shape[0], column, column + block_shape[1])
                back = written.read(1, window=where)
                self.errors.check(self.path, self.temporary.parent)
                if _checksum(back.astype(dtype, copy=False)) != expected:
                    raise changed(self.path, f"rows {row}..{row + block_shape[0] - 1}")
                if expected_valid is not None and \
                        _checksum(written.read_masks(1, window=where) != 0) != expected_valid:
                    raise changed(self.path, f"the mask of rows {row}..{row + block_shape[0] - 1}")
                if self.bar is not None:
                    self.bar.update(block_shape[0])

    def __exit__(self, kind, error, trace):
        if not self.target.closed:
            with contextlib.suppress(Exception):
                self.target.close()
        if self.cog:
            with contextlib.suppress(OSError):
                self.written.unlink()
        self._named.__exit__(None, None, None)
        return self._context.__exit__(kind, error, trace)


@contextlib.contextmanager
def _named(temporary, path):
    """A name under which GDAL writes and reads the temporary file: its
    own, or for an SRTM tile, whose driver knows a tile by its name, a link
    named as the target in a folder of its own."""
    if path.suffix.lower() != ".hgt":
        yield temporary
        return
    with tempfile.TemporaryDirectory(prefix="terrainkit-") as folder:
        link = pathlib.Path(folder) / path.name
        link.symlink_to(temporary.resolve())
        yield link


def _checksum(block):
    return hashlib.blake2b(np.ascontiguousarray(block).tobytes(), digest_size=16).digest()


def write_raster(path, temporary, profile, stored_rows, progress, after_write=None, plan=None):
    """Writes a one-band raster a block of rows at a time and checks it.
    stored_rows(start, count): the block of rows as stored, and the cells
    with data (for a mask band) or None; returns the cells clipped."""
    rows, columns = profile["height"], profile["width"]
    step = rows_per_block(columns)
    clipped = 0
    with progress.phase(f"writing {path.name}", 2 * rows, "rows") as bar:
        with RasterWriter(path, temporary, profile, bar, plan) as writer:
            for start in range(0, rows, step):
                block, cut, valid = stored_rows(start, min(step, rows - start))
                clipped += cut
                writer.write(start, 0, block, valid)
                bar.update(block.shape[0])
            writer.finish(after_write)
    return clipped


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


def write(path, temporary, heights, like, progress, plan):
    profile = output_profile(path, like, plan, heights.shape)
    clipped = write_raster(path, temporary, profile, lambda start, count: plan.stored(heights[start:start + count]),
                           progress, band_metadata(like), plan)
    return Written(path, describe_output(profile, like, plan), clipped, plan.notes)


def describe_output(profile, like, plan):
    parts = [f"{'COG' if plan.cog else driver_title(profile['driver'])} {profile['dtype']}"]
    if like is not None and like.crs is not None:
        parts.append(crs_text(like.crs))
    if profile.get("nodata") is not None:
        parts.append(f"nodata {profile['nodata']:g}".replace("nan", "NaN"))
    if plan.mask:
        parts.append("mask band")
    if plan.overviews:
        parts.append("overviews " + " ".join(str(factor) for factor in plan.overviews))
    if str(profile.get("bigtiff", "")).upper() == "YES":
        parts.append("BigTIFF")
    if plan.mapping is not None and profile["driver"] == "GTiff":
        parts.append(f"scale {plan.mapping.scale:.10g} offset {plan.mapping.offset:.10g}")
    elif like is not None and like.format == "gdal" and like.scaled:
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

    write_raster(path, temporary, profile, lambda start, count: (expected_block(start, count), 0, None), progress)
    kind = driver_title(profile["driver"])
    return Written(path, f"{kind} uint8 mask: 1 in view, 0 not" + (", 255 no data" if nodata else ""))
