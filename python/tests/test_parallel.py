"""Erosion in row bands and masks split over threads give the bits of one
native call, whatever the split, the layout of the points or the values."""
import tracemalloc

import numpy as np
import pytest

import terrainkit
from terrainkit import parallel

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


# threads, passes per round, band rows, passes: bands of one row, bands
# thinner than their halo, a last round shorter than the others, one thread
# running every band in turn.
SPLITS = [(3, 1, 1, 5), (4, 3, 2, 10), (2, 2, 5, 7), (8, 4, 1, 9), (1, 8, 3, 17), (5, 6, 16, 13)]
SHAPES = [(1, 37), (37, 1), (2, 2), (3, 5), (40, 9), (61, 23)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_bands_give_the_bits_of_one_call(libs, shape):
    for number, (threads, passes_per_round, band_rows, iterations) in enumerate(SPLITS):
        for rate in (0.37, 1.0, -0.25):
            grid = awkward_grid(shape, number)
            expected = one_call(libs, grid, rate, iterations)
            terrainkit.erode_parallel(grid, rate, iterations, threads=threads, libraries=libs,
                                      passes_per_round=passes_per_round, band_rows=band_rows)
            assert grid.tobytes() == expected, (threads, passes_per_round, band_rows, rate)


def test_defaults_split_a_tall_grid_and_match_one_call(libs):
    grid = awkward_grid((600, 40), 7)
    assert parallel.default_band_rows(600, 40, parallel.PASSES_PER_ROUND, 4) < 600
    expected = one_call(libs, grid, 0.3, 21)
    terrainkit.erode_parallel(grid, 0.3, 21, threads=4, libraries=libs)
    assert grid.tobytes() == expected


@pytest.mark.parametrize("rate,iterations", [(np.nan, 3), (0.0, 3), (0.5, 0), (0.5, -4)])
def test_rates_and_pass_counts_that_change_little_or_nothing(libs, rate, iterations):
    grid = awkward_grid((30, 6), 3)
    expected = one_call(libs, grid, rate, iterations)
    terrainkit.erode_parallel(grid, rate, iterations, threads=3, passes_per_round=2,
                              band_rows=4, libraries=libs)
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
def test_halo_of_two_rows_per_pass_is_exact_and_one_less_is_not(libs, passes):
    """On stripes cut next to a peak row, the band's wrong edge values travel
    two rows in every pass: a halo of 2k rows keeps them out of the band's
    own rows, 2k - 1 lets them in.  Random grids would not show it."""
    native = libs._native["slumpwork"]
    for columns in (1, 3):
        for first_row in (0, 1):
            grid = striped(columns, first_row)
            expected = one_call(libs, grid, 0.25, passes)
            exact, short = grid.copy(), grid.copy()
            # Bands of 7 rows put cuts on both sides of peak rows.
            parallel._erode_in_bands(native, exact, 0.25, passes, 3, passes, 7,
                                     lambda k: 2 * k)
            parallel._erode_in_bands(native, short, 0.25, passes, 3, passes, 7,
                                     lambda k: 2 * k - 1)
            assert exact.tobytes() == expected
            assert short.tobytes() != expected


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
    (ValueError, "band_rows must lie in 1..", lambda a: (a["heights"], 0.5, 1, dict(band_rows=-2))),
    (TypeError, "band_rows must be an integer, got float", lambda a: (a["heights"], 0.5, 1, dict(band_rows=2.5))),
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


@pytest.fixture
def small_chunks(monkeypatch):
    """Chunks and thread shares small enough that a few thousand points use
    several threads, several chunks each, and a shorter last chunk."""
    monkeypatch.setattr(parallel, "CHUNK_POINTS", 700)
    monkeypatch.setattr(parallel, "MIN_POINTS_PER_THREAD", 900)


LAYOUTS = [(columns, dtype, order) for columns in (4, 3) for dtype in (np.float64, np.float32)
           for order in ("C", "F")]


@pytest.mark.parametrize("export", ["camera_mask_perspective", "camera_mask_ortho"])
@pytest.mark.parametrize("columns,dtype,order", LAYOUTS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_masks_in_every_layout_and_split_match_one_call(libs, small_chunks, export, columns, dtype, order):
    values = cloud(5003, 11)
    if columns == 3:
        values[:, 3] = 1.0
    reference_points = values.astype(np.float64)
    expected = np.empty(len(values))
    libs._native[export](parallel._address(expected), parallel._address(reference_points),
                         len(values), parallel._address(FRAME), parallel._address(MATRIX))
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


def test_converted_points_are_never_copied_whole(libs, small_chunks):
    """A float32 (N, 3) cloud passes through per-thread buffers of a few
    chunks; no array near the size of its float64 form is ever allocated."""
    points = cloud(400_000, 5)[:, :3].copy()
    out = np.empty(len(points), dtype=bool)
    tracemalloc.start()
    try:
        libs.camera_mask_perspective(points, FRAME, MATRIX, out=out, threads=2)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < len(points) * 32 // 8
