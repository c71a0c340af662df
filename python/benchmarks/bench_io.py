"""Speed of the command line's own work around the libraries: generating the
demo's terrain, and reading and writing height grids in each format.

Each row is timed as the median of several runs and set against a plain
numpy reference on a grid of the same size in the same run (numpy filling
the grid with random numbers; numpy.load and numpy.save of the same heights
as float64 .npy).  Prints a Markdown table.

    scripts/bench-host.sh io          (or: python3 bench_io.py [--repeats N])
"""

import argparse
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5, help="runs per row; the median is kept (default 5)")
    repeats = parser.parse_args().repeats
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
        save = median_seconds(lambda: np.save(folder / "saved.npy", levels.astype(np.float64)), repeats)
        (folder / "paeth.png").write_bytes(paeth_png(levels))
        grid = formats.read_grid(folder / "paeth.png")
        assert np.array_equal(grid.heights, levels), "the Paeth PNG reads back wrong"
        png_goal = "≤ 0.5 s"
        rows.append((f"read a 16-bit PNG, {READ_SIZE}², Paeth filter on every row",
                     median_seconds(lambda: formats.read_grid(folder / "paeth.png"), repeats),
                     "numpy.load of the same heights", load, png_goal))
        formats.write_grid(folder / "pillow.png", grid.heights, like=grid)
        rows.append((f"read a 16-bit PNG, {READ_SIZE}², as Pillow writes it",
                     median_seconds(lambda: formats.read_grid(folder / "pillow.png"), repeats),
                     "numpy.load of the same heights", load, png_goal))
        rows.append((f"read a .npy grid, {READ_SIZE}²", median_seconds(lambda: formats.read_grid(npy), repeats),
                     "numpy.load of the same heights", load, ""))
        rows.append((f"write a 16-bit PNG, {READ_SIZE}²",
                     median_seconds(lambda: formats.write_grid(folder / "out.png", grid.heights, like=grid),
                                    repeats), "numpy.save of the same heights", save, ""))
        try:
            import rasterio  # noqa: F401
        except ImportError:
            rasterio = None
        if rasterio is not None:
            formats.write_grid(folder / "grid.tif", grid.heights)
            tif = formats.read_grid(folder / "grid.tif")
            rows.append((f"read a GeoTIFF float64 (deflate), {READ_SIZE}²",
                         median_seconds(lambda: formats.read_grid(folder / "grid.tif"), repeats),
                         "numpy.load of the same heights", load, ""))
            rows.append((f"write a GeoTIFF float64 (deflate), {READ_SIZE}²",
                         median_seconds(lambda: formats.write_grid(folder / "out.tif", tif.heights, like=tif),
                                        repeats), "numpy.save of the same heights", save, ""))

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
