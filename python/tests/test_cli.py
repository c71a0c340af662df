"""The terrainkit command line, run as a user runs it: in a subprocess, with
the files it reads and writes."""
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from terrainkit.formats import PNG_SIGNATURE

pytestmark = pytest.mark.host

PACKAGE_PARENT = pathlib.Path(__file__).resolve().parent.parent


def terrainkit(libs, *arguments, cwd, path_first=None):
    search = [path_first, str(PACKAGE_PARENT), os.environ.get("PYTHONPATH")]
    environment = dict(os.environ, NUMERIC_LIB_DIR=str(pathlib.Path(libs.library_dir).resolve()),
                       PYTHONPATH=os.pathsep.join(filter(None, search)))
    return subprocess.run([sys.executable, "-m", "terrainkit", *map(str, arguments)], cwd=cwd, env=environment,
                          capture_output=True, text=True, timeout=120)


def pillow():
    return pytest.importorskip("PIL.Image")


def rasterio():
    return pytest.importorskip("rasterio")


@pytest.fixture
def files(tmp_path):
    """A folder of good and bad inputs."""
    rng = np.random.default_rng(5)
    np.save(tmp_path / "grid.npy", rng.random((12, 9)) * 40.0)
    np.save(tmp_path / "cube.npy", np.zeros((2, 3, 4)))
    np.save(tmp_path / "holes.npy", np.where(rng.random((6, 7)) < 0.3, np.nan, 5.0))
    np.save(tmp_path / "infinite.npy", np.array([[1.0, np.inf], [-np.inf, np.nan]]))
    np.save(tmp_path / "locked.npy", np.zeros((2, 2)))
    (tmp_path / "locked.npy").chmod(0o444)
    (tmp_path / "link.npy").symlink_to("grid.npy")
    (tmp_path / "notes.txt").write_text("1 2 3\n")
    (tmp_path / "text.png").write_text("not an image")
    (tmp_path / "text.tif").write_text("not an image")
    (tmp_path / "text.npy").write_text("not an array")
    (tmp_path / "a_file").write_text("")
    (tmp_path / "a_folder").mkdir()
    (tmp_path / "no_libraries").mkdir()
    Image = pillow()
    Image.fromarray(rng.integers(0, 65535, (40, 50)).astype(np.uint16)).save(tmp_path / "gray16.png")
    Image.fromarray(np.zeros((4, 4, 3), np.uint8)).save(tmp_path / "colour.png")
    whole = (tmp_path / "gray16.png").read_bytes()
    (tmp_path / "shots").mkdir()
    (tmp_path / "shots" / "overview.png").write_bytes(whole)
    (tmp_path / "truncated.png").write_bytes(whole[:len(whole) // 2])
    return tmp_path


VIEW = ["--eye", "1", "2", "30", "--fov", "40"]

ERRORS = [
    (["erode", "missing.png", "out.npy"], "argument IN: missing.png: no such file"),
    (["erode", "text.png", "out.npy"], "text.png: not a PNG file"),
    (["erode", "truncated.png", "out.npy"], "truncated.png: damaged or truncated PNG"),
    (["erode", "colour.png", "out.npy"], "colour.png: a heightmap PNG must be 8- or 16-bit grayscale; this one is "
                                         "8-bit RGB"),
    (["erode", "cube.npy", "out.npy"], "cube.npy: a heightmap must be a 2-D array; this one has shape (2, 3, 4)"),
    (["erode", "text.npy", "out.npy"], "argument IN: text.npy: not a readable .npy array"),
    (["erode", "notes.txt", "out.npy"], "argument IN: notes.txt: not a raster that GDAL can read"),
    (["erode", "grid.npy", "out.jpg"], "argument OUT: out.jpg: GDAL's JPEG driver cannot write a float64 raster"),
    (["erode", "grid.npy", "a_file/out.npy"], "argument OUT: a_file/out.npy: a_file is a file, not a folder"),
    (["erode", "grid.npy", "no_such_folder/out.npy"], "argument OUT: no_such_folder/out.npy: folder no_such_folder "
                                                      "does not exist"),
    (["erode", "grid.npy", "a_folder"], "argument OUT: a_folder: is a folder"),
    (["erode", "holes.npy", "out.png"], "argument OUT: out.png: a PNG has no nodata value, and "),
    (["erode", "infinite.npy", "out.npy"], "argument IN: infinite.npy: 2 cells are infinite; heights must be finite"),
    (["erode", "grid.npy", "holes.npy"], "argument OUT: holes.npy: already exists; give --overwrite to replace it"),
    (["erode", "grid.npy", "grid.npy"], "argument OUT: grid.npy: already exists; give --overwrite"),
    (["erode", "grid.npy", "locked.npy", "--overwrite"], "argument OUT: locked.npy: is write-protected (mode 0444)"),
    (["view", "grid.npy", *VIEW, "--target", "0", "0", "0", "--out", "link.npy", "--overwrite"],
     "argument --out: link.npy: is the input grid.npy itself; name another file"),
    (["view", "link.npy", *VIEW, "--target", "0", "0", "0", "--out", "grid.npy", "--overwrite"],
     "argument --out: grid.npy: is the input link.npy itself; name another file"),
    (["demo", "--heightmap", "shots/overview.png", "--output", "shots"],
     "argument --output: shots/overview.png is the heightmap shots/overview.png itself"),
    (["erode", "grid.npy", "out.npy", "--rate", "-1"], "argument --rate: must lie in [0, 1], got '-1'"),
    (["erode", "grid.npy", "out.npy", "--rate", "nan"], "argument --rate: must lie in [0, 1], got 'nan'"),
    (["erode", "grid.npy", "out.npy", "--passes", "-3"], "argument --passes: must lie in 0..2147483647, got -3"),
    (["erode", "grid.npy", "out.npy", "--threads", "0"], "argument --threads: must lie in 1..4096, got 0"),
    (["erode", "grid.npy", "out.npy", "--library-dir", "no_libraries"],
     "argument --library-dir: no_libraries holds no viewgate.so or slumpwork.so"),
    (["erode", "grid.npy"], "the following arguments are required: OUT"),
    (["view", "grid.npy", "--eye", "1", "2", "3", "--target", "1", "2", "3", "--fov", "40", "--out", "v.png"],
     "arguments --eye and --target: the camera cannot look at its own position (1, 2, 3)"),
    (["view", "grid.npy", "--eye", "1", "2", "inf", "--target", "0", "0", "0", "--fov", "40", "--out", "v.png"],
     "argument --eye: must be a finite number, got 'inf'"),
    (["view", "grid.npy", *VIEW, "--target", "0", "0", "0", "--out", "v.png", "--ortho-size", "3", "2"],
     "argument --ortho-size: not allowed with argument --fov"),
    (["view", "grid.npy", "--eye", "1", "2", "3", "--target", "0", "0", "0", "--fov", "180", "--out", "v.png"],
     "argument --fov: must lie between 0 and 180 degrees, got '180'"),
    (["view", "grid.npy", *VIEW, "--target", "0", "0", "0", "--out", "v.txt"], "argument --out: v.txt: no GDAL "
                                                                                "driver writes '.txt' files"),
    (["view", "missing.tif", *VIEW, "--target", "0", "0", "0", "--out", "v.png"], "argument HEIGHTMAP: missing.tif: "
                                                                                  "no such file"),
    (["demo", "--output", "a_file"], "argument --output: a_file is a file, not a folder"),
    (["demo", "--output", "a_file/pictures"], "argument --output: a_file/pictures: a_file is a file, not a folder"),
    (["demo", "--heightmap", "cube.npy", "--output", "out"], "argument --heightmap: cube.npy: a heightmap must be"),
    (["demo", "--rate", "2", "--output", "out"], "argument --rate: must lie in [0, 1], got '2'"),
    (["demo", "--eye", "1", "2", "3", "--target", "1", "2", "3", "--size", "8", "--output", "out"],
     "arguments --eye and --target: the camera cannot look at its own position"),
    (["demo", "--heightmap", "grid.npy", "--size", "64", "--output", "out"],
     "argument --size: applies to the generated terrain, not to --heightmap"),
    (["demo", "--library-dir", "missing", "--output", "out"], "argument --library-dir: missing does not exist"),
    ([], "name a command: erode, view, demo, info"),
    (["smooth", "grid.npy"], "argument COMMAND: invalid choice: 'smooth'"),
]


@pytest.mark.parametrize("arguments,message", ERRORS, ids=[" ".join(a) or "no command" for a, _ in ERRORS])
def test_a_mistake_ends_in_one_line_and_status_2(libs, files, arguments, message):
    before = sorted(p.name for p in files.iterdir())
    run = terrainkit(libs, *arguments, cwd=files)
    assert run.returncode == 2, run.stderr
    assert "Traceback" not in run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("terrainkit: error: "), run.stderr
    assert message in lines[0]
    assert run.stdout == ""
    # Nothing written: no output, no temporary file beside it.
    assert sorted(p.name for p in files.iterdir()) == before


@pytest.mark.parametrize("name", ["text.tif", "cut.tif"])
def test_a_damaged_geotiff_ends_in_one_line(libs, files, name):
    if name == "cut.tif":
        geotiff(files / "whole.tif", np.random.default_rng(2).random((200, 200)))
        whole = (files / "whole.tif").read_bytes()
        (files / name).write_bytes(whole[:len(whole) // 2])
    rasterio()
    run = terrainkit(libs, "erode", name, "out.tif", cwd=files)
    assert run.returncode == 2 and "Traceback" not in run.stderr
    reason = "cannot read rows 0..199, the file may be cut short" if name == "cut.tif" else \
        "not a raster that GDAL can read"
    assert run.stderr.startswith(f"terrainkit: error: argument IN: {name}: {reason}")
    assert len(run.stderr.splitlines()) == 1 and not (files / "out.tif").exists()


@pytest.mark.parametrize("package,arguments,message", [
    ("rasterio", ["erode", "grid.npy", "out.tif"], "argument OUT: GeoTIFF and other GDAL rasters need "
                                                   "rasterio (Debian package python3-rasterio)"),
    ("matplotlib", ["demo", "--size", "8", "--output", "pictures"], "pictures need matplotlib (Debian package "
                                                                     "python3-matplotlib)"),
])
def test_a_missing_optional_package_is_named(libs, files, tmp_path, package, arguments, message):
    blocked = tmp_path / "blocked"
    (blocked / package).mkdir(parents=True)
    (blocked / package / "__init__.py").write_text("raise ImportError('not installed')\n")
    run = terrainkit(libs, *arguments, cwd=files, path_first=str(blocked))
    assert run.returncode == 2 and "Traceback" not in run.stderr
    assert run.stderr == f"terrainkit: error: {message}\n"
    assert not (files / "out.tif").exists() and not (files / "pictures").exists()


def png_depth(path):
    data = path.read_bytes()
    assert data.startswith(PNG_SIGNATURE)
    return data[24], data[25]  # bit depth, colour type


def geotiff(path, values, nodata=None, crs="EPSG:32633", dtype="float32", corner=(500000.0, 4100000.0), cell=30.0):
    rio = rasterio()
    from rasterio.transform import from_origin
    with rio.open(path, "w", driver="GTiff", width=values.shape[1], height=values.shape[0], count=1, dtype=dtype,
                  crs=crs, transform=from_origin(*corner, cell, cell), nodata=nodata) as target:
        target.write(values.astype(dtype), 1)
        target.update_tags(SOURCE="survey")


def read_geotiff(path):
    with rasterio().open(path) as source:
        return source.read(1), source.profile, source.tags()


def test_round_trips_keep_bits_levels_georeferencing_and_nodata(libs, tmp_path):
    """No passes: what is written is what was read."""
    rng = np.random.default_rng(11)
    Image = pillow()
    levels16 = rng.integers(0, 65536, (23, 31)).astype(np.uint16)
    levels8 = rng.integers(0, 256, (17, 13)).astype(np.uint8)
    Image.fromarray(levels16).save(tmp_path / "in16.png")
    Image.fromarray(levels8).save(tmp_path / "in8.png")
    grid = rng.standard_normal((9, 14)) * 1e3
    grid[2, 3], grid[4, 4], grid[5, 6], grid[0, 0] = np.nan, -0.0, 5e-324, -1.7976931348623157e308
    np.save(tmp_path / "in.npy", grid)
    heights = (rng.random((20, 25)) * 900).astype(np.float32)
    heights[3:6, 4:9] = -9999.0
    geotiff(tmp_path / "in.tif", heights, nodata=-9999.0)

    for name in ("16.png", "8.png", ".npy", ".tif"):
        run = terrainkit(libs, "erode", f"in{name}", f"out{name}", "--passes", "0", cwd=tmp_path)
        assert run.returncode == 0 and run.stderr == "", run.stderr
    assert png_depth(tmp_path / "out16.png") == (16, 0)
    assert np.array_equal(np.asarray(Image.open(tmp_path / "out16.png")), levels16)
    assert png_depth(tmp_path / "out8.png") == (8, 0)
    assert np.asarray(Image.open(tmp_path / "out8.png")).tobytes() == levels8.tobytes()
    assert np.load(tmp_path / "out.npy").tobytes() == grid.tobytes()
    written, profile, tags = read_geotiff(tmp_path / "out.tif")
    _, original, _ = read_geotiff(tmp_path / "in.tif")
    assert written.dtype == np.float32 and written.tobytes() == heights.tobytes()
    for key in ("crs", "transform", "nodata", "width", "height"):
        assert profile[key] == original[key], key
    assert tags["SOURCE"] == "survey"


def test_erode_a_geotiff_with_nodata(libs, tmp_path):
    """Nodata cells are NaN to the erosion: left in place, separating their
    neighbours, and written back as nodata."""
    rng = np.random.default_rng(3)
    heights = (rng.random((30, 40)) * 200 + 100).astype(np.float32)
    heights[10:13, :] = -32768.0  # a band of nodata across the grid
    geotiff(tmp_path / "dem.tif", heights.astype(np.int16), nodata=-32768, dtype="int16")
    run = terrainkit(libs, "erode", "dem.tif", "eroded.tif", "--passes", "9", "--rate", "0.3", "--threads", "2",
                     cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("read          dem.tif: 40 x 30 cells, GeoTIFF int16, EPSG:32633, nodata -32768; "
                               "120 cells without data")
    assert lines[-1].startswith("written       eroded.tif: GeoTIFF float32, EPSG:32633, nodata -32768; "
                                "120 cells without data")

    expected = np.where(heights == -32768.0, np.nan, heights.astype(np.int16).astype(np.float64))
    libs.erode(expected, 0.3, 9)
    written, profile, _ = read_geotiff(tmp_path / "eroded.tif")
    assert profile["nodata"] == -32768 and profile["dtype"] == "float32"
    assert np.array_equal(written[10:13], np.full((3, 40), -32768.0, np.float32))
    assert written.tobytes() == np.where(np.isnan(expected), -32768.0, expected).astype(np.float32).tobytes()
    # The band of nodata keeps the halves apart: eroding each half alone
    # gives the same result.
    top = heights[:10].astype(np.int16).astype(np.float64)
    libs.erode(top, 0.3, 9)
    assert written[:10].tobytes() == top.astype(np.float32).tobytes()


@pytest.mark.parametrize("kind", ["npy", "npy with units", "tif"])
def test_view_writes_the_mask_and_a_picture(libs, tmp_path, kind):
    """A camera straight above the middle of a flat 41 x 41 grid sees a
    rectangle whose edges fall between cell centres: 9.5 cells up and down
    and 14.25 cells left and right of the middle."""
    flat = np.zeros((41, 41))
    units = []
    if kind == "npy":
        np.save(tmp_path / "flat.npy", flat)
        eye, target, out = (20, 20, 20), (20, 20, 0), ["mask.npy"]
    elif kind == "npy with units":
        # Cells 2 units wide, levels 3 units apart: the distance doubles
        # with the cell size, and the flat grid stays at 0.
        np.save(tmp_path / "flat.npy", flat + 1.0)
        kind, units = "npy", ["--cell-size", "2", "--z-scale", "3"]
        eye, target, out = (40, 40, 43), (40, 40, 3), ["mask.npy"]
    else:
        # 2-unit cells with corners at x 1000, y 2000: the middle cell's centre
        # is (1041, 1959), and the distance doubles with the cell size.
        geotiff(tmp_path / "flat.tif", flat, crs="EPSG:3857", corner=(1000.0, 2000.0), cell=2.0)
        eye, target, out = (1041, 1959, 40), (1041, 1959, 0), ["mask.tif"]
    field_of_view = 2 * math.degrees(math.atan(0.475))
    for name in out + ["view.png"]:
        run = terrainkit(libs, "view", f"flat.{kind}", "--eye", *eye, "--target", *target, "--fov", field_of_view,
                         "--aspect", "1.5", "--out", name, "--overwrite", *units, cwd=tmp_path)
        assert run.returncode == 0 and run.stderr == "", run.stderr
    expected = np.zeros((41, 41), dtype=bool)
    expected[11:30, 6:35] = True
    assert run.stdout.splitlines()[2].startswith(f"in view       {expected.mean():.1%} of the cells "
                                                 f"({expected.sum()} of 1681)")
    if kind == "npy":
        mask = np.load(tmp_path / "mask.npy")
        assert mask.dtype == bool
    else:
        mask, profile, _ = read_geotiff(tmp_path / "mask.tif")
        assert profile["crs"] == "EPSG:3857" and profile["transform"].c == 1000.0
    assert np.array_equal(mask, expected)
    assert png_depth(tmp_path / "view.png")[0] == 8


def test_a_scaled_geotiff_is_written_as_plain_heights_without_stale_metadata(libs, tmp_path):
    """int16 values 0.1 m apart above 200 m: the heights are value x 0.1 +
    200, written as floats with scale 1 and offset 0; statistics and a
    sidecar that describe the old values go, the rest of the metadata and
    the layout stay, and a link is written through with the file's mode."""
    rio = rasterio()
    from rasterio.transform import from_origin
    stored = np.random.default_rng(4).integers(360, 8760, (40, 50)).astype(np.int16)
    path = tmp_path / "dem.tif"
    with rio.open(path, "w", driver="GTiff", width=50, height=40, count=1, dtype="int16", crs="EPSG:32633",
                  transform=from_origin(500000.0, 4100000.0, 30.0, 30.0), compress="deflate", predictor=2,
                  tiled=True, blockxsize=16, blockysize=16) as target:
        target.write(stored, 1)
        target.scales, target.offsets = (0.1,), (200.0,)
        target.units = ("metre",)
        target.set_band_description(1, "surface height")
        target.update_tags(1, STATISTICS_MINIMUM="360", STATISTICS_MAXIMUM="8759", QUALITY="good")
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "out.tif"
    real.write_bytes(b"an older result")
    real.chmod(0o640)
    (tmp_path / "real" / "out.tif.aux.xml").write_text("<PAMDataset/>")
    (tmp_path / "out.tif").symlink_to(real)

    run = terrainkit(libs, "erode", "dem.tif", "out.tif", "--passes", "1", "--threads", "1", "--overwrite",
                     cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    lines = run.stdout.splitlines()
    assert "GeoTIFF int16, EPSG:32633, scale 0.1 offset 200 applied" in lines[0]
    assert lines[1].startswith("erosion       1 pass at rate 0.1 on 1 thread in ")
    assert lines[2].endswith("; m)")
    assert "heights unscaled (scale 1, offset 0)" in lines[-1]

    expected = stored.astype(np.float64) * 0.1 + 200.0
    libs.erode(expected, 0.1, 1)
    assert (tmp_path / "out.tif").is_symlink() and real.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == ["out.tif"]
    with rio.open(real) as written:
        # Scaled levels are unscaled into float64, which holds them as GDAL
        # computes them; float32 would round them.
        assert written.read(1).tobytes() == expected.tobytes()
        assert written.scales == (1.0,) and written.offsets == (0.0,)
        assert written.tags(1) == {"QUALITY": "good"}
        assert written.descriptions == ("surface height",) and written.units == ("metre",)
        layout = written.tags(ns="IMAGE_STRUCTURE")
        assert (layout["PREDICTOR"], layout["COMPRESSION"], written.block_shapes) == ("3", "DEFLATE", [(16, 16)])


@pytest.mark.filterwarnings("ignore:Dataset has no geotransform")
@pytest.mark.parametrize("crs,units,shown,unit", [
    (None, None, "no georeferencing", "height units"),
    ("EPSG:2227", None, "EPSG:2227", "US survey ft"),
    ("EPSG:32633", "ft", "EPSG:32633", "ft"),
    ('LOCAL_CS["a site grid of our own",UNIT["metre",1]]', None, 'CRS "a site grid of our own" (no EPSG code)',
     "height units"),
])
def test_the_summary_names_the_crs_briefly_and_the_height_unit_it_knows(libs, tmp_path, crs, units, shown, unit):
    rio = rasterio()
    from rasterio.transform import from_origin
    transform = from_origin(0.0, 80.0, 2.0, 2.0) if crs else None
    with rio.open(tmp_path / "dem.tif", "w", driver="GTiff", width=8, height=8, count=1, dtype="float32",
                  crs=crs, transform=transform) as target:
        target.write(np.arange(64, dtype=np.float32).reshape(8, 8), 1)
        if units:
            target.units = (units,)
    run = terrainkit(libs, "erode", "dem.tif", "out.tif", "--passes", "3", cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    lines = run.stdout.splitlines()
    assert f"GeoTIFF float32, {shown};" in lines[0] and len(lines[0]) < 200
    assert lines[2].endswith(f"; {unit})")


def _raster(path, values, driver="GTiff", nodata=None, **layout):
    rio = rasterio()
    from rasterio.transform import from_origin
    values = values if values.ndim == 3 else values[None]
    with rio.open(path, "w", driver=driver, width=values.shape[2], height=values.shape[1], count=values.shape[0],
                  dtype=values.dtype.name, crs="EPSG:32633", transform=from_origin(500000.0, 4100000.0, 30.0, 30.0),
                  nodata=nodata, **layout) as target:
        target.write(values)


def _vrt(path, source):
    rio = rasterio()
    with rio.open(source) as raster:
        width, height, crs, transform = raster.width, raster.height, raster.crs.to_wkt(), raster.transform
    path.write_text(f"""<VRTDataset rasterXSize="{width}" rasterYSize="{height}">
  <SRS>{crs.replace('"', '&quot;')}</SRS>
  <GeoTransform>{", ".join(map(str, transform.to_gdal()))}</GeoTransform>
  <VRTRasterBand dataType="Float32" band="1">
    <SimpleSource><SourceFilename relativeToVRT="1">{source.name}</SourceFilename><SourceBand>1</SourceBand>
    </SimpleSource>
  </VRTRasterBand>
</VRTDataset>
""")


def _read_band(path, band=1):
    rio = rasterio()
    # Esri ASCII grids are float32 to GDAL unless asked otherwise.
    with rio.Env(AAIGRID_DATATYPE="Float64"), rio.open(path) as source:
        return source.read(band), source


ROUND_TRIPS = ["asc", "vrt", "img", "band 2 of 3", "hgt", "r16", "r32", "raw little", "raw big 24 x 10",
               "co honoured", "dtype float64"]


@pytest.mark.parametrize("case", ROUND_TRIPS)
def test_each_format_reads_and_writes_back_what_it_holds(libs, tmp_path, case):
    """No passes: what is written is what was read, in the layout asked."""
    rng = np.random.default_rng(21)
    heights = (rng.random((10, 24)) * 900).astype(np.float32)
    extra = []
    if case == "asc":
        values = (rng.random((10, 24)) * 900).astype(np.float64)
        values[2, 3] = -9999.0
        _raster(tmp_path / "in.asc", values, driver="AAIGrid", nodata=-9999.0)
        source, output, expected = "in.asc", "out.asc", values
    elif case == "vrt":
        _raster(tmp_path / "data.tif", heights)
        _vrt(tmp_path / "in.vrt", tmp_path / "data.tif")
        source, output, expected = "in.vrt", "out.tif", heights
    elif case == "img":
        _raster(tmp_path / "in.img", heights, driver="HFA")
        source, output, expected = "in.img", "out.img", heights
    elif case == "band 2 of 3":
        bands = (rng.random((3, 10, 24)) * 900).astype(np.float32)
        _raster(tmp_path / "in.tif", bands)
        source, output, expected, extra = "in.tif", "out.tif", bands[1], ["--band", "2"]
    elif case == "hgt":
        tile = rng.integers(-400, 4000, (1201, 1201)).astype(np.int16)
        rio = rasterio()
        from rasterio.transform import from_origin
        with rio.open(tmp_path / "N45E006.hgt", "w", driver="SRTMHGT", width=1201, height=1201, count=1,
                      dtype="int16", crs="EPSG:4326", transform=from_origin(5.99958333, 46.00041667, 1 / 1200,
                                                                            1 / 1200)) as target:
            target.write(tile, 1)
        source, output, expected = "N45E006.hgt", "out.tif", tile.astype(np.float32)
    elif case in ("r16", "r32"):
        dtype = "<u2" if case == "r16" else "<f4"
        samples = (rng.random((32, 32)) * 60000).astype(dtype)
        samples.tofile(tmp_path / f"in.{case}")
        source, output, expected = f"in.{case}", f"out.{case}", samples
    else:
        order = "big" if "big" in case else "little"
        shape = (10, 24) if "24" in case else (16, 16)
        samples = rng.integers(0, 65536, shape).astype(">u2" if order == "big" else "<u2")
        samples.tofile(tmp_path / "in.raw")
        source, output, expected = "in.raw", "out.raw", samples
        extra = ["--byte-order", order] + (["--raw-shape", "24", "10"] if "24" in case else [])
    if case == "co honoured":
        _raster(tmp_path / "in.tif", heights, compress="deflate", predictor=3)
        source, output, expected = "in.tif", "out.tif", heights
        extra = ["--co", "COMPRESS=LZW", "--co", "TILED=YES", "--co", "BLOCKXSIZE=16", "--co", "BLOCKYSIZE=16"]
    elif case == "dtype float64":
        _raster(tmp_path / "in.tif", heights.astype(np.int16))
        source, output, expected, extra = "in.tif", "out.tif", heights.astype(np.int16).astype(np.float64), \
            ["--dtype", "float64"]

    run = terrainkit(libs, "erode", source, output, "--passes", "0", *extra, cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert not [p.name for p in tmp_path.iterdir() if "terrainkit-partial" in p.name]
    if output.endswith((".r16", ".r32", ".raw")):
        assert (tmp_path / output).read_bytes() == expected.tobytes()
        return
    written, raster = _read_band(tmp_path / output)
    assert written.dtype == expected.dtype and written.tobytes() == expected.tobytes()
    assert raster.count == 1 and raster.crs == ("EPSG:4326" if case == "hgt" else "EPSG:32633")
    if case == "asc":
        assert raster.nodata == -9999.0 and raster.driver == "AAIGrid"
    if case == "co honoured":
        with rasterio().open(tmp_path / output) as again:
            assert again.tags(ns="IMAGE_STRUCTURE")["COMPRESSION"] == "LZW"
            assert again.block_shapes == [(16, 16)]


FORMAT_MISTAKES = [
    (["erode", "three.tif", "out.tif"], "argument IN: three.tif: has 3 bands; choose one with --band 1..3"),
    (["erode", "three.tif", "out.tif", "--band", "5"], "argument IN: three.tif: has no band 5; its bands are 1..3"),
    (["erode", "grid.npy", "out.tif", "--band", "2"], "argument IN: grid.npy: --band applies to GDAL rasters"),
    (["erode", "odd.r16", "out.r16"], "argument IN: odd.r16: 2000 bytes hold 1000 16-bit samples, which make no "
                                      "square; give --raw-shape W H, such as: 40 25, 50 20, 100 10, 125 8"),
    (["erode", "odd.r16", "out.r16", "--raw-shape", "30", "30"],
     "argument IN: odd.r16: 2000 bytes hold 1000 16-bit samples, not --raw-shape 30 x 30 = 900; shapes that fit"),
    (["erode", "grid.npy", "out.hgt"], "argument OUT: out.hgt: int16 holds whole levels, and the heights are float64 "
                                       "values; give --height-range LOW HIGH to map them onto its levels"),
    (["erode", "grid.npy", "out.vrt"], "argument OUT: out.vrt: GDAL's VRT driver cannot write a float64 raster"),
    (["erode", "grid.npy", "out.tif", "--co", "COMPRESS"], "argument --co: expected KEY=VALUE, got 'COMPRESS'"),
    (["erode", "grid.npy", "out.npy", "--co", "COMPRESS=LZW"], "argument OUT: out.npy: --co applies to GDAL rasters"),
    (["erode", "grid.npy", "out.npy", "--byte-order", "big"], "argument --byte-order: applies to .raw heightmaps"),
    (["erode", "grid.npy", "out.npy", "--max-memory", "lots"], "argument --max-memory: expected a size such as 2G"),
    (["view", "grid.npy", *VIEW, "--target", "0", "0", "0", "--out", "v.png", "--relief", "3", "--z-scale", "2"],
     "arguments --relief and --z-scale: give one of them"),
    (["info", "three.tif", "--band", "4"], "argument FILE: three.tif: has no band 4"),
]


@pytest.mark.parametrize("arguments,message", FORMAT_MISTAKES, ids=[" ".join(a) for a, _ in FORMAT_MISTAKES])
def test_a_format_mistake_ends_in_one_line(libs, files, arguments, message):
    _raster(files / "three.tif", np.zeros((3, 4, 5), np.float32))
    (files / "odd.r16").write_bytes(bytes(2000))
    before = sorted(p.name for p in files.iterdir())
    run = terrainkit(libs, *arguments, cwd=files)
    assert run.returncode == 2 and "Traceback" not in run.stderr, run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and message in lines[0], run.stderr
    assert sorted(p.name for p in files.iterdir()) == before


def test_info_describes_a_file_and_version_names_the_package(libs, tmp_path):
    rio = rasterio()
    from rasterio.transform import from_origin
    stored = np.array([[0, 10, -32768], [20, 30, 40]], np.int16)
    with rio.open(tmp_path / "dem.tif", "w", driver="GTiff", width=3, height=2, count=1, dtype="int16",
                  crs="EPSG:32633", transform=from_origin(500000.0, 4100000.0, 30.0, 30.0), nodata=-32768) as target:
        target.write(stored, 1)
        target.scales, target.offsets = (0.5,), (100.0,)
    run = terrainkit(libs, "info", "dem.tif", "--stats", cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    lines = {line[:13].strip(): line[14:] for line in run.stdout.splitlines()}
    assert lines["format"] == "GeoTIFF int16" and lines["crs"] == "EPSG:32633" and lines["nodata"] == "-32768"
    assert lines["height range"] == "100 to 120" and lines["missing cells"] == "1"
    assert lines["height unit"] == "m" and lines["scale"] == "0.5"
    assert lines["extent"].startswith("x 500000 to 500090, y 4099940 to 4100000 (m")
    assert lines["centre"] == "500045, 4099970 (m)"
    as_json = terrainkit(libs, "info", "dem.tif", "--json", "--stats", cwd=tmp_path)
    import json
    facts = json.loads(as_json.stdout)
    assert (facts["width"], facts["height"], facts["height_range"]) == (3, 2, [100.0, 120.0])
    version = terrainkit(libs, "--version", cwd=tmp_path)
    assert version.returncode == 0 and version.stdout.startswith("terrainkit 0.")
