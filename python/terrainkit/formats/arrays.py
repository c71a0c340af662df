""".npy files: a 2-D array of real numbers, written as float64 (a mask as
booleans)."""

import os

import numpy as np

from ..errors import FormatError, WriteError
from .common import Grid, Written, changed, rows_per_block, same_bits, to_float64

NAME = ".npy array"
EXTENSIONS = (".npy",)
HAS_NODATA = True


def read(path, progress, options):
    try:
        values = np.load(path, mmap_mode="r", allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise FormatError(f"{path}: not a readable .npy array ({error})") from None
    if not isinstance(values, np.ndarray):
        raise FormatError(f"{path}: holds several arrays; save one 2-D array with numpy.save")
    if values.ndim != 2:
        raise FormatError(f"{path}: a heightmap must be a 2-D array; this one has shape {values.shape}")
    if values.dtype.kind not in "iuf":
        raise FormatError(f"{path}: a heightmap must hold real numbers (integer or float); this one holds "
                          f"{values.dtype}")
    with progress.phase(f"reading {path.name}", values.shape[0], "rows") as bar:
        if isinstance(values, np.memmap) and values.flags.c_contiguous:
            # Read from the file straight into the grid: the mapping's
            # pages would otherwise stay resident beside the copy.
            heights = read_rows(path, values.offset, values.dtype, values.shape, bar)
        else:
            heights = to_float64(values, bar)
    return Grid(heights, "npy", values.dtype)


def read_rows(path, offset, dtype, shape, bar):
    """A float64 grid from the C-ordered values at `offset` in a file, read a
    block of rows at a time (into the grid itself when they are native
    float64)."""
    heights = np.empty(shape)
    rows, columns = shape
    step = rows_per_block(columns)
    direct = dtype == heights.dtype
    buffer = None if direct else np.empty((step, columns), dtype)
    with open(path, "rb") as file:
        file.seek(offset)
        for start in range(0, rows, step):
            count = min(step, rows - start)
            block = heights[start:start + count] if direct else buffer[:count]
            view = memoryview(block).cast("B")
            if file.readinto(view) != view.nbytes:
                raise FormatError(f"{path}: truncated: the file ends within row {start + count} of {rows}")
            if not direct:
                heights[start:start + count] = block
            bar.update(count)
    return heights


def check_writable(path, options):
    pass


def output_size(path, shape, like, options, mask=False):
    return 128 + shape[0] * shape[1] * (1 if mask else 8)


def write(path, temporary, heights, like, progress, plan):
    written = write_array(path, temporary, np.asarray(heights, dtype=plan.dtype), progress, ".npy float64")
    written.notes = plan.notes
    return written


def write_mask(path, temporary, mask, like, progress, options):
    return write_array(path, temporary, mask, progress, ".npy bool mask")


def write_array(path, temporary, values, progress, description):
    """Writes `values` as .npy, flushes it and compares what reads back."""
    rows = values.shape[0]
    step = rows_per_block(values.shape[1], values.dtype.itemsize)
    with progress.phase(f"writing {path.name}", 2 * rows, "rows") as bar:
        with open(temporary, "wb") as file:
            np.lib.format.write_array_header_1_0(file, np.lib.format.header_data_from_array_1_0(values))
            for start in range(0, rows, step):
                file.write(np.ascontiguousarray(values[start:start + step]).tobytes())
                bar.update(min(step, rows - start))
            file.flush()
            os.fsync(file.fileno())
        try:
            back = np.load(temporary, mmap_mode="r", allow_pickle=False)
        except (ValueError, OSError, EOFError) as error:
            raise WriteError(f"{path}: cannot write: the file does not read back ({error})") from None
        if back.shape != values.shape or back.dtype != values.dtype:
            raise changed(path, f"shape {back.shape} {back.dtype}")
        for start in range(0, rows, step):
            stop = min(start + step, rows)
            if not same_bits(np.asarray(back[start:stop]), np.ascontiguousarray(values[start:stop])):
                raise changed(path, f"rows {start}..{stop - 1}")
            bar.update(stop - start)
        del back
    return Written(path, description)
