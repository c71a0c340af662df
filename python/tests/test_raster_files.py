"""terrainkit erode against real files made here with rasterio: each kind of
input written to each kind of output keeps its heights, its cells without
data, its mask band, overviews and layout; what an output cannot keep is
refused before any work, in one line."""
import contextlib
import io
import math

import numpy as np
import pytest

from terrainkit import cli
from terrainkit.formats import read_grid

pytestmark = pytest.mark.host

rio = pytest.importorskip("rasterio")
from rasterio.transform import from_origin  # noqa: E402

SIDE = 48
UTM = dict(crs="EPSG:32633", transform=from_origin(500000.0, 4100000.0, 30.0, 30.0))


def hills(seed=1, scale=700.0):
    rng = np.random.default_rng(seed)
    rows, columns = np.mgrid[0:SIDE, 0:SIDE]
    return 200 + scale * np.sin(rows / 9.0) * np.cos(columns / 13.0) ** 2 + rng.random((SIDE, SIDE)) * 40


def _geotiff(path, values, **profile):
    with rio.open(path, "w", driver="GTiff", width=values.shape[1], height=values.shape[0], count=1,
                  dtype=values.dtype.name, **{**UTM, **profile}) as target:
        target.write(values, 1)
    return path


def scaled_uint16(path):
    """Levels with scale and offset and nodata 0; a sea at level 2000, which
    is the height 0.0."""
    levels = np.rint((hills(scale=150.0) + 100) / 0.05).astype(np.uint16)
    levels[5:20, 5:20] = 2000
    levels[30:34, :] = 0
    _geotiff(path, levels, nodata=0)
    with rio.open(path, "r+") as target:
        target.scales, target.offsets = (0.05,), (-100.0,)
    return path


def masked_float32(path):
    """No nodata value: a mask band marks the cells without data."""
    with rio.Env(GDAL_TIFF_INTERNAL_MASK=True):
        _geotiff(path, hills(2).astype(np.float32))
        with rio.open(path, "r+") as target:
            valid = np.full((SIDE, SIDE), 255, np.uint8)
            valid[10:14, 3:40] = 0
            target.write_mask(valid)
    return path


def masked_int16_full_range(path):
    """A mask band over int16 heights that reach the type's lowest value."""
    heights = np.rint(hills(10)).astype(np.int16)
    heights[0, 0] = -32768
    with rio.Env(GDAL_TIFF_INTERNAL_MASK=True):
        _geotiff(path, heights)
        with rio.open(path, "r+") as target:
            valid = np.full((SIDE, SIDE), 255, np.uint8)
            valid[20:22] = 0
            target.write_mask(valid)
    return path


def nodata_among_heights(path):
    """Nodata 0.0 in a grid whose heights cross 0."""
    heights = hills(9).astype(np.float32)
    heights[:4, :4] = 0.0
    return _geotiff(path, heights, nodata=0.0)


def tiled_int16_with_overviews(path):
    heights = np.rint(hills(3)).astype(np.int16)
    heights[:, 44:] = -32768
    _geotiff(path, heights, nodata=-32768, tiled=True, blockxsize=16, blockysize=16, compress="deflate",
             predictor=2)
    with rio.open(path, "r+") as target:
        target.build_overviews([2, 4], rio.enums.Resampling.average)
    return path


def cog_float32(path):
    plain = _geotiff(path.with_name("plain.tif"), hills(4).astype(np.float32))
    rio.shutil.copy(plain, path, driver="COG", compress="deflate", blocksize=16)
    return path


def bigtiff_float32(path):
    return _geotiff(path, hills(5).astype(np.float32), BIGTIFF="YES")


def plain_float32(path):
    return _geotiff(path, hills(6).astype(np.float32))


def srtm_tile(path):
    rng = np.random.default_rng(7)
    tile = rng.integers(-400, 4000, (1201, 1201)).astype(np.int16)
    tile[:3, :5] = -32768
    corner = from_origin(6 - 0.5 / 1200, 46 + 0.5 / 1200, 1 / 1200, 1 / 1200)
    with rio.open(path, "w", driver="SRTMHGT", width=1201, height=1201, count=1, dtype="int16", nodata=-32768,
                  crs="EPSG:4326", transform=corner) as target:
        target.write(tile, 1)
    return path


def png16(path):
    from PIL import Image
    levels = np.rint(hills(8, scale=150.0) * 40).astype(np.uint16)
    Image.fromarray(levels).save(path)
    return path


INPUTS = {"scaled": ("scaled.tif", scaled_uint16), "masked": ("masked.tif", masked_float32),
          "nodata 0": ("crossing.tif", nodata_among_heights),
          "masked int16": ("masked16.tif", masked_int16_full_range),
          "overviews": ("tiled.tif", tiled_int16_with_overviews), "cog": ("cog.tif", cog_float32),
          "bigtiff": ("big.tif", bigtiff_float32), "float32": ("plain.tif", plain_float32),
          "hgt": ("N45E006.hgt", srtm_tile), "png16": ("levels.png", png16)}


def layout(path):
    """What a written GeoTIFF's layout is."""
    with rio.open(path) as raster:
        structure = raster.tags(ns="IMAGE_STRUCTURE")
        tiles = raster.block_shapes[0] if raster.profile.get("tiled") else None
        found = {"overviews": raster.overviews(1), "tiles": tiles, "compression": structure.get("COMPRESSION"),
                 "cog": structure.get("LAYOUT") == "COG", "mask": raster.mask_flag_enums[0]}
    found["bigtiff"] = path.read_bytes()[:4] in (b"II\x2b\x00", b"MM\x00\x2b")
    return found


# (input, output, arguments, what the output holds): dtype, nodata ("nan":
# NaN), and the layout that must hold; "levels": heights mapped onto
# integer levels (the step between levels bounds the error).
CASES = [
    ("scaled", "out.tif", [], dict(dtype="float64", nodata="nan")),
    ("scaled", "out.tif", ["--dtype", "uint16", "--height-range", "-100", "1000"],
     dict(dtype="uint16", nodata=0, levels=(-100, 1000, 1, 65535))),
    ("masked", "out.tif", [], dict(dtype="float32", nodata=None, mask=True)),
    ("masked", "out.asc", [], dict(dtype="float32", nodata="nan")),
    ("nodata 0", "out.tif", [], dict(dtype="float32", nodata="nan")),
    ("overviews", "out.tif", [], dict(dtype="float32", nodata=-32768, overviews=[2, 4], tiles=(16, 16),
                                      compression="DEFLATE")),
    ("overviews", "out.tif", ["--passes", "0", "--dtype", "int32"], dict(dtype="int32", nodata=-32768, exact=True)),
    ("cog", "out.tif", [], dict(dtype="float32", nodata=None, cog=True, compression="DEFLATE")),
    ("cog", "out.tif", ["--co", "COMPRESS=LZW"], dict(dtype="float32", nodata=None, cog=True, compression="LZW")),
    ("bigtiff", "out.tif", [], dict(dtype="float32", nodata=None, bigtiff=True)),
    ("float32", "out.asc", [], dict(dtype="float32", nodata=None)),
    ("float32", "out.xyz", [], dict(dtype="float32", nodata=None)),
    ("float32", "out.r16", ["--height-range", "-600", "1200"], dict(dtype="uint16", levels=(-600, 1200, 0, 65535))),
    ("hgt", "N45E006.hgt", ["--passes", "0", "--overwrite"], dict(dtype="int16", nodata=-32768, exact=True)),
    ("hgt", "out/N45E006.hgt", ["--height-range", "-500", "5000"],
     dict(dtype="int16", nodata=-32768, levels=(-500, 5000, -32767, 32767))),
    ("png16", "out.tif", [], dict(dtype="float32", nodata=None)),
    ("png16", "out.png", ["--height-range", "0", "65535"], dict(dtype="uint16", levels=(0, 65535, 0, 65535))),
    ("overviews", "out.npy", [], dict(dtype="float64")),
    ("float32", "out.r32", [], dict(dtype="float32")),
    ("masked", "out.img", [], dict(dtype="float32", nodata="nan")),
    ("masked int16", "out.tif", ["--passes", "0", "--dtype", "int16"], dict(dtype="int16", mask=True, exact=True)),
    # By windows, within a budget smaller than the grid.
    ("scaled", "out.tif", ["--max-memory", "40K"], dict(dtype="float64", nodata="nan")),
    ("masked", "out.tif", ["--max-memory", "40K"], dict(dtype="float32", nodata=None, mask=True)),
    ("overviews", "out.tif", ["--max-memory", "40K", "--dtype", "int16", "--height-range", "-600", "1200"],
     dict(dtype="int16", nodata=-32768, levels=(-600, 1200, -32767, 32767), overviews=[2, 4], tiles=(16, 16))),
    ("cog", "out.tif", ["--max-memory", "40K"], dict(dtype="float32", nodata=None, cog=True)),
]


def erode(libs, *arguments):
    """terrainkit erode in this process: (exit status, summary lines)."""
    argv = ["erode", *map(str, arguments), "--library-dir", str(libs.library_dir), "--threads", "2"]
    summary = io.StringIO()
    with contextlib.redirect_stdout(summary):
        status = cli.main(argv)
    return status, summary.getvalue()


@pytest.mark.filterwarnings("ignore::rasterio.errors.NotGeoreferencedWarning")
@pytest.mark.parametrize("source,output,arguments,holds", CASES,
                         ids=[f"{s} to {o} {' '.join(a)}".strip() for s, o, a, _ in CASES])
def test_each_input_kind_keeps_its_heights_and_layout_in_each_output(libs, tmp_path, capfd, source, output,
                                                                       arguments, holds):
    name, make = INPUTS[source]
    source_path = make(tmp_path / name)
    target = tmp_path / output
    target.parent.mkdir(exist_ok=True)
    passes = 0 if "--passes" in arguments else 3
    before = read_grid(source_path)
    expected = before.heights.copy()
    libs.erode(expected, 0.1, passes)
    if target == source_path:
        # Written back in place.
        arguments = [*arguments]
    status, summary = erode(libs, source_path, target, "--rate", "0.1", *(["--passes", "3"] if passes else []),
                            *arguments)
    captured = capfd.readouterr()
    assert status == 0 and captured.err == "", captured.err
    assert ("by windows within" in summary) == ("--max-memory" in arguments)
    assert not [p.name for p in target.parent.iterdir() if "partial" in p.name or p.suffix == ".msk"]

    back = read_grid(target)
    missing = np.isnan(expected)
    assert np.array_equal(np.isnan(back.heights), missing), "cells without data changed"
    assert np.count_nonzero(missing) == np.count_nonzero(np.isnan(before.heights))
    if back.format != "gdal":
        # Levels or values alone, in the type of the format.
        stored = back.heights
        assert np.dtype(back.stored_dtype) == holds["dtype"]
    else:
        with rio.open(target) as raster:
            assert raster.dtypes[0] == holds["dtype"]
            nodata = raster.nodata
            stored = raster.read(1, masked=True).astype(np.float64).filled(np.nan)
        if holds.get("nodata") == "nan":
            assert nodata is not None and math.isnan(nodata)
        else:
            assert nodata == holds.get("nodata")
    if "levels" in holds:
        low, high, bottom, top = holds["levels"]
        step = (high - low) / (top - bottom)
        assert " mapped onto the levels " in summary
        heights = low + (stored - bottom) * step
        assert np.nanmax(np.abs(heights - expected)) <= step / 2 * (1 + 1e-9)
        if target.suffix == ".tif":
            # The GeoTIFF's scale and offset turn its levels back into heights.
            assert np.nanmax(np.abs(back.heights - expected)) <= step / 2 + 1e-9
    elif holds.get("exact"):
        assert np.array_equal(back.heights, before.heights, equal_nan=True)
    else:
        written = expected.astype(holds["dtype"]).astype(np.float64)
        assert np.array_equal(back.heights, written, equal_nan=True)
    if source == "scaled" and "levels" not in holds:
        # The sea at height 0.0 is kept as heights, not taken for nodata.
        assert np.count_nonzero(back.heights == 0.0) >= 9 * 9
    if target.suffix == ".tif":
        found = layout(target)
        assert found["mask"] == ([rio.enums.MaskFlags.per_dataset] if holds.get("mask") else found["mask"])
        for key in ("overviews", "tiles", "compression", "cog", "bigtiff"):
            if key in holds:
                assert found[key] == holds[key], key


REFUSALS = [
    ("float32", "out.tif", ["--co", "COMPRES=ZSTD"], "--co names COMPRES, which GDAL's GTiff driver does not know"),
    ("float32", "out.r16", [], "uint16 holds whole levels, and the heights are float32 values; give --height-range"),
    ("hgt", "out/N45E006.hgt", [], "int16 holds whole levels, and the heights become fractions in erosion; give "
                                   "--height-range LOW HIGH"),
    ("float32", "out.tif", ["--dtype", "int16"], "int16 holds whole levels"),
    ("float32", "out.png", ["--height-range", "300", "400"], "the heights span -493.7012329 to 931.6381836, beyond "
                                                             "--height-range 300 400"),
    ("float32", "out.tif", ["--max-memory", "40K", "--dtype", "uint16"], "uint16 holds whole levels"),
    ("hgt", "out.hgt", ["--passes", "0"], "an SRTM .hgt file is named by the corner of its tile"),
    ("scaled", "out.xyz", [], "GDAL writes XYZ text in float32, which would round these float64 heights; give "
                              "--dtype float32"),
    ("masked int16", "out.img", ["--passes", "0", "--dtype", "int16"],
     "the heights take every int16 level that could mark cells without data"),
]


@pytest.mark.parametrize("source,output,arguments,reason", REFUSALS,
                         ids=[f"{s} to {o} {' '.join(a)}".strip() for s, o, a, _ in REFUSALS])
def test_what_an_output_cannot_keep_is_refused_before_any_work(libs, tmp_path, capfd, source, output, arguments,
                                                               reason):
    name, make = INPUTS[source]
    source_path = make(tmp_path / name)
    (tmp_path / "out").mkdir()
    before = sorted(p.name for p in tmp_path.rglob("*"))
    status, summary = erode(libs, source_path, tmp_path / output, *arguments)
    lines = capfd.readouterr().err.splitlines()
    assert status == 2 and len(lines) == 1 and summary == "", lines
    assert lines[0].startswith(f"terrainkit: error: argument OUT: {tmp_path / output}: {reason}"), lines[0]
    assert sorted(p.name for p in tmp_path.rglob("*")) == before
