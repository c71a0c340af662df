"""Just enough PNG for heightmaps and pictures, with numpy and zlib only:
writing 8-bit grayscale or RGB, reading 8- or 16-bit grayscale."""

import struct
import zlib

import numpy as np

SIGNATURE = b"\x89PNG\r\n\x1a\n"
_GRAY, _RGB = 0, 2


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def write_png(path, pixels):
    """Writes an (H, W) grayscale or (H, W, 3) RGB array of uint8."""
    pixels = np.asarray(pixels)
    if pixels.dtype != np.uint8 or pixels.ndim not in (2, 3) or (pixels.ndim == 3 and pixels.shape[2] != 3):
        raise ValueError(f"pixels must be uint8 of shape (H, W) or (H, W, 3), got {pixels.dtype} {pixels.shape}")
    height, width = pixels.shape[:2]
    colour_type = _GRAY if pixels.ndim == 2 else _RGB
    rows = pixels.reshape(height, -1)
    # Every row with filter type 0 (none) in front.
    raw = np.concatenate([np.zeros((height, 1), np.uint8), rows], axis=1)
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    with open(path, "wb") as file:
        file.write(SIGNATURE + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(raw.tobytes(), 6))
                   + _chunk(b"IEND", b""))


def read_gray_png(path):
    """Reads a non-interlaced 8- or 16-bit grayscale PNG; returns (H, W)
    uint8 or uint16."""
    with open(path, "rb") as file:
        data = file.read()
    if not data.startswith(SIGNATURE):
        raise ValueError(f"{path} is not a PNG file")
    position = len(SIGNATURE)
    header = None
    compressed = []
    while position + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed.append(body)
        elif kind == b"IEND":
            break
    if header is None or not compressed:
        raise ValueError(f"{path} lacks image header or data")
    width, height, depth, colour_type, _, _, interlace = header
    if colour_type != _GRAY or depth not in (8, 16):
        raise ValueError(f"{path}: only 8- or 16-bit grayscale is read (colour type {colour_type}, depth {depth})")
    if interlace:
        raise ValueError(f"{path}: interlaced PNG is not read; save it without interlacing")
    pixel_bytes = depth // 8
    stride = width * pixel_bytes
    raw = np.frombuffer(zlib.decompress(b"".join(compressed)), dtype=np.uint8)
    if raw.size != height * (stride + 1):
        raise ValueError(f"{path}: image data has {raw.size} bytes, expected {height * (stride + 1)}")
    rows = raw.reshape(height, stride + 1)
    image = np.zeros((height, stride), dtype=np.uint8)
    previous = np.zeros(stride, dtype=np.uint8)
    for r in range(height):
        image[r] = _unfilter(rows[r, 0], rows[r, 1:], previous, pixel_bytes, path)
        previous = image[r]
    big_endian = np.dtype(">u2") if depth == 16 else np.dtype(np.uint8)
    return image.view(big_endian).reshape(height, width).astype(big_endian.newbyteorder("="))


def _unfilter(kind, row, above, bpp, path):
    if kind == 0:
        return row
    if kind == 2:
        return row + above  # uint8 arithmetic wraps as the format wants
    if kind == 1:
        # Each byte adds the reconstructed byte bpp to its left: a running
        # sum per byte lane, modulo 256.
        lanes = row.reshape(-1, bpp).astype(np.int64)
        return (np.cumsum(lanes, axis=0) % 256).astype(np.uint8).reshape(-1)
    if kind not in (3, 4):
        raise ValueError(f"{path}: unknown row filter {kind}")
    out = bytearray(row.tobytes())
    up = above.tobytes()
    for i in range(len(out)):
        left = out[i - bpp] if i >= bpp else 0
        upper = up[i]
        if kind == 3:
            out[i] = (out[i] + (left + upper) // 2) & 0xFF
            continue
        upper_left = up[i - bpp] if i >= bpp else 0
        estimate = left + upper - upper_left
        to_left, to_up, to_upper_left = abs(estimate - left), abs(estimate - upper), abs(estimate - upper_left)
        if to_left <= to_up and to_left <= to_upper_left:
            predictor = left
        elif to_up <= to_upper_left:
            predictor = upper
        else:
            predictor = upper_left
        out[i] = (out[i] + predictor) & 0xFF
    return np.frombuffer(bytes(out), dtype=np.uint8)
