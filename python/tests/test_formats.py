"""Reading and writing height grids: PNG through Pillow against an encoder
written here that uses every row filter, and writes that never leave a
partial file behind."""
import pathlib
import struct
import zlib

import numpy as np
import pytest

from terrainkit.formats import PNG_SIGNATURE, FormatError, WriteOptions, read_grid, write_grid
from terrainkit.outputs import replacing

pytestmark = pytest.mark.host


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def paeth_predictor(left, up, upper_left):
    estimate = left + up - upper_left
    distances = np.stack([np.abs(estimate - left), np.abs(estimate - up), np.abs(estimate - upper_left)])
    choice = np.argmin(distances, axis=0)  # the first of equal distances, as the format orders them
    return np.choose(choice, [left, up, upper_left])


def encode_gray(image, depth, colour_type=0, interlace=0):
    """A grayscale PNG whose rows cycle through filters 0 to 4."""
    height, width = image.shape
    bpp = depth // 8
    raw = image.astype(">u2" if depth == 16 else np.uint8).view(np.uint8).reshape(height, -1).astype(np.int64)
    stream = bytearray()
    for r in range(height):
        row = raw[r]
        up = raw[r - 1] if r > 0 else np.zeros_like(row)
        left = np.concatenate([np.zeros(bpp, np.int64), row[:-bpp]])
        upper_left = np.concatenate([np.zeros(bpp, np.int64), up[:-bpp]])
        kind = r % 5
        prediction = [0, left, up, (left + up) // 2, paeth_predictor(left, up, upper_left)][kind]
        stream.append(kind)
        stream += ((row - prediction) % 256).astype(np.uint8).tobytes()
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace)
    return PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(stream))) + chunk(b"IEND", b"")


@pytest.mark.parametrize("depth,dtype", [(16, np.uint16), (8, np.uint8)])
def test_gray_png_reads_back_through_every_filter(tmp_path, depth, dtype):
    pytest.importorskip("PIL")
    rng = np.random.default_rng(depth)
    image = rng.integers(0, np.iinfo(dtype).max + 1, size=(23, 17)).astype(dtype)
    image[5:9] = np.arange(17, dtype=dtype) * 3  # smooth rows pick other Paeth branches
    path = tmp_path / "map.png"
    path.write_bytes(encode_gray(image, depth))
    grid = read_grid(path)
    assert grid.stored_dtype == dtype and grid.heights.dtype == np.float64
    assert grid.heights.tobytes() == image.astype(np.float64).tobytes()


def test_heights_reach_png_levels_whole_or_through_a_height_range(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    path = tmp_path / "map.png"
    path.write_bytes(encode_gray(np.zeros((1, 6), np.uint8), 8))
    like = read_grid(path)
    heights = np.array([[-3.0, 0.49, 0.5, 1.5, 254.6, 300.0]])
    with pytest.raises(FormatError, match=r"out.png: uint8 holds whole levels, and the heights hold fractions; "
                                          r"give height_range=LOW HIGH"):
        write_grid(tmp_path / "out.png", heights, like=like)
    assert not (tmp_path / "out.png").exists()
    with pytest.raises(FormatError, match=r"the heights span -3 to 300, beyond height_range=0 255"):
        write_grid(tmp_path / "out.png", heights, like=like, options=WriteOptions(height_range=(0, 255)))
    written = write_grid(tmp_path / "out.png", heights, like=like, options=WriteOptions(height_range=(-3, 507)))
    assert written.clipped == 0 and "heights -3 to 507 mapped onto the levels 0 to 255 (2 per level" in written.notes[0]
    assert np.asarray(Image.open(tmp_path / "out.png")).tolist() == [[0, 2, 2, 2, 129, 152]]
    whole = np.array([[0.0, 7.0, 255.0, 3.0, 4.0, 5.0]])
    write_grid(tmp_path / "same.png", whole, like=like)
    assert np.asarray(Image.open(tmp_path / "same.png")).tolist() == whole.tolist()


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    path = tmp_path / "grid.npy"
    path.write_bytes(b"the user's file")
    with pytest.raises(RuntimeError):
        with replacing(path) as temporary:
            temporary.write_bytes(b"half")
            raise RuntimeError("interrupted")
    assert path.read_bytes() == b"the user's file"
    assert [p.name for p in tmp_path.iterdir()] == ["grid.npy"]
    write_grid(path, np.eye(3))
    assert np.load(path).tolist() == np.eye(3).tolist()
    assert [p.name for p in tmp_path.iterdir()] == ["grid.npy"]


def test_a_grid_with_no_cells_is_refused(tmp_path):
    np.save(tmp_path / "empty.npy", np.zeros((0, 4)))
    with pytest.raises(FormatError, match="empty.npy: the grid has no cells"):
        read_grid(tmp_path / "empty.npy")


@pytest.mark.parametrize("dtype,order", [("<f8", "C"), (">f8", "C"), ("<i2", "C"), ("<f4", "C"), ("|u1", "C"),
                                         ("<f8", "F")])
def test_npy_grids_of_every_layout_read_as_float64(tmp_path, dtype, order):
    values = (np.random.default_rng(9).random((300, 7)) * 200).astype(dtype)
    np.save(tmp_path / "grid.npy", np.asarray(values, order=order))
    heights = read_grid(tmp_path / "grid.npy").heights
    assert heights.flags.c_contiguous and heights.tobytes() == values.astype(np.float64).tobytes()


def test_a_truncated_npy_is_refused(tmp_path):
    np.save(tmp_path / "grid.npy", np.zeros((100, 100)))
    whole = (tmp_path / "grid.npy").read_bytes()
    (tmp_path / "grid.npy").write_bytes(whole[:-800])
    with pytest.raises(FormatError, match="grid.npy: "):
        read_grid(tmp_path / "grid.npy")


def test_a_float64_npy_is_read_without_a_second_copy(tmp_path):
    """The peak resident memory of reading a 128 MiB grid stays below one
    and a half grids above what the process held before."""
    np.save(tmp_path / "big.npy", np.ones((4096, 4096)))
    script = ("import resource, sys; from terrainkit.formats import read_grid; "
              "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss; "
              "grid = read_grid(sys.argv[1]); "
              "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)")
    import os
    import subprocess
    import sys
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).resolve().parent.parent))
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "big.npy")], capture_output=True,
                            text=True, timeout=60, env=environment)
    assert result.returncode == 0, result.stderr
    grown_kib = int(result.stdout)
    assert grown_kib < 1.5 * 128 * 1024, grown_kib
