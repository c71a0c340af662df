"""The demo end to end on small grids: pictures, summary, user heightmaps."""
import io
import struct

import numpy as np
import pytest

from terrainkit import demo
from terrainkit.terrain import generated_terrain, load_heightmap
from test_png import encode_gray

PICTURES = ["relief_before.png", "relief_after.png", "difference.png", "visibility.png", "overview.png"]


def run_demo(libs, tmp_path, *extra):
    summary, progress = io.StringIO(), io.StringIO()
    arguments = demo.parse_arguments(["--library-dir", str(libs.library_dir), "--output", str(tmp_path), *extra])
    assert demo.run(arguments, summary, progress) == 0
    return summary.getvalue().splitlines()


def picture_size(path):
    width, height = struct.unpack(">II", path.read_bytes()[16:24])
    return width, height


def test_default_kind_of_run_writes_pictures_and_summary(libs, tmp_path):
    lines = run_demo(libs, tmp_path, "--size", "64", "--passes", "7", "--preset", "overhead")
    labels = [line.split("  ")[0] for line in lines]
    assert labels == ["terrain", "erosion", "total height", "perspective", "orthographic", "pictures"]
    assert lines[0].startswith("terrain       64 x 64 cells, generated")
    assert lines[1].startswith("erosion       7 passes at rate 0.1 in ")
    for name in PICTURES[:4]:
        assert picture_size(tmp_path / name) == (64, 64)
    assert picture_size(tmp_path / "overview.png")[1] == 64


def test_erosion_in_chunks_equals_one_call(libs):
    whole = generated_terrain(40, seed=3)
    chunked = whole.copy()
    libs.erode(whole, 0.2, 250)
    demo.erode_with_progress(libs, chunked, 0.2, 250, io.StringIO())
    assert chunked.tobytes() == whole.tobytes()


def test_generated_terrain_is_fixed():
    terrain = generated_terrain(512)
    assert terrain.shape == (512, 512) and terrain.dtype == np.float64
    assert terrain.min() == 0.0 and terrain.max() == pytest.approx(0.15 * 512)
    assert generated_terrain(512).tobytes() == terrain.tobytes()


def test_user_heightmaps(libs, tmp_path):
    image = (np.arange(30 * 20, dtype=np.uint32).reshape(30, 20) * 101 % 65536).astype(np.uint16)
    png = tmp_path / "map.png"
    png.write_bytes(encode_gray(image, 16))
    heights = load_heightmap(png, relief=65535.0)
    assert heights.tobytes() == image.astype(np.float64).tobytes()
    lines = run_demo(libs, tmp_path / "png", "--heightmap", str(png), "--passes", "3")
    assert lines[0] == f"terrain       20 x 30 cells, from {png}"

    grid = np.arange(12, dtype=np.int32).reshape(3, 4)
    npy = tmp_path / "map.npy"
    np.save(npy, grid)
    assert load_heightmap(npy).tolist() == grid.tolist()
    assert load_heightmap(npy, relief=22.0).max() == 22.0
    np.save(npy, np.zeros(5))
    with pytest.raises(ValueError, match="expected a 2-D array"):
        load_heightmap(npy)


def test_look_at_puts_the_target_straight_ahead():
    for eye, target in [((-10, -10, 100), (32, 32, 5)), ((5, 5, 50), (5, 5, 0))]:
        matrix = demo.look_at(eye, target)
        ahead = matrix @ np.array([*target, 1.0])
        distance = np.linalg.norm(np.subtract(target, eye))
        assert ahead[:3] == pytest.approx([0.0, 0.0, -distance])
