"""Erosion and masks on Dask, on a real two-process cluster on the loopback
interface: the same bits as one call on the whole grid or cloud."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import dask  # noqa: E402

import terrainkit  # noqa: E402
from conftest import loopback_cluster  # noqa: E402
import terrainkit.dask as tkd  # noqa: E402

pytestmark = pytest.mark.host

# Every wait on the cluster is bounded.
TIMEOUT = 60


@pytest.fixture(scope="module")
def client():
    with loopback_cluster() as client:
        yield client


def compute(client, array):
    return client.compute(array).result(timeout=TIMEOUT)


def stripes(rows, columns):
    """Rows of ones and zeros: cut just above a row of ones, a halo one
    cell short lets wrong values travel two rows a pass."""
    grid = np.zeros((rows, columns))
    grid[0::2] = 1.0
    return grid


def specials(seed, shape):
    """Small integers (many equal drops) with NaN, infinities and zeros of
    both signs scattered in."""
    rng = np.random.default_rng(seed)
    grid = rng.integers(0, 5, shape).astype(np.float64)
    cells = rng.choice(grid.size, 24, replace=False)
    grid.flat[cells] = np.resize([np.nan, np.inf, -np.inf, 0.0, -0.0, 7.5], 24)
    return grid


def whole(grid, rate, iterations):
    expected = grid.copy()
    terrainkit.erode(expected, rate, iterations)
    return expected


# grid, chunks, rate, iterations, passes_per_round
EROSION_CASES = {
    # Chunks of 7 rows: cuts fall above rows of ones and of zeros alike.
    "row stripes": (stripes(42, 12), (7, 12), 0.3, 9, 3),
    "column stripes": (stripes(42, 12).T.copy(), (12, 7), 0.3, 9, 3),
    "specials, last round shorter": (specials(1, (39, 33)), (13, 11), 0.3, 10, 4),
    "specials, default round": (specials(2, (100, 96)), (50, 48), -0.2, 20, None),
    "one row": (specials(3, (1, 50)), (1, 10), 0.5, 5, None),
    "one column": (specials(4, (48, 1)), (12, 1), 1.0, 6, None),
}


@pytest.mark.parametrize("case", EROSION_CASES.values(), ids=EROSION_CASES.keys())
def test_erode_matches_one_call(client, case):
    grid, chunks, rate, iterations, passes = case
    before = grid.tobytes()
    lazy = tkd.erode(da.from_array(grid, chunks=chunks), rate, iterations, passes_per_round=passes)
    assert lazy.chunks == da.from_array(grid, chunks=chunks).chunks
    result = compute(client, lazy)
    assert result.tobytes() == whole(grid, rate, iterations).tobytes()
    assert grid.tobytes() == before


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_erode_reads_unaligned_read_only_blocks():
    grid = specials(5, (30, 24))
    raw = np.zeros(grid.nbytes + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64).reshape(grid.shape)
    unaligned[...] = grid
    unaligned.flags.writeable = False
    assert not unaligned.flags.aligned
    lazy = tkd.erode(da.from_array(unaligned, chunks=(10, 12)), 0.4, 6, passes_per_round=2)
    result = lazy.compute(scheduler="sync")
    assert result.tobytes() == whole(grid, 0.4, 6).tobytes()
    assert unaligned.tobytes() == grid.tobytes()


@pytest.mark.parametrize("shape, chunks, passes, message", [
    ((20, 12), (5, 12), 3, "a chunk 5 rows high; 3 passes per round need a halo of 6 rows"
                           ".* or pass passes_per_round=2"),
    ((20, 23), (20, (10, 10, 3)), None, "a chunk 3 columns wide; 9 passes per round need a halo "
                                        "of 18 columns.* or pass passes_per_round=1"),
    ((20, 12), (1, 12), 1, "a chunk 1 rows high; 1 passes per round need a halo of 2 rows"
                           ".* rechunk the array$"),
])
def test_thin_chunks_are_refused(shape, chunks, passes, message):
    array = da.zeros(shape, chunks=chunks)
    with pytest.raises(ValueError, match=message):
        tkd.erode(array, 0.3, 9, passes_per_round=passes)


@pytest.mark.parametrize("call, error, message", [
    (lambda: tkd.erode(np.zeros((4, 4)), 0.3, 1), TypeError, "dask.array.Array"),
    (lambda: tkd.erode(da.zeros((4, 4), dtype=np.float32), 0.3, 1), TypeError, "float64"),
    (lambda: tkd.erode(da.zeros(4), 0.3, 1), ValueError, "2 dimensions"),
    (lambda: tkd.erode(da.zeros((4, 4)), "0.3", 1), TypeError, "rate"),
    (lambda: tkd.erode(da.zeros((4, 4)), 0.3, 2**31), ValueError, "iterations"),
    (lambda: tkd.erode(da.zeros((4, 4)), 0.3, 1.0), TypeError, "iterations"),
    (lambda: tkd.erode(da.zeros((4, 4)), 0.3, 1, passes_per_round=0), ValueError, "passes_per_round"),
])
def test_erode_checks_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def zarr_source(path, grid, chunks):
    zarr = pytest.importorskip("zarr")
    source = zarr.open_array(str(path), mode="w", shape=grid.shape, chunks=chunks, dtype="<f8")
    source[...] = grid
    source.attrs["origin"] = [10, 20]
    return source


def test_erode_store_round_trip(client, tmp_path):
    grid = specials(6, (40, 33))
    source = zarr_source(tmp_path / "source.zarr", grid, (8, 8))
    stored = {p.name: p.read_bytes() for p in (tmp_path / "source.zarr").iterdir()}
    # Three rounds (4 + 4 + 1 passes): the middle one goes through scratch.
    target = tkd.erode_store(source, tmp_path / "target.zarr", 0.3, 9, passes_per_round=4,
                             block=(16, 16))
    assert target[...].tobytes() == whole(grid, 0.3, 9).tobytes()
    assert target.chunks == (8, 8) and target.attrs["origin"] == [10, 20]
    assert {p.name: p.read_bytes() for p in (tmp_path / "source.zarr").iterdir()} == stored
    assert sorted(p.name for p in tmp_path.iterdir()) == ["source.zarr", "target.zarr"]

    with pytest.raises(FileExistsError, match="overwrite=True"):
        tkd.erode_store(source, tmp_path / "target.zarr", 0.3, 2)
    with pytest.raises(ValueError, match="overlaps the source"):
        tkd.erode_store(tmp_path / "source.zarr", tmp_path / "source.zarr", 0.3, 2, overwrite=True)
    with pytest.raises(ValueError, match="no zarr array at"):
        tkd.erode_store(tmp_path / "missing.zarr", tmp_path / "other.zarr", 0.3, 2)
    with pytest.raises(ValueError, match="multiple of the chunks"):
        tkd.erode_store(source, tmp_path / "other.zarr", 0.3, 2, block=(12, 16))

    # Default block and round, replacing the earlier target.
    target = tkd.erode_store(tmp_path / "source.zarr", tmp_path / "target.zarr", 0.5, 3,
                             overwrite=True)
    assert target[...].tobytes() == whole(grid, 0.5, 3).tobytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["source.zarr", "target.zarr"]


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_interrupted_erode_store_leaves_no_target(tmp_path, monkeypatch):
    grid = specials(7, (24, 24))
    source = zarr_source(tmp_path / "source.zarr", grid, (8, 8))
    calls = []
    real = tkd.store._erode_region

    def fail_in_second_round(*args):
        calls.append(args)
        if len(calls) > 9:
            raise KeyboardInterrupt
        real(*args)

    monkeypatch.setattr(tkd.store, "_erode_region", fail_in_second_round)
    with dask.config.set(scheduler="sync"), pytest.raises(KeyboardInterrupt):
        tkd.erode_store(source, tmp_path / "target.zarr", 0.3, 6, passes_per_round=2, block=(8, 8))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["source.zarr"]
    assert source[...].tobytes() == grid.tobytes()


FRAME = np.array([0, 0.5, -1, 0.6, -0.5, -1, -0.6, 0, -1], dtype=np.float64)
WORLD_TO_CAMERA = np.array([[1, 0, 0, -40], [0, 0, 1, -150], [0, -1, 0, 48], [0, 0, 0, 1]],
                           dtype=np.float64)


@pytest.mark.parametrize("columns", [4, 3])
@pytest.mark.parametrize("name, frame", [("camera_mask_perspective", FRAME),
                                         ("camera_mask_ortho", FRAME * 40.0)])
def test_masks_match_one_call(client, name, frame, columns):
    rng = np.random.default_rng(8)
    points = rng.uniform(-100, 200, (5000, columns))
    if columns == 4:
        points[:, 3] = rng.choice([1.0, 0.5, -1.0, 0.0], 5000)
    points[::97] = np.nan
    lazy = getattr(tkd, name)(da.from_array(points, chunks=(700, 2)), frame, WORLD_TO_CAMERA)
    assert lazy.chunks == ((700,) * 7 + (100,),)
    expected = getattr(terrainkit, name)(points, frame, WORLD_TO_CAMERA)
    assert compute(client, lazy).tobytes() == expected.tobytes()


@pytest.mark.parametrize("points, frame, error, message", [
    (np.zeros((10, 4)), FRAME, TypeError, "dask.array.Array"),
    (da.zeros((10, 5)), FRAME, ValueError, "points must have shape"),
    (da.zeros((10, 4), dtype=np.int64), FRAME, TypeError, "points must have dtype"),
    (da.zeros((10, 4)), FRAME[:8], ValueError, "frame must have shape"),
])
def test_masks_check_arguments_when_the_graph_is_built(points, frame, error, message):
    with pytest.raises(error, match=message):
        tkd.camera_mask_ortho(points, frame, WORLD_TO_CAMERA)


def test_cluster_is_local_and_workers_start_with_the_settings(client):
    assert client.scheduler.address.startswith("tcp://127.0.0.1:")
    workers = client.scheduler_info()["workers"]
    assert len(workers) == 2 and all(w.startswith("tcp://127.0.0.1:") for w in workers)

    def start_environment():
        # What the process was started with, which is what malloc read.
        with open("/proc/self/environ", "rb") as f:
            entries = f.read().split(b"\0")
        return {k.decode(): v.decode() for k, _, v in (e.partition(b"=") for e in entries) if k}

    seen = client.run(start_environment)
    for environment in seen.values():
        for key, value in tkd.WORKER_MALLOC_ENVIRONMENT.items():
            assert environment.get(key) == value
    libraries = client.run(lambda: str(terrainkit.default_libraries().library_dir.resolve()))
    assert set(libraries.values()) == {str(terrainkit.find_library_dir()[0].resolve())}


def test_plain_import_leaves_dask_alone():
    package_dir = pathlib.Path(terrainkit.__file__).resolve().parent.parent
    code = "import sys, terrainkit; print(sorted(m for m in sys.modules if m.split('.')[0] == 'dask'))"
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                            env={**os.environ, "PYTHONPATH": str(package_dir)}, timeout=TIMEOUT)
    assert output.stdout.strip() == "[]"
