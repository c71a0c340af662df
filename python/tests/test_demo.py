"""The demo end to end on small grids: pictures, summary, user heightmaps."""
import io

import numpy as np
import pytest

from terrainkit import camera, demo
from terrainkit.commands.shared import erode_with_progress
from terrainkit.formats import FormatError
from terrainkit.progress import Progress
from terrainkit.terrain import generated_terrain, load_heightmap
from test_formats import encode_gray

pytestmark = pytest.mark.host

PICTURES = ["relief_before.png", "relief_after.png", "difference.png", "visibility.png", "overview.png",
            "occlusion.png"]


def run_demo(libs, tmp_path, *extra):
    summary = io.StringIO()
    arguments = demo.parse_arguments(["--library-dir", str(libs.library_dir), "--output", str(tmp_path), *extra])
    assert demo.run(arguments, summary, Progress(enabled=False)) == 0
    return summary.getvalue().splitlines()


def picture_size(path):
    from PIL import Image
    with Image.open(path) as picture:
        return picture.size


def test_default_kind_of_run_writes_pictures_and_summary(libs, tmp_path):
    lines = run_demo(libs, tmp_path, "--size", "64", "--passes", "7", "--preset", "overhead", "--threads", "2")
    labels = [line.split("  ")[0] for line in lines]
    assert labels == ["terrain", "erosion", "total height", "perspective", "orthographic", "in sight", "pictures"]
    assert lines[0] == "terrain       64 x 64 cells, generated (seed 1); no cells without data"
    assert lines[1].startswith("erosion       7 passes at rate 0.1 in ")
    assert "of the cells in view" in lines[3]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(PICTURES)
    width, height = picture_size(tmp_path / "relief_before.png")
    assert 500 < width < 1000 and 500 < height < 1000
    assert picture_size(tmp_path / "overview.png")[0] > 3 * width


def test_overview_of_a_wide_grid_stays_within_4096_pixels(libs, tmp_path):
    grid = np.tile(np.linspace(0.0, 30.0, 5000), (40, 1))
    np.save(tmp_path / "wide.npy", grid)
    run_demo(libs, tmp_path / "out", "--heightmap", str(tmp_path / "wide.npy"), "--passes", "1")
    assert picture_size(tmp_path / "out" / "overview.png")[0] <= 4096


def test_erosion_in_rounds_equals_one_call(libs):
    whole = generated_terrain(40, seed=3)
    rounds = whole.copy()
    libs.erode(whole, 0.2, 250)
    bars = io.StringIO()
    erode_with_progress(libs, rounds, 0.2, 250, threads=3, progress=Progress(enabled=True, stream=bars))
    assert rounds.tobytes() == whole.tobytes()
    assert "eroding" in bars.getvalue()


def test_generated_terrain_is_fixed(monkeypatch):
    terrain = generated_terrain(512)
    assert terrain.shape == (512, 512) and terrain.dtype == np.float64
    assert terrain.min() == 0.0 and terrain.max() == pytest.approx(0.15 * 512)
    assert generated_terrain(512).tobytes() == terrain.tobytes()
    # Generated a few rows at a time, the grid is the same.
    monkeypatch.setattr("terrainkit.terrain._BLOCK_CELLS", 3 * 512 + 7)
    assert generated_terrain(512).tobytes() == terrain.tobytes()


def test_user_heightmaps(libs, tmp_path):
    image = (np.arange(30 * 20, dtype=np.uint32).reshape(30, 20) * 101 % 65536).astype(np.uint16)
    png = tmp_path / "map.png"
    png.write_bytes(encode_gray(image, 16))
    heights = load_heightmap(png, relief=65535.0)
    assert heights.tobytes() == image.astype(np.float64).tobytes()
    lines = run_demo(libs, tmp_path / "png", "--heightmap", str(png), "--passes", "3")
    assert lines[0] == f"terrain       20 x 30 cells, from {png} (16-bit grayscale PNG); no cells without data"

    grid = np.arange(12, dtype=np.int32).reshape(3, 4)
    npy = tmp_path / "map.npy"
    np.save(npy, grid)
    assert load_heightmap(npy).tolist() == grid.tolist()
    assert load_heightmap(npy, relief=22.0).max() == 22.0
    np.save(npy, np.zeros(5))
    with pytest.raises(FormatError, match="a heightmap must be a 2-D array"):
        load_heightmap(npy)


def test_nan_cells_are_counted(libs, tmp_path):
    grid = generated_terrain(32, seed=2)
    grid[5:9, 10:20] = np.nan
    np.save(tmp_path / "holes.npy", grid)
    lines = run_demo(libs, tmp_path / "out", "--heightmap", str(tmp_path / "holes.npy"), "--passes", "5")
    assert lines[0].endswith("; 40 cells without data (NaN or nodata), left in place")


def test_look_at_puts_the_target_straight_ahead():
    for eye, target in [((-10, -10, 100), (32, 32, 5)), ((5, 5, 50), (5, 5, 0))]:
        matrix = camera.look_at(eye, target)
        ahead = matrix @ np.array([*target, 1.0])
        distance = np.linalg.norm(np.subtract(target, eye))
        assert ahead[:3] == pytest.approx([0.0, 0.0, -distance])
