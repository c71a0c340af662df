"""Erosion in tiles and masks split over threads give the bits of one native
call, whatever the split, the layout of the points or the values."""
import tracemalloc

import numpy as np
import pytest

import terrainkit
from terrainkit._checks import pointer

pytestmark = pytest.mark.host

SPECIAL = [np.nan, np.inf, -np.inf, 0.0, -0.0]


def awkward_grid(shape, seed):
    """Small integers (so that drops tie often), with NaN, infinities and
    signed zeros scattered in."""
    rng = np.random.default_rng(seed)
    grid = rng.integers(0, 5, shape).astype(np.float64)
    flat = grid.reshape(-1)
    chosen = rng.choice(flat.size, size=max(1, flat.size // 12), replace=False)
    flat[chosen] = rng.choice(SPECIAL, size=chosen.size)
    return grid


def one_call(libs, grid, rate, iterations):
    expected = grid.copy()
    libs.erode(expected, rate, iterations)
    return expected.tobytes()


# threads, passes per round, tile rows and columns, passes: tiles of one
# cell, tiles thinner than their halo (widened to it), a last round shorter
# than the others, one thread running every tile in turn.
SPLITS = [(3, 1, 1, 1, 5), (4, 3, 2, 5, 10), (2, 2, 5, 3, 7), (8, 4, 1, 2, 9), (1, 8, 3, 3, 17),
          (5, 6, 16, 4, 13)]
SHAPES = [(1, 37), (37, 1), (2, 2), (3, 5), (40, 9), (61, 23), (33, 70)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_tiles_give_the_bits_of_one_call(libs, shape):
    for number, (threads, passes_per_round, tile_rows, tile_columns, iterations) in enumerate(SPLITS):
        for rate in (0.37, 1.0, -0.25):
            grid = awkward_grid(shape, number)
            expected = one_call(libs, grid, rate, iterations)
            terrainkit.erode_parallel(grid, rate, iterations, threads=threads, libraries=libs,
                                      passes_per_round=passes_per_round, tile_rows=tile_rows,
                                      tile_columns=tile_columns)
            assert grid.tobytes() == expected, (threads, passes_per_round, tile_rows, tile_columns, rate)


def test_defaults_tile_a_large_grid_and_match_one_call(libs):
    """Larger than the default tile both ways, on several threads and on one."""
    for threads in (4, 1):
        grid = awkward_grid((700, 530), 7)
        expected = one_call(libs, grid, 0.3, 21)
        terrainkit.erode_parallel(grid, 0.3, 21, threads=threads, libraries=libs)
        assert grid.tobytes() == expected, threads


def test_a_grid_thinner_than_its_halo_is_one_call_at_any_passes_per_round():
    """A grid that is not cut has no halo: 12000 passes per round on 10x10
    used to be refused, the halo counted on every side making the tile
    larger than one call can index."""
    grid = np.random.default_rng(22).random((10, 10))
    expected = grid.copy()
    terrainkit.erode(expected, 0.25, 12000)
    terrainkit.erode_parallel(grid, 0.25, 12000, passes_per_round=12000)
    assert grid.tobytes() == expected.tobytes()


@pytest.mark.parametrize("rate,iterations", [(np.nan, 3), (0.0, 3), (0.5, 0), (0.5, -4)])
def test_rates_and_pass_counts_that_change_little_or_nothing(libs, rate, iterations):
    grid = awkward_grid((30, 16), 3)
    expected = one_call(libs, grid, rate, iterations)
    terrainkit.erode_parallel(grid, rate, iterations, threads=3, passes_per_round=2,
                              tile_rows=4, tile_columns=4, libraries=libs)
    assert grid.tobytes() == expected


def striped(columns, first_row):
    """Rows 1, 0, 1, 0, ... in every even column, NaN in the odd ones: NaN
    cells neither give nor take, so each striped column erodes as a grid one
    column wide, where a peak row's ties all point up the column."""
    grid = np.zeros((64, columns))
    grid[first_row::2] = 1.0
    grid[:, 1::2] = np.nan
    return grid


@pytest.mark.parametrize("passes", [1, 2, 3, 5, 8])
def test_stripes_cut_next_to_peak_rows_stay_exact(libs, passes):
    """On stripes cut next to a peak row, a tile's wrong edge values travel
    two rows in every pass, the fastest they can: the halo of 2k rows must
    keep them out of the tile's own rows.  Random grids would not show it."""
    for columns in (1, 3, 40):
        for first_row in (0, 1):
            grid = striped(columns, first_row)
            expected = one_call(libs, grid, 0.25, passes)
            # Tiles of 7 rows (or of the halo, when thicker) put cuts on both
            # sides of peak rows.
            terrainkit.erode_parallel(grid, 0.25, passes, threads=3, passes_per_round=passes,
                                      tile_rows=7, tile_columns=7, libraries=libs)
            assert grid.tobytes() == expected, (columns, first_row)


def test_halo_rule_two_cells_per_pass_and_not_one_less(libs):
    """The rule tilework is built on, checked with plain native calls: k
    passes over each band of 7 rows of the stripes, with 2k rows of halo
    where it was cut, leave the band's rows as k passes over the whole grid
    do, and 2k - 1 rows do not (so the stripes above would catch a halo one
    row too thin)."""
    for passes in (1, 2, 3, 5, 8):
        for first_row in (0, 1):
            grid = striped(3, first_row)
            whole = grid.copy()
            libs.erode(whole, 0.25, passes)
            for halo, exact in ((2 * passes, True), (2 * passes - 1, False)):
                banded = np.empty_like(grid)
                for start in range(0, len(grid), 7):
                    top = max(0, start - halo)
                    region = grid[top:start + 7 + halo].copy()
                    libs.erode(region, 0.25, passes)
                    banded[start:start + 7] = region[start - top:start - top + 7]
                assert (banded.tobytes() == whole.tobytes()) == exact, (passes, first_row, halo)


def heights_arrays():
    return {"heights": np.arange(24.0).reshape(6, 4), "bytes": np.zeros(8 * 24 + 1, dtype=np.uint8)}


BAD_PARALLEL_CALLS = [
    (TypeError, "heights must have dtype float64", lambda a: (a["heights"].astype(np.float32), 0.5, 1, {})),
    (ValueError, "heights must be C-contiguous", lambda a: (a["heights"].T, 0.5, 1, {})),
    (ValueError, "heights must be aligned",
     lambda a: (a["bytes"][1:1 + 8 * 24].view(np.float64).reshape(6, 4), 0.5, 1, {})),
    (TypeError, "heights is a numpy.ma masked array", lambda a: (np.ma.masked_array(a["heights"]), 0.5, 1, {})),
    (ValueError, "rate must lie within the float64 range", lambda a: (a["heights"], 10**400, 1, {})),
    (TypeError, "iterations must be an integer", lambda a: (a["heights"], 0.5, 1.0, {})),
    (ValueError, "threads must lie in 1..", lambda a: (a["heights"], 0.5, 1, dict(threads=0))),
    (ValueError, "passes_per_round must lie in 1..", lambda a: (a["heights"], 0.5, 1, dict(passes_per_round=0))),
    (ValueError, "tile_rows must lie in 1..", lambda a: (a["heights"], 0.5, 1, dict(tile_rows=-2))),
    (TypeError, "tile_columns must be an integer, got float",
     lambda a: (a["heights"], 0.5, 1, dict(tile_columns=2.5))),
]


@pytest.mark.parametrize("error,message,arguments", BAD_PARALLEL_CALLS, ids=[c[1] for c in BAD_PARALLEL_CALLS])
def test_erode_parallel_refuses_what_erode_refuses(libs, error, message, arguments):
    arrays = heights_arrays()
    before = {name: array.tobytes() for name, array in arrays.items()}
    heights, rate, iterations, options = arguments(arrays)
    with pytest.raises(error, match=message):
        terrainkit.erode_parallel(heights, rate, iterations, libraries=libs, **options)
    assert {name: array.tobytes() for name, array in arrays.items()} == before


# -- masks ----------------------------------------------------------------

FRAME = np.array([0.9, 0.9, -0.9, 0.9, -0.9, -0.9, -0.9, -0.9, -0.9])
MATRIX = np.array([[1, 0, 0, 0.5], [0, 1, 0, -0.25], [0, 0, 1, 0.125], [0, 0, 0, 1]], dtype=np.float64)


def cloud(count, seed):
    """Points around the view's edges, in the near band, behind the camera,
    and a few NaN and infinities; values exact in float32."""
    rng = np.random.default_rng(seed)
    points = np.empty((count, 4), dtype=np.float32)
    points[:, 2] = rng.choice([-3.1, -1.0, -0.0005, 0.0, 2.0], size=count)
    depth = -points[:, 2].astype(np.float64)
    points[:, 0] = depth * rng.choice([-1.0, -0.5, 0.0, 1.0, 1.01], size=count)
    points[:, 1] = depth * rng.choice([-1.0, 0.25, 0.99, 1.0], size=count)
    points[:, 3] = rng.choice([1.0, 2.0], size=count)
    flat = points.reshape(-1)
    chosen = rng.choice(flat.size, size=count // 50, replace=False)
    flat[chosen] = rng.choice(SPECIAL, size=chosen.size)
    return points


LAYOUTS = [(columns, dtype, order) for columns in (4, 3) for dtype in (np.float64, np.float32)
           for order in ("C", "F")]


@pytest.mark.parametrize("export", ["camera_mask_perspective", "camera_mask_ortho"])
@pytest.mark.parametrize("columns,dtype,order", LAYOUTS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_masks_in_every_layout_and_split_match_one_call(libs, export, columns, dtype, order):
    # Enough points for several threads, each with several cache-sized
    # pieces and a shorter last one.
    values = cloud(300_007, 11)
    if columns == 3:
        values[:, 3] = 1.0
    reference_points = values.astype(np.float64)
    expected = np.empty(len(values))
    libs._native[export](pointer(expected), pointer(reference_points), len(values), pointer(FRAME),
                         pointer(MATRIX))
    assert 0.0 < expected.mean() < 1.0
    points = np.array(values[:, :columns], dtype=dtype, order=order)
    before = points.tobytes(order="A")
    for threads in (1, 3, None):
        mask = getattr(libs, export)(points, FRAME, MATRIX, threads=threads)
        assert mask.dtype == np.float64 and mask.tobytes() == expected.tobytes()
        flags = np.zeros(len(values), dtype=bool)
        assert getattr(libs, export)(points, FRAME, MATRIX, out=flags, threads=threads) is flags
        assert flags.tobytes() == (expected == 1.0).tobytes()
    assert points.tobytes(order="A") == before


def test_converted_points_are_never_copied_whole(libs):
    """A float32 (N, 3) cloud goes to tilework as it is, which converts it a
    piece at a time; the binding allocates no array near the size of its
    float64 form."""
    points = cloud(400_000, 5)[:, :3].copy()
    out = np.empty(len(points), dtype=bool)
    tracemalloc.start()
    try:
        libs.camera_mask_perspective(points, FRAME, MATRIX, out=out, threads=2)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < len(points) * 32 // 8
