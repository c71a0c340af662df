"""Exact line of sight against gdal_viewshed, in one run.

    cmake --build build/release --target tilework line_of_sight_brute
    /usr/bin/python3 python/benchmarks/bench_line_of_sight.py [--sizes 2048 8192 16384]
    (or scripts/bench-host.sh line_of_sight, which leaves out the brute-force
    rows unless line_of_sight_brute was built)

Prints a Markdown table.  Every case writes the same fractal float32 terrain
as a GeoTIFF (pixel size 1, no nodata) and runs gdal_viewshed on it (one
process, GDAL_NUM_THREADS=1, curvature coefficient 1, that is no curvature
or refraction, observer height above the ground as -oz), then
tilework_line_of_sight (ctypes on tilework.so from NUMERIC_LIB_DIR, by
default build/release/lib) on every core and on one thread from the same
eye: the centre of the observer's cell, at the ground there plus the
observer height.  Times are medians of three runs up to 8192² (one thread:
up to 2048²), single runs above; gdal_viewshed's include its reading of the
GeoTIFF and writing of its output, as a user meets it.  "differs" is the
share of cells where gdal_viewshed's answer is not the exact one.

The brute-force rows time the same exact crossing test on every crossing of
every sight line (the harness model, through bench/line_of_sight_brute)
against tilework_line_of_sight on one thread, on a smaller grid: what the
block maxima buy.
"""

import argparse
import ctypes
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from osgeo import gdal

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIB = pathlib.Path(os.environ.get("NUMERIC_LIB_DIR") or ROOT / "build" / "release" / "lib") / "tilework.so"
BRUTE = ROOT / "build" / "release" / "bench" / "line_of_sight_brute"
OBSERVER_HEIGHT = 2.0
TILEWORK_FLOAT32 = 1

gdal.UseExceptions()


def fractal_terrain(n, seed=1, roughness=0.5):
    """Value noise over octaves of doubling resolution: n x n float32 heights
    in metres, about 1000 m of relief."""
    rng = np.random.default_rng(seed)
    heights = np.zeros((n, n), dtype=np.float32)
    octaves = int(np.log2(n))
    coordinates = np.arange(n, dtype=np.float64)
    for octave in range(1, octaves + 1):
        cells = 2**octave
        coarse = rng.standard_normal((cells + 1, cells + 1)).astype(np.float32)
        scale = 1000.0 * roughness**octave
        position = coordinates * (cells / n)
        index = np.minimum(position.astype(np.int64), cells - 1)
        fraction = (position - index).astype(np.float32)
        strip = max(1, (1 << 24) // n)
        for first in range(0, n, strip):
            rows = slice(first, min(first + strip, n))
            r, fr = index[rows], fraction[rows][:, None]
            top = coarse[r][:, index] * (1 - fraction) + coarse[r][:, index + 1] * fraction
            bottom = coarse[r + 1][:, index] * (1 - fraction) + coarse[r + 1][:, index + 1] * fraction
            heights[rows] += scale * (top * (1 - fr) + bottom * fr)
    return heights


def write_geotiff(path, heights):
    rows, columns = heights.shape
    driver = gdal.GetDriverByName("GTiff")
    dataset = driver.Create(str(path), columns, rows, 1, gdal.GDT_Float32, options=["TILED=YES"])
    dataset.SetGeoTransform((0.0, 1.0, 0.0, 0.0, 0.0, -1.0))
    dataset.GetRasterBand(1).WriteArray(heights)
    dataset.FlushCache()
    del dataset


def gdal_viewshed(source, target, row, column, observer_height, repeats):
    environment = dict(os.environ, GDAL_NUM_THREADS="1")
    command = ["gdal_viewshed", "-q", "-cc", "1", "-oz", str(observer_height), "-tz", "0",
               "-vv", "1", "-iv", "0", "-ox", str(column + 0.5), "-oy", str(-(row + 0.5)),
               str(source), str(target)]
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run(command, check=True, env=environment)
        times.append(time.perf_counter() - start)
    dataset = gdal.Open(str(target))
    seen = dataset.GetRasterBand(1).ReadAsArray() != 0
    del dataset
    return statistics.median(times), seen


def line_of_sight(library, heights, eye, threads, repeats):
    rows, columns = heights.shape
    visible = np.empty((rows, columns), dtype=np.uint8)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        status = library.tilework_line_of_sight(
            visible.ctypes.data_as(ctypes.c_void_p), heights.ctypes.data_as(ctypes.c_void_p),
            TILEWORK_FLOAT32, rows, columns, eye[0], eye[1], eye[2], 0.0, threads)
        times.append(time.perf_counter() - start)
        if status != 0:
            raise RuntimeError(f"tilework_line_of_sight returned {status}")
    return statistics.median(times), visible.astype(bool)


def load_library():
    library = ctypes.CDLL(str(LIB))
    library.tilework_line_of_sight.restype = ctypes.c_int
    library.tilework_line_of_sight.argtypes = [
        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_int64,
        ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_int32]
    return library


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[2048, 8192, 16384])
    parser.add_argument("--brute-sizes", type=int, nargs="*", default=[512, 1024])
    parser.add_argument("--one-thread-up-to", type=int, default=8192,
                        help="largest size also run on one thread")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    arguments = parser.parse_args()
    library = load_library()
    cores = arguments.threads
    print(f"| terrain | eye | gdal_viewshed | exact, {cores} threads | ratio | exact, 1 thread | ratio | visible | differs |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as folder:
        for n in arguments.sizes:
            heights = fractal_terrain(n)
            source = pathlib.Path(folder) / "terrain.tif"
            write_geotiff(source, heights)
            eyes = [("centre", n // 2, n // 2, OBSERVER_HEIGHT)]
            if n == 8192:
                eyes += [("corner", 0, 0, OBSERVER_HEIGHT), ("high above", n // 2, n // 2, 5000.0)]
            for name, row, column, above in eyes:
                repeats = 1 if n > 8192 else 3
                eye = (float(column), float(row), float(heights[row, column]) + above)
                gdal_time, gdal_seen = gdal_viewshed(source, pathlib.Path(folder) / "seen.tif", row, column,
                                                     above, repeats)
                many_time, seen = line_of_sight(library, heights, eye, cores, repeats)
                one_thread = "— | —"
                if n <= arguments.one_thread_up_to:
                    one_time, seen_one = line_of_sight(library, heights, eye, 1, 1 if n > 2048 else repeats)
                    if not np.array_equal(seen, seen_one):
                        raise RuntimeError("one thread and many threads differ")
                    one_thread = f"{one_time:.2f} s | {one_time / gdal_time:.2f}"
                differs = np.mean(seen != gdal_seen)
                print(f"| {n}² | {name} | {gdal_time:.2f} s | {many_time:.2f} s | {many_time / gdal_time:.2f} "
                      f"| {one_thread} | {np.mean(seen):.1%} | {differs:.3%} |", flush=True)
            del heights
        if BRUTE.exists():
            print()
            for position, n in enumerate(arguments.brute_sizes):
                heights = fractal_terrain(n)
                raw = pathlib.Path(folder) / "terrain.raw"
                heights.tofile(raw)
                eye = (n // 2, n // 2, float(heights[n // 2, n // 2]) + OBSERVER_HEIGHT)
                lines = subprocess.run([str(BRUTE), str(LIB), str(raw), str(n), *map(str, eye)], check=True,
                                       capture_output=True, text=True).stdout.strip().splitlines()
                print("\n".join(lines if position == 0 else lines[2:]), flush=True)

if __name__ == "__main__":
    sys.exit(main())
