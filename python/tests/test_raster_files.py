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
import rasterio.shutil  # noqa: E402,F401  (rio.shutil.copy makes the COG)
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


def masked_float32(path, internal=True):
    """No nodata value: a mask band (in the file, or in a .msk beside it)
    marks the cells without data."""
    with rio.Env(GDAL_TIFF_INTERNAL_MASK=internal):
        _geotiff(path, hills(2).astype(np.float32))
        with rio.open(path, "r+") as target:
            valid = np.full((SIDE, SIDE), 255, np.uint8)
            valid[10:14, 3:40] = 0
            target.write_mask(valid)
    return path


def masked_int16_full_range(path, both_ends=False):
    """A mask band over int16 heights that reach the type's lowest value
    (and its highest)."""
    heights = np.rint(hills(10)).astype(np.int16)
    heights[0, 0] = -32768
    if both_ends:
        heights[0, 1] = 32767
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


def srtm_tile(path, off=0.0):
    """A tile of N45E006, as .hgt or (with its corner `off` degrees east of
    the whole degree) as a GeoTIFF."""
    rng = np.random.default_rng(7)
    tile = rng.integers(-400, 4000, (1201, 1201)).astype(np.int16)
    tile[:3, :5] = -32768
    corner = from_origin(6 - 0.5 / 1200 + off, 46 + 0.5 / 1200, 1 / 1200, 1 / 1200)
    driver = "SRTMHGT" if path.suffix == ".hgt" else "GTiff"
    with rio.open(path, "w", driver=driver, width=1201, height=1201, count=1, dtype="int16", nodata=-32768,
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
          "masked int16 both ends": ("ends16.tif", lambda path: masked_int16_full_range(path, both_ends=True)),
          "overviews": ("tiled.tif", tiled_int16_with_overviews), "cog": ("cog.tif", cog_float32),
          "bigtiff": ("big.tif", bigtiff_float32), "float32": ("plain.tif", plain_float32),
          "hgt": ("N45E006.hgt", srtm_tile), "png16": ("levels.png", png16),
          "tile a hair off": ("hair.tif", lambda path: srtm_tile(path, 1e-7)),
          "tile off": ("off.tif", lambda path: srtm_tile(path, 0.01))}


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
# integer levels (the step between levels bounds the error); "rounded":
# heights rounded to whole units (the unit that the summary names).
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
    ("hgt", "out/N45E006.hgt", ["--round"], dict(dtype="int16", nodata=-32768, rounded="m")),
    # Far below a cell off the degree grid: written on it, in one line of
    # the summary and no GDAL warning.
    ("tile a hair off", "out/N45E006.hgt", ["--passes", "0"],
     dict(dtype="int16", nodata=-32768, exact=True, says="the tile's corner lay 0.00012 cells off the whole "
                                                         "degree; written on it")),
    ("float32", "out.tif", ["--dtype", "int16", "--round"], dict(dtype="int16", nodata=None, rounded="m")),
    ("png16", "out.r16", ["--round"], dict(dtype="uint16", rounded="levels")),
    ("scaled", "out.tif", ["--dtype", "uint16", "--round"], dict(dtype="uint16", nodata=65535, rounded="m")),
    ("png16", "out.tif", [], dict(dtype="float32", nodata=None)),
    ("png16", "out.png", ["--height-range", "0", "65535"], dict(dtype="uint16", levels=(0, 65535, 0, 65535))),
    ("overviews", "out.npy", [], dict(dtype="float64")),
    ("float32", "out.r32", [], dict(dtype="float32")),
    ("masked", "out.img", [], dict(dtype="float32", nodata="nan")),
    ("masked int16", "out.tif", ["--passes", "0", "--dtype", "int16"], dict(dtype="int16", mask=True, exact=True)),
    # The lowest int16 level is a height: nodata takes the other end.
    ("masked int16", "out.img", ["--passes", "0", "--dtype", "int16"],
     dict(dtype="int16", nodata=32767, exact=True, says="nodata 32767, at the end of the int16 range")),
    # By windows, within a budget smaller than the grid.
    ("scaled", "out.tif", ["--max-memory", "40K"], dict(dtype="float64", nodata="nan")),
    ("masked", "out.tif", ["--max-memory", "40K"], dict(dtype="float32", nodata=None, mask=True)),
    ("overviews", "out.tif", ["--max-memory", "40K", "--dtype", "int16", "--height-range", "-600", "1200"],
     dict(dtype="int16", nodata=-32768, levels=(-600, 1200, -32767, 32767), overviews=[2, 4], tiles=(16, 16))),
    ("cog", "out.tif", ["--max-memory", "40K"], dict(dtype="float32", nodata=None, cog=True)),
    ("masked", "out.tif", ["--max-memory", "40K", "--dtype", "int16", "--round"],
     dict(dtype="int16", nodata=None, mask=True, rounded="m")),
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
    elif "rounded" in holds:
        unit, change = holds["rounded"], np.abs(np.rint(expected) - expected)
        assert np.array_equal(back.heights, np.rint(expected), equal_nan=True)
        assert (f"heights rounded to whole {unit}: {np.count_nonzero(change > 0)} cells changed, by at most "
                f"{np.nanmax(change):.6g} {unit}") in summary
    elif holds.get("exact"):
        assert np.array_equal(back.heights, before.heights, equal_nan=True)
    else:
        written = expected.astype(holds["dtype"]).astype(np.float64)
        assert np.array_equal(back.heights, written, equal_nan=True)
    assert holds.get("says", "") in summary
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
                                   "--round to round them to whole units, or write a floating-point format"),
    ("float32", "out.tif", ["--dtype", "int16"], "int16 holds whole levels, and the heights are float32 values; "
                                                 "give --height-range LOW HIGH to map them onto its levels, --round"),
    # A file that holds heights in its own unit and cannot say how levels
    # become heights takes no mapping.
    ("hgt", "out/N45E006.hgt", ["--height-range", "-500", "5000"],
     "--height-range is refused for an SRTM .hgt file: it holds heights in whole metres and cannot record a "
     "mapping onto levels, so a reader would take the levels for heights; give --round"),
    ("float32", "out.img", ["--dtype", "int16", "--height-range", "-600", "1200"],
     "--height-range is refused for a HFA int16 file"),
    ("float32", "out.tif", ["--round"], "--round rounds heights to whole levels of an integer type; this output "
                                        "holds float32 values as they are"),
    ("float32", "out.tif", ["--dtype", "uint8", "--round"], "the heights span -493.7012329 to 931.6381836, beyond "
                                                            "the uint8 levels 0 to 255"),
    ("float32", "out.r16", ["--round", "--height-range", "0", "1"], "--round and --height-range are two ways"),
    ("float32", "out.png", ["--height-range", "300", "400"], "the heights span -493.7012329 to 931.6381836, beyond "
                                                             "--height-range 300 400"),
    ("float32", "out.tif", ["--max-memory", "40K", "--dtype", "uint16"], "uint16 holds whole levels"),
    ("hgt", "out.hgt", ["--passes", "0"], "an SRTM .hgt file is named by the corner of its tile"),
    ("hgt", "out/N46E006.hgt", ["--passes", "0"], "the grid's south-west cell centre lies at 6, 45 (longitude, "
                                                  "latitude), 1.2e+03 cells off the corner 6, 46 that the name gives"),
    ("tile off", "out/N45E006.hgt", ["--passes", "0"], "the grid's south-west cell centre lies at 6.01, 45 "
                                                       "(longitude, latitude), 12 cells off the corner 6, 45"),
    ("scaled", "out.xyz", [], "GDAL writes XYZ text in float32, which would round these float64 heights; give "
                              "--dtype float32"),
    ("masked int16 both ends", "out.img", ["--passes", "0", "--dtype", "int16"],
     "the heights take every int16 level that could mark cells without data; write a floating-point format"),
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


def view(libs, *arguments):
    """terrainkit view in this process: (exit status, summary lines)."""
    argv = ["view", *map(str, arguments), "--library-dir", str(libs.library_dir)]
    summary = io.StringIO()
    with contextlib.redirect_stdout(summary):
        status = cli.main(argv)
    return status, summary.getvalue()


# (input, arguments, the layout that the mask keeps)
MASKS = [
    ("overviews", [], dict(tiles=(16, 16), compression="DEFLATE", nodata=255)),
    ("cog", [], dict(cog=True, compression="DEFLATE", nodata=None)),
    ("bigtiff", ["--co", "COMPRESS=LZW"], dict(bigtiff=True, compression="LZW", nodata=None)),
]


@pytest.mark.parametrize("source,arguments,holds", MASKS, ids=[f"{s} {' '.join(a)}".strip() for s, a, _ in MASKS])
def test_a_view_mask_keeps_the_layout_of_its_grid(libs, tmp_path, capfd, source, arguments, holds):
    name, make = INPUTS[source]
    source_path = make(tmp_path / name)
    status, summary = view(libs, source_path, "--eye", 500720, 4099280, 3000, "--target", 500720, 4099000, 0,
                           "--fov", 60, "--out", tmp_path / "mask.tif", *arguments)
    assert status == 0 and capfd.readouterr().err == ""
    grid = read_grid(source_path)
    found = layout(tmp_path / "mask.tif")
    for key in ("tiles", "compression", "cog", "bigtiff"):
        if key in holds:
            assert found[key] == holds[key], key
    with rio.open(tmp_path / "mask.tif") as raster:
        assert (raster.dtypes[0], raster.nodata) == ("uint8", holds["nodata"])
        values = raster.read(1)
    assert np.array_equal(values == 255, np.isnan(grid.heights))
    assert set(np.unique(values)) <= {0, 1, 255} and np.count_nonzero(values == 1) > 0


def test_a_view_mask_with_an_unknown_creation_option_is_refused_before_any_work(libs, tmp_path, capfd):
    source_path = plain_float32(tmp_path / "plain.tif")
    status, _ = view(libs, source_path, "--eye", 500720, 4099280, 3000, "--target", 500720, 4099000, 0, "--fov", 60,
                     "--out", tmp_path / "mask.tif", "--co", "COMPRES=ZSTD")
    lines = capfd.readouterr().err.splitlines()
    assert status == 2 and len(lines) == 1 and "names COMPRES, which GDAL's GTiff driver does not know" in lines[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plain.tif"]


# (input, what info says of it in text, and in JSON)
INFO = [
    ("masked", ["mask          mask band in the file", "layout        strips, compression none, no overviews"],
     dict(mask="mask band in the file", nodata=None)),
    ("overviews", ["mask          nodata value", "layout        tiles 16 x 16, compression DEFLATE, predictor 2, "
                                                 "overviews 2 4"],
     dict(layout=dict(tiles=[16, 16], compression="DEFLATE", predictor=2, overviews=[2, 4], cog=False,
                      bigtiff=False))),
    ("cog", ["layout        COG, tiles 16 x 16, compression DEFLATE"], dict(mask=None)),
    ("bigtiff", ["layout        BigTIFF, strips"], dict(layout=dict(tiles=None, compression=None, predictor=None,
                                                                    overviews=[], cog=False, bigtiff=True))),
    ("scaled", ["scale         0.05", "offset        -100", "height unit   m", "unit from     horizontal CRS"],
     dict(scale=0.05, offset=-100.0, height_unit="m", height_unit_from="horizontal CRS")),
    ("hgt", ["unit from     band"], dict(height_unit_from="band", nodata=-32768.0)),
]


@pytest.mark.parametrize("source,lines,facts", INFO, ids=[source for source, _, _ in INFO])
def test_info_shows_the_mask_layout_scale_and_unit(tmp_path, capfd, source, lines, facts):
    import json
    name, make = INPUTS[source]
    path = make(tmp_path / name)
    assert cli.main(["info", str(path)]) == 0
    text = capfd.readouterr().out.splitlines()
    for expected in lines:
        assert any(line.startswith(expected) for line in text), (expected, text)
    assert cli.main(["info", str(path), "--json"]) == 0
    found = json.loads(capfd.readouterr().out, parse_constant=lambda token: pytest.fail(f"not JSON: {token}"))
    assert {key: found[key] for key in facts} == facts


def test_info_names_a_mask_beside_the_file(tmp_path, capfd):
    path = masked_float32(tmp_path / "masked.tif", internal=False)
    assert (tmp_path / "masked.tif.msk").exists()
    assert cli.main(["info", str(path)]) == 0
    assert "mask          mask band in masked.tif.msk\n" in capfd.readouterr().out
