"""Line of sight over a height grid, cell for cell against a reference that
follows the model literally in exact rational arithmetic.

The reference takes every crossing of the open segment eye -> target with a
grid line x = k or y = k, interpolates the terrain there between the two
cell centres on that line (one centre when it passes through one), and
decides h - ez <= t (H[T] + target_height - ez) with Fractions of the exact
binary64 values.  It is slow on purpose: nothing in it is clever enough to
be wrong in the same way as a fast algorithm."""
import math
from fractions import Fraction

import numpy as np
import pytest

import terrainkit


def _height(heights, row, column):
    """The exact height of a cell, or None outside the grid or for NaN."""
    rows, columns = heights.shape
    if not (0 <= row < rows and 0 <= column < columns):
        return None
    value = float(heights[row, column])
    return None if math.isnan(value) else Fraction(value)


def _terrain(heights, x, y):
    """The terrain's height at a point on a grid line, between the two
    centres on that line (or at the one centre it lies on); None when a
    centre needed lies outside the grid or is NaN."""
    if x.denominator == 1 and y.denominator == 1:
        return _height(heights, int(y), int(x))
    if x.denominator == 1:  # on the column line x = k, between two rows
        low = math.floor(y)
        ends, share = [(low, int(x)), (low + 1, int(x))], y - low
    else:  # on the row line y = k, between two columns
        low = math.floor(x)
        ends, share = [(int(y), low), (int(y), low + 1)], x - low
    near, far = (_height(heights, *end) for end in ends)
    if near is None or far is None:
        return None
    return (1 - share) * near + share * far


def _crossings(start, end, lines):
    """Parameters 0 < t < 1 where start + t (end - start) is an integer k;
    only the `lines` k = 0 .. lines - 1 that hold cell centres, since a
    crossing of any other line has no centre inside the grid."""
    if start == end:
        return set()
    found = ((k - start) / (end - start) for k in range(lines))
    return {t for t in found if 0 < t < 1}


def reference(heights, eye, target_height=0.0):
    ex, ey, ez = (Fraction(float(value)) for value in eye)
    raised = Fraction(float(target_height))
    visible = np.zeros(heights.shape, dtype=bool)
    for (row, column), _ in np.ndenumerate(heights):
        target = _height(heights, row, column)
        if target is None:
            continue
        if column == ex and row == ey:
            visible[row, column] = True
            continue
        rise = target + raised - ez
        # A vertex crossing is one t: the set keeps it once.
        rows, columns = heights.shape
        ts = _crossings(ex, Fraction(column), columns) | _crossings(ey, Fraction(row), rows)
        visible[row, column] = all(
            h is None or h - ez <= t * rise
            for t in sorted(ts)
            for h in [_terrain(heights, ex + t * (column - ex), ey + t * (row - ey))])
    return visible


# -- grids --------------------------------------------------------------------

RNG = np.random.default_rng(23)
LATTICE = RNG.integers(0, 5, (12, 12)) * 0.5          # many exact ties
ROUGH = RNG.random((11, 12)) * 6.0
FLAT = np.zeros((9, 10))
WALL = np.zeros((10, 12))
WALL[:, 6] = 3.0
# Beyond the wall the ground rises along the grazing line of an eye at
# column 2, 1 above the ground: every crossing there is a tie.
WALL[:, 7:] = 1.0 + (np.arange(7, 12) - 2) * 0.5
WALL_BELOW, WALL_ABOVE = WALL.copy(), WALL.copy()
WALL_BELOW[4, 10] = np.nextafter(WALL[4, 10], -np.inf)
WALL_ABOVE[4, 10] = np.nextafter(WALL[4, 10], np.inf)
HOLES = LATTICE.copy()
HOLES[3:6, 4:7] = np.nan
HOLES[9, 1] = np.nan
SINGLE_ROW = RNG.integers(0, 3, (1, 12)).astype(np.float64)
SINGLE_COLUMN = RNG.integers(0, 3, (12, 1)).astype(np.float64)
FLOAT32 = (RNG.random((12, 11)) * 4.0).astype(np.float32)
FLOAT32_LATTICE = LATTICE.astype(np.float32)

CASES = {
    "lattice, eye on a centre": (LATTICE, (5.0, 6.0, 2.0), 0.0),
    "lattice, eye on a column line": (LATTICE, (5.0, 6.5, 1.75), 0.0),
    "lattice, eye on a row line": (LATTICE, (4.25, 3.0, 2.25), 0.0),
    "lattice, eye between centres": (LATTICE, (5.25, 6.5, 2.5), 0.0),
    "lattice, eye at a cell's corner": (LATTICE, (2.5, 8.5, 1.5), 0.0),
    "lattice, eye on the ground": (LATTICE, (7.0, 7.0, float(LATTICE[7, 7])), 0.0),
    "lattice, eye below the ground": (LATTICE, (6.0, 4.0, -1.0), 0.0),
    "lattice, eye off the grid": (LATTICE, (-3.5, 14.0, 6.0), 0.0),
    "lattice, eye off a corner": (LATTICE, (15.0, -2.0, 3.0), 0.0),
    "lattice, eye far off the grid": (LATTICE, (-1e6, 5.25, 3e5), 0.0),
    "lattice, eye far off and low": (LATTICE, (3e15, -2e15, 1.0), 0.0),
    "lattice, target height": (LATTICE, (5.25, 6.5, 1.0), 1.5),
    "lattice, negative target height": (LATTICE, (3.0, 9.0, 2.0), -0.5),
    "rough, eye between centres": (ROUGH, (4.3, 5.7, 5.0), 0.0),
    "rough, target height": (ROUGH, (7.9, 2.1, 4.0), 0.25),
    "flat, eye on the ground": (FLAT, (3.5, 4.25, 0.0), 0.0),
    "flat, eye above": (FLAT, (3.5, 4.25, 2.0), 0.0),
    "wall, grazing line": (WALL, (2.0, 4.0, 1.0), 0.0),
    "wall, grazing line from between rows": (WALL, (2.0, 4.5, 1.0), 0.0),
    "wall, one target just below": (WALL_BELOW, (2.0, 4.0, 1.0), 0.0),
    "wall, one target just above": (WALL_ABOVE, (2.0, 4.0, 1.0), 0.0),
    "NaN blocks": (HOLES, (2.0, 2.0, 2.0), 0.0),
    "NaN blocks, eye over a NaN cell": (HOLES, (5.0, 4.0, 2.5), 0.0),
    "NaN blocks, eye beside NaN cells": (HOLES, (6.5, 5.5, 2.0), 0.0),
    "one row": (SINGLE_ROW, (3.5, 0.0, 1.0), 0.0),
    "one column": (SINGLE_COLUMN, (0.0, 8.0, 1.5), 0.0),
    "float32": (FLOAT32, (5.5, 4.0, 3.0), 0.0),
    "float32 lattice, target height": (FLOAT32_LATTICE, (6.0, 6.0, 1.0), 0.5),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_every_cell_equals_the_exact_reference(libs, case):
    heights, eye, target_height = CASES[case]
    before = heights.copy()
    expected = reference(heights, eye, target_height)
    for threads in (1, 3):
        visible = libs.line_of_sight(heights, eye, target_height=target_height, threads=threads)
        assert visible.dtype == bool and visible.shape == heights.shape
        wrong = np.argwhere(visible != expected)
        assert wrong.size == 0, f"cells (row, column) that differ with {threads} threads: {wrong.tolist()}"
    assert heights.tobytes() == before.tobytes()


def test_the_wall_cases_mean_what_they_say(libs):
    # The reference itself, on the cells that the wall cases are about.
    eye = (2.0, 4.0, 1.0)
    assert reference(WALL, eye)[4, 7:].all()
    assert not reference(WALL_BELOW, eye)[4, 10] and reference(WALL_BELOW, eye)[4, 11]
    assert reference(WALL_ABOVE, eye)[4, 10] and not reference(WALL_ABOVE, eye)[4, 11]
    assert not reference(HOLES, (5.0, 4.0, 2.5))[4, 5]


def test_random_eyes_on_a_lattice(libs):
    """Eyes on centres, grid lines and in between, over ground with ties."""
    rng = np.random.default_rng(7)
    heights = rng.integers(0, 4, (8, 9)) * 1.0
    for _ in range(12):
        eye = (rng.integers(-4, 40) / 4, rng.integers(-4, 36) / 4, float(rng.integers(0, 8)) / 2)
        assert np.array_equal(libs.line_of_sight(heights, eye, threads=2), reference(heights, eye)), eye


# -- conversions and checks ------------------------------------------------------


@pytest.mark.parametrize("convert", [
    lambda h: h.astype(np.int16),
    lambda h: h.astype(np.uint8),
    lambda h: h.astype(np.int64),
    lambda h: h.astype(">f8"),
    lambda h: h.astype(np.float16),
    lambda h: np.asfortranarray(h),
    lambda h: np.repeat(h, 2, axis=1)[:, ::2],
], ids=["int16", "uint8", "int64", "big-endian", "float16", "Fortran order", "strided"])
def test_other_layouts_and_types_are_converted_exactly(libs, convert):
    heights = np.random.default_rng(3).integers(0, 6, (9, 8)).astype(np.float64)
    eye = (3.5, 4.25, 2.5)
    given = convert(heights)
    before = given.copy()
    assert np.array_equal(libs.line_of_sight(given, eye), libs.line_of_sight(heights, eye))
    assert given.tobytes() == before.tobytes() and given.dtype == before.dtype


def test_the_module_function_uses_the_default_libraries(libs):
    eye = (5.25, 6.5, 2.5)
    assert np.array_equal(terrainkit.line_of_sight(LATTICE, eye), libs.line_of_sight(LATTICE, eye))


BAD = [
    ([[0.0, 1.0]], (0, 0, 1), {}, TypeError, "heights must be a numpy.ndarray"),
    (np.zeros(5), (0, 0, 1), {}, ValueError, "heights must have 2 dimensions"),
    (np.zeros((0, 4)), (0, 0, 1), {}, ValueError, "heights has no cells"),
    (np.zeros((3, 3), complex), (0, 0, 1), {}, TypeError, "heights must hold real heights"),
    (np.zeros((3, 3), bool), (0, 0, 1), {}, TypeError, "heights must hold real heights"),
    (np.full((3, 3), 2**60), (0, 0, 1), {}, TypeError, r"heights has dtype int64 with integers beyond 2\*\*53"),
    (np.array([[1.0, np.inf]]), (0, 0, 1), {}, ValueError, "heights holds infinite heights"),
    (np.ma.zeros((3, 3)), (0, 0, 1), {}, TypeError, "heights is a numpy.ma masked array"),
    (np.zeros((3, 3)), (0, 0), {}, ValueError, "eye must have 3 values"),
    (np.zeros((3, 3)), np.zeros(4), {}, ValueError, r"eye must have shape \(3,\)"),
    (np.zeros((3, 3)), "xyz", {}, TypeError, "eye must be a sequence of 3 numbers"),
    (np.zeros((3, 3)), (np.nan, 0, 1), {}, ValueError, "eye x must be a finite number"),
    (np.zeros((3, 3)), (0, np.inf, 1), {}, ValueError, "eye y must be a finite number"),
    (np.zeros((3, 3)), (0, 0, "1"), {}, TypeError, "eye z must be a real number"),
    (np.zeros((3, 3)), (0, 0, 1), {"target_height": np.nan}, ValueError, "target_height must be a finite"),
    (np.zeros((3, 3)), (0, 0, 1), {"target_height": None}, TypeError, "target_height must be a real number"),
    (np.zeros((3, 3)), (0, 0, 1), {"threads": 0}, ValueError, "threads must lie in 1.."),
    (np.zeros((3, 3)), (0, 0, 1), {"threads": 2.0}, TypeError, "threads must be an integer"),
]


@pytest.mark.parametrize("heights,eye,options,error,message", BAD)
def test_bad_arguments_are_refused_by_name(libs, heights, eye, options, error, message):
    before = np.array(heights, copy=True)
    with pytest.raises(error, match=message):
        libs.line_of_sight(heights, eye, **options)
    assert np.asarray(heights).tobytes() == before.tobytes()


# -- many eyes on Dask ---------------------------------------------------------


def _eyes_and_grid():
    rng = np.random.default_rng(11)
    heights = rng.integers(0, 8, (40, 50)) * 0.25
    heights[10:14, 20:23] = np.nan
    eyes = np.column_stack([rng.uniform(-5, 55, 10), rng.uniform(-5, 45, 10), rng.uniform(0, 4, 10)])
    eyes[3] = eyes[7]  # the same eye twice counts twice
    return heights, eyes


@pytest.mark.host
def test_cumulative_count_is_the_sum_of_single_eyes(libs):
    pytest.importorskip("distributed")
    from conftest import loopback_cluster
    from terrainkit.cumulative import cumulative_viewshed

    heights, eyes = _eyes_and_grid()
    expected = sum(libs.line_of_sight(heights, eye, target_height=0.5).astype(np.uint32) for eye in eyes)
    with loopback_cluster() as client:
        counts = cumulative_viewshed(heights, eyes, target_height=0.5, client=client)
        assert counts.dtype == np.uint32 and np.array_equal(counts, expected)
        # The client that Dask computes on is taken when none is named.
        assert np.array_equal(cumulative_viewshed(heights, eyes[:3].tolist(), target_height=0.5),
                              expected - sum(libs.line_of_sight(heights, eye, target_height=0.5)
                                             for eye in eyes[3:]))


@pytest.mark.host
@pytest.mark.parametrize("eyes,options,error,message", [
    (np.zeros((4, 2)), {}, ValueError, r"eyes must have shape \(N, 3\)"),
    ([(1, 2, 3), (1, np.nan, 3)], {}, ValueError, r"eyes\[1\] y must be a finite number"),
    (5, {}, TypeError, "eyes must be an"),
    ([(1, 2, 3)], {"target_height": np.inf}, ValueError, "target_height must be a finite"),
    ([(1, 2, 3)], {"client": "tcp://127.0.0.1:8786"}, TypeError, "client must be a distributed.Client"),
])
def test_cumulative_checks_its_arguments_before_any_task(eyes, options, error, message):
    pytest.importorskip("dask")
    from terrainkit.cumulative import cumulative_viewshed

    with pytest.raises(error, match=message):
        cumulative_viewshed(LATTICE, eyes, **options)


@pytest.mark.host
def test_cumulative_without_a_cluster_runs_on_local_threads(libs):
    pytest.importorskip("dask")
    from terrainkit.cumulative import cumulative_viewshed

    heights, eyes = _eyes_and_grid()
    expected = sum(libs.line_of_sight(heights, eye).astype(np.uint32) for eye in eyes)
    assert np.array_equal(cumulative_viewshed(heights, eyes), expected)
    assert not cumulative_viewshed(heights, np.empty((0, 3))).any()


# -- the command line ------------------------------------------------------------

# A sheared, rotated georeferencing whose values are exact in binary: a cell
# centre (column u, row v) lies at x = 2 (u + 1/2) + 0.5 (v + 1/2) + 1000,
# y = 0.25 (u + 1/2) - 2 (v + 1/2) + 5000.
SHEARED = (2.0, 0.5, 1000.0, 0.25, -2.0, 5000.0)


def _map_point(column, row, z):
    a, b, c, d, e, f = SHEARED
    u, v = column + 0.5, row + 0.5
    return a * u + b * v + c, d * u + e * v + f, z


@pytest.fixture(scope="module")
def dem(tmp_path_factory):
    """A georeferenced DEM written with rasterio: float32 heights on a coarse
    lattice, a nodata block, the sheared transform above."""
    rasterio = pytest.importorskip("rasterio")
    from affine import Affine
    folder = tmp_path_factory.mktemp("dem")
    heights = (np.random.default_rng(31).integers(0, 12, (24, 30)) * 0.5).astype(np.float32)
    heights[15:18, 3:6] = -9999.0
    for name, unit in [("dem.tif", None), ("dem_ft.tif", "ft")]:
        with rasterio.open(folder / name, "w", driver="GTiff", width=30, height=24, count=1, dtype="float32",
                           crs="EPSG:32633", transform=Affine(*SHEARED), nodata=-9999.0) as target:
            target.write(heights, 1)
            if unit:
                target.units = (unit,)
    grid = np.where(heights == -9999.0, np.nan, heights).astype(np.float64)
    return folder, grid


def _terrainkit(libs, *arguments, cwd, dem="dem.tif"):
    from test_cli import terrainkit
    run = terrainkit(libs, "view", dem, *arguments, "--overwrite", cwd=cwd)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    return run.stdout


@pytest.mark.host
def test_view_with_occlusion_is_the_frustum_and_the_line_of_sight(libs, dem):
    folder, heights = dem
    eye_in_grid = (11.25, 7.5, 9.0)
    eye = _map_point(*eye_in_grid)
    camera = ["--eye", *eye, "--target", *_map_point(20.0, 18.0, 1.0), "--fov", 70]
    _terrainkit(libs, *camera, "--out", "frustum.npy", cwd=folder)
    summary = _terrainkit(libs, *camera, "--occlusion", "--target-height", 0.5, "--out", "seen.tif", cwd=folder)
    _terrainkit(libs, *camera, "--occlusion", "--target-height", 0.5, "--out", "seen.png", cwd=folder)
    frustum = np.load(folder / "frustum.npy")
    sight = libs.line_of_sight(heights, eye_in_grid, target_height=0.5)
    expected = frustum & sight
    # Every state shows up: outside the view, in it but hidden, in view.
    assert (~frustum).any() and (frustum & ~sight).any() and expected.any()
    from test_cli import read_geotiff
    written, profile, _ = read_geotiff(folder / "seen.tif")
    assert tuple(profile["transform"])[:6] == SHEARED
    assert np.array_equal(written == 1, expected) and (written[np.isnan(heights)] == 255).all()
    hidden = int((frustum & ~sight).sum())
    assert f"({int(expected.sum())} of 720) in the camera's view and in sight" in summary
    assert f"{hidden} more in the view but hidden by the terrain" in summary
    assert (folder / "seen.png").stat().st_size > 0


@pytest.mark.host
def test_view_counts_the_eyes_that_see_each_cell(libs, dem):
    folder, heights = dem
    in_grid = [(0.0, 0.0, 8.0), (29.5, 12.25, 5.0), (14.0, -3.0, 12.0), (7.0, 16.0, 3.0)]
    lines = ["# x y z", "", *(" ".join(repr(v) for v in _map_point(*eye)) for eye in in_grid[:3]),
             ",".join(repr(v) for v in _map_point(*in_grid[3]))]
    (folder / "eyes.txt").write_text("\n".join(lines) + "\n")
    summary = _terrainkit(libs, "--eyes", "eyes.txt", "--out", "counts.tif", cwd=folder)
    _terrainkit(libs, "--eyes", "eyes.txt", "--out", "counts.npy", cwd=folder)
    _terrainkit(libs, "--eyes", "eyes.txt", "--out", "counts.png", cwd=folder)
    expected = sum(libs.line_of_sight(heights, eye).astype(np.uint32) for eye in in_grid)
    counts = np.load(folder / "counts.npy")
    assert counts.dtype == np.uint32 and np.array_equal(counts, expected)
    from test_cli import read_geotiff
    written, profile, _ = read_geotiff(folder / "counts.tif")
    missing = np.isnan(heights)
    assert profile["dtype"] == "uint32" and profile["nodata"] == 2**32 - 1
    assert np.array_equal(written[~missing], expected[~missing]) and (written[missing] == 2**32 - 1).all()
    assert "eyes          4 eyes from eyes.txt, looking at the ground" in summary


@pytest.mark.host
@pytest.mark.parametrize("arguments,eyes,message", [
    (["--eye", "0", "0", "9", "--target", "5", "5", "0", "--fov", "40", "--target-height", "2"], None,
     "argument --target-height: applies with --occlusion or --eyes"),
    (["--target", "5", "5", "0", "--fov", "40"], None, "the following arguments are required: --eye"),
    (["--eye", "0", "0", "9", "--target", "5", "5", "0"], None, "one of the arguments --fov --ortho-size"),
    (["--eyes", "eyes.txt", "--eye", "0", "0", "9"], "1 2 3\n", "argument --eyes: counts the eyes that see each "
     "cell, in every direction, without a camera; drop --eye"),
    (["--eyes", "eyes.txt"], "1 2 3\n4 5\n", "argument --eyes: eyes.txt line 2: expected three finite numbers"),
    (["--eyes", "eyes.txt"], "1 2 nan\n", "argument --eyes: eyes.txt line 1: expected three finite numbers"),
    (["--eyes", "eyes.txt"], "# none\n\n", "argument --eyes: eyes.txt holds no eye"),
    (["--eyes", "missing.txt"], None, "argument --eyes: missing.txt: cannot read: No such file"),
])
def test_view_refuses_mistakes_of_occlusion_and_eyes(libs, tmp_path, arguments, eyes, message):
    from test_cli import terrainkit
    np.save(tmp_path / "grid.npy", np.zeros((6, 7)))
    if eyes is not None:
        (tmp_path / "eyes.txt").write_text(eyes)
    run = terrainkit(libs, "view", "grid.npy", *arguments, "--out", "out.npy", cwd=tmp_path)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.startswith(f"terrainkit: error: {message}"), run.stderr
    assert not (tmp_path / "out.npy").exists()


@pytest.mark.host
@pytest.mark.parametrize("arguments", [
    ["--eye", "1000", "5000", "9", "--target", "1020", "4990", "0", "--fov", "40", "--occlusion"],
    ["--eyes", "eyes.txt"],
])
def test_a_grid_larger_than_the_memory_budget_is_refused_before_any_work(libs, dem, arguments):
    from test_cli import terrainkit
    folder, _ = dem
    (folder / "eyes.txt").write_text("1000 5000 9\n")
    run = terrainkit(libs, "view", "dem.tif", *arguments, "--max-memory", "1K", "--out", "big.tif", cwd=folder)
    assert run.returncode == 2 and run.stderr.startswith(
        "terrainkit: error: argument --max-memory: the line of sight needs the whole 30 x 24 grid in memory")
    assert not (folder / "big.tif").exists()


@pytest.mark.host
def test_occlusion_takes_the_heights_in_the_maps_unit(libs, dem):
    """Heights in feet on a map in metres: the eye's z is in metres, and the
    terrain is taken as the cameras take it, in metres."""
    folder, heights = dem
    eye_in_grid = (3.0, 20.5, 4.0)
    camera = ["--eye", *_map_point(*eye_in_grid), "--target", *_map_point(25.0, 2.0, 0.0), "--fov", 90]
    _terrainkit(libs, *camera, "--out", "frustum_ft.npy", cwd=folder, dem="dem_ft.tif")
    _terrainkit(libs, *camera, "--occlusion", "--out", "seen_ft.npy", cwd=folder, dem="dem_ft.tif")
    frustum = np.load(folder / "frustum_ft.npy")
    in_metres = libs.line_of_sight(heights * 0.3048, eye_in_grid)
    assert not np.array_equal(in_metres, libs.line_of_sight(heights, eye_in_grid))
    assert np.array_equal(np.load(folder / "seen_ft.npy"), frustum & in_metres)
