"""Speed of the command line's own work around the libraries: generating the
demo's terrain, and reading and writing height grids in each format family
(GDAL rasters, PNG, game heightmaps, .npy) at 8192².

Each row is timed as the median of several runs and set against a plain
numpy reference on a grid of the same size in the same run (numpy filling
the grid with random numbers; numpy.load and numpy.save of the same heights
as float64 .npy).  Writes are timed the whole way a run writes a file:
written under a temporary name, flushed, read back and compared, renamed.
Prints a Markdown table.

    scripts/bench-host.sh io     (or: python3 bench_io.py [--repeats N] [--size S])
"""

import argparse
import importlib.util
import pathlib
import statistics
import struct
import sys
import tempfile
import time
import zlib

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from terrainkit import formats, parallel  # noqa: E402
from terrainkit.terrain import generated_terrain  # noqa: E402

GENERATE_SIZE = 4096
READ_SIZE = 2048
FORMAT_SIZE = 8192


def median_seconds(action, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def paeth_png(levels):
    """A 16-bit grayscale PNG with the Paeth filter on every row, the
    costliest filter to undo."""
    height, width = levels.shape
    raw = levels.astype(">u2").view(np.uint8).reshape(height, 2 * width).astype(np.int16)
    left = np.zeros_like(raw)
    left[:, 2:] = raw[:, :-2]
    up = np.zeros_like(raw)
    up[1:] = raw[:-1]
    upper_left = np.zeros_like(raw)
    upper_left[1:, 2:] = raw[:-1, :-2]
    estimate = left + up - upper_left
    to_left, to_up, to_upper_left = np.abs(estimate - left), np.abs(estimate - up), np.abs(estimate - upper_left)
    predictor = np.where((to_left <= to_up) & (to_left <= to_upper_left), left,
                         np.where(to_up <= to_upper_left, up, upper_left))
    filtered = ((raw - predictor) % 256).astype(np.uint8)
    rows = np.concatenate([np.full((height, 1), 4, np.uint8), filtered], axis=1)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 0)
    return (formats.PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows.tobytes(), 6))
            + chunk(b"IEND", b""))


def format_rows(size, repeats):
    """Reading and writing each format family at size x size against
    numpy.load and numpy.save of the same grid as float64 .npy.  Writes go
    the whole checked way: written, flushed, read back, renamed."""
    heights = generated_terrain(size)
    levels = np.rint(heights * (65535.0 / heights.max()))
    cases = [(".npy", "a .npy float64 grid", levels, {}),
             (".png", "a 16-bit PNG", levels, {}),
             (".r16", "a .r16 heightmap", levels, {}),
             (".r32", "a .r32 heightmap", levels, {}),
             (".raw", "a big-endian .raw heightmap", levels, {"byte_order": "big"})]
    if importlib.util.find_spec("rasterio") is not None:
        cases += [(".tif", "a GeoTIFF float32 (deflate, predictor 3)", levels, {"dtype": "float32"}),
                  (".tif", "a GeoTIFF float64 (uncompressed)", levels,
                   {"dtype": "float64", "creation_options": (("COMPRESS", "NONE"),)}),
                  (".img", "an ERDAS Imagine float32 grid", levels, {"dtype": "float32"})]
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        reference = folder / "reference.npy"
        save = median_seconds(lambda: np.save(reference, heights), repeats)
        load = median_seconds(lambda: np.load(reference), repeats)
        for number, (suffix, name, values, settings) in enumerate(cases):
            path = folder / f"grid{number}{suffix}"
            options = formats.WriteOptions(**settings)
            read_options = formats.ReadOptions(byte_order=settings.get("byte_order"))

            def write():
                formats.write_grid(path, values, options=options)

            rows.append((f"write {name}, {size}²", median_seconds(write, repeats), "numpy.save of the same grid",
                         save, ""))
            back = formats.read_grid(path, options=read_options).heights
            assert np.array_equal(back, values), f"{name} reads back wrong"
            del back
            rows.append((f"read {name}, {size}²",
                         median_seconds(lambda: formats.read_grid(path, options=read_options), repeats),
                         "numpy.load of the same grid", load, ""))
            path.unlink()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3, help="runs per row; the median is kept (default 3)")
    parser.add_argument("--size", type=int, default=FORMAT_SIZE,
                        help=f"side of the grid of the format rows (default {FORMAT_SIZE})")
    arguments = parser.parse_args()
    repeats = arguments.repeats
    rows = []

    reference = median_seconds(lambda: np.random.default_rng(1).random((GENERATE_SIZE, GENERATE_SIZE)), repeats)
    seconds = median_seconds(lambda: generated_terrain(GENERATE_SIZE), repeats)
    rows.append((f"generate the demo terrain, {GENERATE_SIZE}²", seconds, "numpy random numbers, same size",
                 reference, "≤ 3 s"))

    heights = generated_terrain(READ_SIZE)
    levels = np.rint(heights * (65535.0 / heights.max())).astype(np.uint16)
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        npy = folder / "grid.npy"
        np.save(npy, levels.astype(np.float64))
        load = median_seconds(lambda: np.load(npy), repeats)
        (folder / "paeth.png").write_bytes(paeth_png(levels))
        grid = formats.read_grid(folder / "paeth.png")
        assert np.array_equal(grid.heights, levels), "the Paeth PNG reads back wrong"
        rows.append((f"read a 16-bit PNG, {READ_SIZE}², Paeth filter on every row",
                     median_seconds(lambda: formats.read_grid(folder / "paeth.png"), repeats),
                     "numpy.load of the same heights", load, "≤ 0.5 s"))
    rows += format_rows(arguments.size, repeats)

    cores = parallel.usable_cores()
    print(f"Host side: file formats and terrain generation ({cores} cores; median of {repeats} runs)\n")
    print("| Work | Time | Reference, same run | Reference time | Ratio | Goal |")
    print("|---|---:|---|---:|---:|---|")
    failed = False
    for work, seconds, reference_name, reference_seconds, goal in rows:
        verdict = goal
        if goal:
            limit = float(goal.split()[1])
            met = seconds <= limit
            failed |= not met
            verdict = f"{goal}: {'met' if met else 'MISSED'}"
        print(f"| {work} | {seconds:.3f} s | {reference_name} | {reference_seconds:.3f} s "
              f"| {seconds / reference_seconds:.1f}× | {verdict} |")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
