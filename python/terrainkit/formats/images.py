"""8- and 16-bit grayscale PNG through Pillow.  The heights are the gray
levels; a grid read from a PNG is written back with the same bit depth, else
as 16-bit, its heights as levels under the output policy (policy.py)."""

import os
import struct
import zlib

import numpy as np

from ..errors import FormatError, MissingPackage, WriteError
from ..outputs import fsync_path
from .common import Grid, Written, changed, refuse_missing, same_bits, to_float64

NAME = "PNG"
EXTENSIONS = (".png",)
HAS_NODATA = False

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_COLOUR_TYPES = {0: "grayscale", 2: "RGB", 3: "palette", 4: "grayscale with alpha", 6: "RGBA"}


def pillow():
    try:
        from PIL import Image
    except ImportError:
        raise MissingPackage("PNG files need Pillow (Debian package python3-pil)") from None
    return Image


class _CountingReader:
    """A binary file that reports the bytes read from it to a progress bar."""

    def __init__(self, file, bar):
        self._file = file
        self._bar = bar

    def read(self, size=-1):
        data = self._file.read(size)
        self._bar.update(len(data))
        return data

    def __getattr__(self, name):
        return getattr(self._file, name)


def read(path, progress, options):
    Image = pillow()
    with open(path, "rb") as file:
        head = file.read(33)
        if not head.startswith(PNG_SIGNATURE):
            raise FormatError(f"{path}: not a PNG file")
        if len(head) < 33 or head[12:16] != b"IHDR":
            raise FormatError(f"{path}: damaged PNG: no image header")
        width, height, depth, colour_type = struct.unpack(">IIBB", head[16:26])
        if colour_type != 0 or depth not in (8, 16):
            kind = _COLOUR_TYPES.get(colour_type, f"colour type {colour_type}")
            raise FormatError(f"{path}: a heightmap PNG must be 8- or 16-bit grayscale; this one is "
                              f"{depth}-bit {kind}")
        file.seek(0)
        size = os.fstat(file.fileno()).st_size
        limit = Image.MAX_IMAGE_PIXELS
        try:
            # Pillow refuses very large images as a guard against
            # decompression bombs; a heightmap may be as large as one
            # erosion call can take.
            Image.MAX_IMAGE_PIXELS = max(limit or 0, 2**31 - 1)
            with progress.phase(f"reading {path.name}", size, "B", unit_scale=True) as bar:
                with Image.open(_CountingReader(file, bar), formats=["PNG"]) as image:
                    image.load()
                    pixels = np.asarray(image)
        except (OSError, SyntaxError, ValueError, EOFError, zlib.error, struct.error) as error:
            raise FormatError(f"{path}: damaged or truncated PNG ({error})") from None
        finally:
            Image.MAX_IMAGE_PIXELS = limit
    if pixels.shape != (height, width):
        raise FormatError(f"{path}: damaged PNG: decoded {pixels.shape}, header says {height} x {width}")
    stored = np.dtype(np.uint8 if depth == 8 else np.uint16)
    return Grid(to_float64(pixels), "png", stored)


def check_writable(path, options):
    pillow()


def check_can_hold(path, heights):
    refuse_missing(path, heights, "a PNG")


def output_size(path, shape, like, options, mask=False):
    return None  # compressed


def write(path, temporary, heights, like, progress, plan):
    Image = pillow()
    stored = plan.dtype
    pixels, clipped, _ = plan.stored(heights)
    with progress.phase(f"writing {path.name}", 2, "steps") as bar:
        # zlib's fastest level: several times quicker than the default on
        # terrain, for files a few percent larger.
        Image.fromarray(pixels).save(temporary, format="PNG", compress_level=1)
        fsync_path(temporary)
        bar.update(1)
        try:
            with Image.open(temporary, formats=["PNG"]) as image:
                image.load()
                back = np.asarray(image)
        except (OSError, SyntaxError, ValueError, EOFError, zlib.error) as error:
            raise WriteError(f"{path}: cannot write: the file does not read back ({error})") from None
        if not same_bits(back.astype(stored), pixels):
            raise changed(path, "levels")
        bar.update(1)
    return Written(path, f"{stored.itemsize * 8}-bit grayscale PNG", clipped, plan.notes)
