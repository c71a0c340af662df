"""The command line on grids larger than the memory a run may use: read,
eroded or masked, and written by windows, with the same bits as in memory."""
import re

import numpy as np
import pytest

from test_cli import rasterio, terrainkit

pytestmark = pytest.mark.host

windowed = pytest.importorskip("terrainkit.windowed")


@pytest.fixture
def dem(tmp_path):
    rio = rasterio()
    from rasterio.transform import from_origin
    heights = (np.random.default_rng(8).random((300, 420)) * 500).astype(np.float32)
    heights[40:50, :] = -9999.0
    with rio.open(tmp_path / "dem.tif", "w", driver="GTiff", width=420, height=300, count=1, dtype="float32",
                  crs="EPSG:32633", transform=from_origin(0.0, 3000.0, 10.0, 10.0), nodata=-9999.0,
                  compress="deflate", tiled=True) as target:
        target.write(heights, 1)
        target.set_band_description(1, "surface")
    return tmp_path


def raster(path):
    with rasterio().open(path) as source:
        return source.read(1).tobytes(), source.profile["nodata"], source.crs, source.descriptions


@pytest.mark.parametrize("command", ["erode", "view"])
def test_by_windows_gives_the_bits_of_the_run_in_memory(libs, dem, command):
    if command == "erode":
        arguments = ["erode", "dem.tif", "{out}", "--passes", "13", "--rate", "0.2"]
    else:
        arguments = ["view", "dem.tif", "--eye", "2100", "1500", "900", "--target", "2100", "1500", "0", "--fov",
                     "60", "--out", "{out}"]
    outputs = {}
    for name, budget in (("memory.tif", "8G"), ("windows.tif", "1M")):
        run = terrainkit(libs, *[a.replace("{out}", name) for a in arguments], "--max-memory", budget,
                         "--threads", "3", cwd=dem)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        assert ("by windows" in run.stdout) == (budget == "1M"), run.stdout
        outputs[name] = raster(dem / name)
    assert outputs["memory.tif"] == outputs["windows.tif"]
    assert sorted(p.name for p in dem.iterdir()) == ["dem.tif", "memory.tif", "windows.tif"]


def test_a_budget_too_small_for_one_block_is_one_line(libs, dem):
    run = terrainkit(libs, "erode", "dem.tif", "out.tif", "--passes", "400", "--max-memory", "64", cwd=dem)
    assert run.returncode == 2 and "Traceback" not in run.stderr
    assert run.stderr.startswith("terrainkit: error: argument --max-memory: ") and len(run.stderr.splitlines()) == 1
    assert sorted(p.name for p in dem.iterdir()) == ["dem.tif"]


def test_a_full_scratch_folder_is_named_as_such(libs, dem):
    from test_file_safety import small_disk
    before = sorted(p.name for p in dem.iterdir())
    with small_disk(dem / "scratch", 64 * 1024) as file_size_limit:
        if file_size_limit is not None:
            pytest.skip("the scratch folder's room is checked on a small file system, which cannot be mounted here")
        run = terrainkit(libs, "erode", "dem.tif", "out.tif", "--passes", "40", "--max-memory", "1M",
                         "--scratch-dir", "scratch", cwd=dem)
        # Refused before the input is read, as a mistake is.
        assert run.returncode == 2, run.stderr
        # The room needed follows the tiles, which follow the cores this
        # process may use.
        assert re.fullmatch(r"terrainkit: error: argument --scratch-dir: not enough space in scratch \(the scratch "
                            r"folder\): a run by windows needs \d+\.\d MiB, 64\.0 KiB is free\n", run.stderr), \
            run.stderr
        assert sorted(p.name for p in dem.iterdir()) == before + ["scratch"]
        assert list((dem / "scratch").iterdir()) == []
