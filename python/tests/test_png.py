"""The demo's PNG reading and writing, against an encoder written here that
uses every row filter."""
import struct
import zlib

import numpy as np
import pytest

from terrainkit.png import SIGNATURE, read_gray_png, write_png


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
    return SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(stream))) + chunk(b"IEND", b"")


@pytest.mark.parametrize("depth,dtype", [(16, np.uint16), (8, np.uint8)])
def test_gray_png_reads_back_through_every_filter(tmp_path, depth, dtype):
    rng = np.random.default_rng(depth)
    image = rng.integers(0, np.iinfo(dtype).max + 1, size=(23, 17)).astype(dtype)
    image[5:9] = np.arange(17, dtype=dtype) * 3  # smooth rows pick other Paeth branches
    path = tmp_path / "map.png"
    path.write_bytes(encode_gray(image, depth))
    read = read_gray_png(path)
    assert read.dtype == dtype and read.tobytes() == image.tobytes()


@pytest.mark.parametrize("colour_type,interlace,message", [(2, 0, "only 8- or 16-bit grayscale"),
                                                            (0, 1, "interlaced PNG is not read")])
def test_unsupported_png_is_refused(tmp_path, colour_type, interlace, message):
    path = tmp_path / "map.png"
    path.write_bytes(encode_gray(np.zeros((2, 2), np.uint16), 16, colour_type, interlace))
    with pytest.raises(ValueError, match=message):
        read_gray_png(path)


@pytest.mark.parametrize("shape", [(4, 6, 3), (5, 3)])
def test_written_png_holds_the_pixels(tmp_path, shape):
    pixels = np.random.default_rng(3).integers(0, 256, size=shape).astype(np.uint8)
    path = tmp_path / "picture.png"
    write_png(path, pixels)
    data = path.read_bytes()
    assert data.startswith(SIGNATURE)
    width, height, depth, colour_type = struct.unpack(">IIBB", data[16:26])
    assert (height, width, depth, colour_type) == (shape[0], shape[1], 8, 2 if len(shape) == 3 else 0)
    length = struct.unpack(">I", data[33:37])[0]
    assert data[37:41] == b"IDAT"
    rows = np.frombuffer(zlib.decompress(data[41:41 + length]), np.uint8).reshape(shape[0], -1)
    assert not rows[:, 0].any() and rows[:, 1:].tobytes() == pixels.tobytes()
