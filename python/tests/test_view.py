"""terrainkit view, demo and info on rasters made here with rasterio: heights
in other units than the map's, grids in degrees, north-down and rotated
grids, pictures of every kind, and info's JSON and errors."""
import json
import math

import numpy as np
import pytest

from test_cli import terrainkit

rasterio = pytest.importorskip("rasterio")
from rasterio.transform import Affine  # noqa: E402

pytestmark = pytest.mark.host

# A camera 40 m straight above the middle cell of a flat 41 x 41 grid of 2 m
# cells, with tan(fov / 2) = 0.475 and aspect 1.5, sees 19 m up and down
# (9.5 cells) and 28.5 m left and right (14.25 cells): the edges fall between
# cell centres.
FOV = 2 * math.degrees(math.atan(0.475))
MIDDLE = np.zeros((41, 41), dtype=bool)
MIDDLE[11:30, 6:35] = True


def _degree_cells(latitude, metres):
    """Degrees of longitude and latitude that are `metres` long on WGS 84 at
    `latitude`, from the ellipsoid's radii of curvature."""
    a, f = 6378137.0, 1 / 298.257223563
    e2 = f * (2 - f)
    s2 = math.sin(math.radians(latitude)) ** 2
    along_meridian = a * (1 - e2) / (1 - e2 * s2) ** 1.5
    along_parallel = a / math.sqrt(1 - e2 * s2) * math.cos(math.radians(latitude))
    return math.degrees(metres / along_parallel), math.degrees(metres / along_meridian)


LONGITUDE_CELL, LATITUDE_CELL = _degree_cells(45.0, 2.0)
NORTH_UP = Affine(2.0, 0.0, 1000.0, 0.0, -2.0, 2082.0)
# name: (transform, crs, height, band unit, eye, extra arguments, expected mask)
CASES = {
    # 1000 cm is 10 m: the eye 50 m up is 40 m above the ground.
    "cm": (NORTH_UP, "EPSG:3857", 1000.0, "cm", (1041, 2041, 50), [], MIDDLE),
    "ft": (NORTH_UP, "EPSG:3857", 100.0, "ft", (1041, 2041, 70.48), [], MIDDLE),
    # --z-scale replaces the band's own unit.
    "z-scale": (NORTH_UP, "EPSG:3857", 20.0, "metre", (1041, 2041, 50), ["--z-scale", "0.5"], MIDDLE),
    # 2 m cells in degrees at 45 degrees north; the earth's curve lowers the
    # edges of the view by 0.2 mm, far from any cell centre.
    "degrees": (Affine(LONGITUDE_CELL, 0.0, 10.0 - 20.5 * LONGITUDE_CELL, 0.0, -LATITUDE_CELL,
                       45.0 + 20.5 * LATITUDE_CELL), "EPSG:4326", 0.0, "", (10.0, 45.0, 40), [], MIDDLE),
    # Rows run north: the eye over row 10 sees rows 1..19 of the grid.
    "north-down": (Affine(2.0, 0.0, 1000.0, 0.0, 2.0, 1918.0), "EPSG:3857", 0.0, "m", (1041, 1939, 40), [],
                   np.roll(MIDDLE, -10, axis=0)),
    # Turned a quarter: columns run north and rows west, so the wide side of
    # the view lies along the rows.
    "rotated": (Affine(0.0, -2.0, 1000.0, 2.0, 0.0, 2000.0), "EPSG:3857", 0.0, "m", (959, 2041, 40), [],
                MIDDLE.T),
}


def _raster(path, transform, crs, height, unit, nodata=None):
    with rasterio.open(path, "w", driver="GTiff", width=41, height=41, count=1, dtype="float32", crs=crs,
                       transform=transform, nodata=nodata) as target:
        target.write(np.full((41, 41), height, np.float32), 1)
        if unit:
            target.units = (unit,)


@pytest.mark.parametrize("case", CASES)
def test_view_places_cells_in_one_length_unit(libs, tmp_path, case):
    """The mask on the grid as read, in memory and by windows (a budget too
    small for the grid), against the rectangle worked out by hand."""
    transform, crs, height, unit, eye, extra, expected = CASES[case]
    _raster(tmp_path / "dem.tif", transform, crs, height, unit)
    target = (*eye[:2], height * 0.01 if unit == "cm" else eye[2] - 40)
    for name, budget in (("mask.tif", []), ("windows.tif", ["--max-memory", "32K"])):
        run = terrainkit(libs, "view", "dem.tif", "--eye", *eye, "--target", *target, "--fov", FOV, "--aspect",
                         "1.5", "--out", name, *budget, *extra, cwd=tmp_path)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        with rasterio.open(tmp_path / name) as mask:
            assert np.array_equal(mask.read(1), expected.astype(np.uint8)), name
    lines = {line[:13].strip(): line[14:] for line in run.stdout.splitlines()}
    assert lines["in view"].startswith(f"{expected.mean():.1%} of the cells ({expected.sum()} of 1681)")
    assert "by windows" in lines["written"]
    if case in ("cm", "ft", "z-scale", "degrees"):
        assert {"cm": "heights in cm, x 0.01 as m", "ft": "heights in ft, x 0.3048 as m",
                "z-scale": "heights x 0.5 (--z-scale) as m, in place of their unit m",
                "degrees": "heights without a unit, taken as m; cell centres at longitude, latitude"}[case] \
            in lines["geometry"]
    else:
        assert "geometry" not in lines


def test_a_mask_keeps_the_creation_options_in_memory_and_by_windows(libs, tmp_path):
    _raster(tmp_path / "dem.tif", NORTH_UP, "EPSG:3857", 5.0, "m")
    for name, budget in (("mask.tif", []), ("windows.tif", ["--max-memory", "32K"])):
        run = terrainkit(libs, "view", "dem.tif", "--eye", "1040", "2040", "80", "--target", "1040", "2000", "0",
                         "--fov", "60", "--out", name, "--co", "COMPRESS=LZW", *budget, cwd=tmp_path)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        assert ("by windows" in run.stdout) == bool(budget)
        with rasterio.open(tmp_path / name) as mask:
            assert mask.profile["compress"] == "lzw", name


@pytest.mark.parametrize("transform,rows_turned,columns_turned,north", [
    (NORTH_UP, False, False, None),
    (Affine(2.0, 0.0, 1000.0, 0.0, 2.0, 1918.0), True, False, None),
    (Affine(-2.0, 0.0, 1082.0, 0.0, -2.0, 2082.0), False, True, None),
    # 30 degrees anticlockwise: north lies 30 degrees to the right of the
    # rows' upward direction on the page.
    (Affine.rotation(30) * Affine.scale(2.0, -2.0), False, False, (0.5, math.sqrt(0.75))),
])
def test_pictures_are_drawn_north_up_or_point_north(transform, rows_turned, columns_turned, north):
    """A mask of the grid's first row and column: north-up and east-right on
    the page, whichever way the rows and columns run; a rotated grid is drawn
    in its cells with an arrow towards north."""
    pictures = pytest.importorskip("terrainkit.pictures")
    from terrainkit.formats import Grid
    grid = Grid(np.zeros((6, 5)), "gdal", np.dtype("float32"), crs=rasterio.crs.CRS.from_epsg(3857),
                transform=transform)
    frame = pictures.MapFrame((6, 5), grid.centre_transform(), "m", "m", georeferenced=True)
    first_row, first_column = np.zeros((6, 5), bool), np.zeros((6, 5), bool)
    first_row[0], first_column[:, 0] = True, True
    layer = pictures._Layer(frame, np.zeros((6, 5)), 1, [first_row, first_column])
    assert layer.masks[0][-1 if rows_turned else 0].all()
    assert layer.masks[1][:, -1 if columns_turned else 0].all()
    if north is None:
        left, right, bottom, top = frame.extent
        assert frame.north is None and left < right and bottom < top
    else:
        assert np.allclose(frame.north, north)


@pytest.mark.parametrize("suffix,signature", [(".png", b"\x89PNG"), (".svg", b"<?xml"), (".pdf", b"%PDF")])
def test_view_draws_each_kind_of_picture_the_same_by_windows(libs, tmp_path, suffix, signature):
    """A picture within a budget too small for the grid is read, masked and
    shrunk by windows, and is the same picture: 2900 columns are shown as
    967 picture cells of 3 x 3, read in 21 bands of 15 rows and the last
    of one."""
    heights = np.add.outer(np.arange(301.0), np.arange(2900.0)) % 37.0
    with rasterio.open(tmp_path / "dem.tif", "w", driver="GTiff", width=2900, height=301, count=1,
                       dtype="float32", crs="EPSG:3857", transform=NORTH_UP) as target:
        target.write(heights.astype(np.float32), 1)
    pictures = {}
    for budget in ([], ["--max-memory", "2M"]):
        run = terrainkit(libs, "view", "dem.tif", "--eye", 1100, 1900, 300, "--target", 1200, 1700, 0, "--fov",
                         40, "--out", f"view{suffix}", "--overwrite", *budget, cwd=tmp_path)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        pictures[bool(budget)] = (tmp_path / f"view{suffix}").read_bytes()
        assert ("by windows" in run.stdout) == bool(budget)
    assert pictures[False].startswith(signature)
    if suffix == ".png":
        assert pictures[True] == pictures[False]


def test_an_eye_far_off_the_grid_gets_a_hint(libs, tmp_path):
    _raster(tmp_path / "dem.tif", NORTH_UP, "EPSG:3857", 0.0, "m")
    run = terrainkit(libs, "view", "dem.tif", "--eye", 91041, 2041, 40, "--target", 91041, 2041, 0, "--fov", 30,
                     "--out", "mask.tif", cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    hint = [line for line in run.stdout.splitlines() if line.startswith("hint")]
    assert hint == ["hint          no cell is in view: the eye (91041, 2041) lies 8.996e+04 m outside the grid, "
                    "whose cell centres span x 1001 to 1081 and y 2001 to 2081; the eye and target are in the "
                    "grid's coordinates"]


def test_the_demo_takes_a_grid_in_degrees_and_keeps_its_name_whole(libs, tmp_path, monkeypatch):
    """SRTM-like: heights without a unit on a grid in degrees, in a file
    whose name has a bracket."""
    terrain = np.add.outer(np.arange(41.0), np.arange(41.0)) * 3.0
    path = tmp_path / "tile (copy).tif"
    with rasterio.open(path, "w", driver="GTiff", width=41, height=41, count=1, dtype="int16", crs="EPSG:4326",
                       transform=Affine(1 / 3600, 0.0, 7.0, 0.0, -1 / 3600, 46.0)) as target:
        target.write(terrain.astype(np.int16), 1)
    import io
    from terrainkit import cli, pictures
    from terrainkit.commands import demo
    from terrainkit.progress import Progress
    titles = []
    draw = pictures.demo_pictures

    def recorded(folder, frame, before, after, perspective, ortho, eye, target, names, *rest, **options):
        titles.append(names)
        return draw(folder, frame, before, after, perspective, ortho, eye, target, names, *rest, **options)
    monkeypatch.setattr(pictures, "demo_pictures", recorded)
    summary = io.StringIO()
    arguments = cli.build_parser().parse_args(["demo", "--library-dir", str(libs.library_dir), "--output",
                                               str(tmp_path / "out"), "--heightmap", str(path), "--passes", "1",
                                               "--preset", "overhead"])
    assert demo.run(arguments, summary, Progress(enabled=False)) == 0
    lines = {line[:13].strip(): line[14:] for line in summary.getvalue().splitlines()}
    assert "placed in metres east, north and up of the eye" in lines["geometry"]
    assert "m, same eye and target" in lines["orthographic"]
    assert not lines["perspective"].startswith("0.0%")
    assert f"from {path}:" in titles[0]["overview"]


def test_info_prints_strict_json_and_one_line_for_a_cut_file(libs, tmp_path):
    _raster(tmp_path / "dem.tif", NORTH_UP, "EPSG:3857", 5.0, "m", nodata=float("nan"))
    run = terrainkit(libs, "info", "dem.tif", "--json", cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr

    def refuse(token):
        raise ValueError(f"not JSON: {token}")
    facts = json.loads(run.stdout, parse_constant=refuse)
    assert facts["nodata"] is None and "height_range" not in facts
    assert facts["extent"] == [1000.0, 2000.0, 1082.0, 2082.0] and facts["centre"] == [1041.0, 2041.0]
    stats = json.loads(terrainkit(libs, "info", "dem.tif", "--json", "--stats", cwd=tmp_path).stdout,
                       parse_constant=refuse)
    assert stats["height_range"] == [5.0, 5.0] and stats["missing_cells"] == 0

    whole = (tmp_path / "dem.tif").read_bytes()
    (tmp_path / "cut.tif").write_bytes(whole[:len(whole) // 2])
    for stats in ([], ["--stats"]):
        run = terrainkit(libs, "info", "cut.tif", *stats, cwd=tmp_path)
        assert run.returncode == 2 and run.stdout == "", run.stdout
        assert run.stderr.count("\n") == 1 and run.stderr.startswith("terrainkit: error: argument FILE: cut.tif: ")
