"""Game-engine heightmaps: bare rows of samples without a header.

    .r16   unsigned 16-bit, little-endian
    .r32   32-bit float, little-endian
    .raw   unsigned 16-bit, little-endian unless the byte order says big

The grid is square unless its shape is given (width x height); the side of a
square one follows from the file's size.  A grid is written back in the
format it was read in; heights become 16-bit levels under the output policy
(policy.py), as a PNG's do."""

import math
import os

import numpy as np

from ..errors import FormatError
from .arrays import read_rows
from .common import Grid, Written, changed, refuse_missing, rows_per_block, same_bits

NAME = "RAW heightmap"
EXTENSIONS = (".r16", ".r32", ".raw")
HAS_NODATA = False
_CANDIDATES = 4


def stored_dtype(path, byte_order=None, like=None):
    """The samples' type for `path`: its extension, and for .raw the byte
    order asked for, else that of the grid it was read from, else little."""
    suffix = path.suffix.lower()
    if suffix == ".r32":
        return np.dtype("<f4")
    if suffix == ".r16":
        return np.dtype("<u2")
    if byte_order is None and like is not None and like.format == "raw" and like.stored_dtype.kind == "u":
        return np.dtype(like.stored_dtype)
    return np.dtype(">u2" if byte_order == "big" else "<u2")


def _shape_candidates(cells):
    """The (width, height) pairs nearest to a square that hold `cells`."""
    pairs = [(cells // h, h) for h in range(math.isqrt(cells), 0, -1) if cells % h == 0]
    return pairs[:_CANDIDATES]


def grid_shape(path, size, dtype, raw_shape):
    """(rows, columns) of a RAW file of `size` bytes, or a FormatError that
    gives the size and the shapes that would fit."""
    bits = dtype.itemsize * 8
    if size % dtype.itemsize:
        raise FormatError(f"{path}: {size} bytes is not a whole number of {bits}-bit samples")
    cells = size // dtype.itemsize
    candidates = ", ".join(f"{w} {h}" for w, h in _shape_candidates(cells)) if cells else "none"
    if raw_shape is not None:
        width, height = raw_shape
        if width * height != cells:
            raise FormatError(f"{path}: {size} bytes hold {cells} {bits}-bit samples, not raw_shape={width} x "
                              f"{height} = {width * height}; shapes that fit (W H): {candidates}")
        return height, width
    side = math.isqrt(cells)
    if side * side != cells:
        raise FormatError(f"{path}: {size} bytes hold {cells} {bits}-bit samples, which make no square; give "
                          f"raw_shape=W H, such as: {candidates}")
    return side, side


def read(path, progress, options):
    dtype = stored_dtype(path, options.byte_order)
    size = os.stat(path).st_size
    shape = grid_shape(path, size, dtype, options.raw_shape)
    with progress.phase(f"reading {path.name}", shape[0], "rows") as bar:
        heights = read_rows(path, 0, dtype, shape, bar)
    return Grid(heights, "raw", dtype)


def check_writable(path, options):
    pass


def check_can_hold(path, heights):
    if stored_dtype(path).kind == "u":
        refuse_missing(path, heights, f"a {path.suffix} heightmap")


def output_size(path, shape, like, options, mask=False):
    return shape[0] * shape[1] * stored_dtype(path, options.byte_order, like).itemsize


def write(path, temporary, heights, like, progress, plan):
    dtype = plan.dtype
    rows, columns = heights.shape
    step = rows_per_block(columns)

    def samples(start):
        """The block of rows from `start` as stored, and the cells clipped."""
        values, clipped, _ = plan.stored(heights[start:start + step])
        return values, clipped

    clipped = 0
    with progress.phase(f"writing {path.name}", 2 * rows, "rows") as bar:
        with open(temporary, "wb") as file:
            for start in range(0, rows, step):
                block, cut = samples(start)
                clipped += cut
                file.write(block.tobytes())
                bar.update(block.shape[0])
            file.flush()
            os.fsync(file.fileno())
        size = os.stat(temporary).st_size
        if size != rows * columns * dtype.itemsize:
            raise changed(path, f"{size} bytes")
        with open(temporary, "rb") as file:
            for start in range(0, rows, step):
                expected, _ = samples(start)
                back = np.frombuffer(file.read(expected.nbytes), dtype)
                if not same_bits(back.reshape(-1), expected.reshape(-1)):
                    raise changed(path, f"rows {start}..{start + expected.shape[0] - 1}")
                bar.update(expected.shape[0])
    order = "big-endian" if dtype.byteorder == ">" else "little-endian"
    return Written(path, f"RAW {dtype.name} {order}", clipped, plan.notes)
