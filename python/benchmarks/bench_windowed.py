"""Erosion of a GeoTIFF larger than the memory budget, a window at a time,
against the in-memory path on the same grid, in the same run; prints a
Markdown table.

The float64 grid is eight times --max-memory (16384 x 16384 for 256 MiB),
stored as a tiled float32 GeoTIFF in --dir.  Each path runs in a process of
its own, from reading the GeoTIFF to a written GeoTIFF:

  windows    terrainkit.windowed.erode_windows, rasterio window reads and
             writes, GDAL's block cache at 16 MiB, scratch in --dir;
  in memory  the whole grid read into float64, terrainkit.erode_parallel,
             written back.

throughput ratio = in-memory time / windowed time (goal >= 0.5); peak = the
process's peak resident memory (VmHWM; it starts no processes of its own),
goal for the windowed run: within --max-memory + 256 MiB.  The two outputs
are compared bit for bit.  The files are deleted afterwards.

  bench_windowed.py [--max-memory MIB] [--passes N] [--threads N] [--dir FOLDER]
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

RATE = 0.25
PASSES = 32
MAX_MEMORY_MIB = 256
GDAL_CACHE_MIB = 16
TIMEOUT = 3600
GOAL_RATIO = 0.5
GOAL_OVERHEAD = 256 << 20
BAND_ROWS = 256


def write_source(path, side):
    """A tiled float32 GeoTIFF of hills and noise, written a band of rows at
    a time."""
    import rasterio
    from rasterio.transform import from_origin

    profile = dict(driver="GTiff", width=side, height=side, count=1, dtype="float32", tiled=True,
                   blockxsize=256, blockysize=256, transform=from_origin(500000, 4100000, 10, 10),
                   crs="EPSG:32633", BIGTIFF="IF_SAFER")
    columns = np.arange(side)
    with rasterio.open(path, "w", **profile) as dst:
        for top in range(0, side, BAND_ROWS):
            rows = np.arange(top, min(side, top + BAND_ROWS))[:, None]
            hills = 400 * np.sin(rows / 700.0) * np.cos(columns / 900.0) + 600
            noise = np.random.default_rng(top).random((rows.shape[0], side)) * 30
            window = rasterio.windows.Window(0, top, side, rows.shape[0])
            dst.write((hills + noise).astype(np.float32), 1, window=window)


def child(mode, source, target, max_memory, threads, passes):
    """One run in this process: prints its seconds and peak memory."""
    import rasterio
    from rasterio.windows import Window

    import terrainkit
    from terrainkit import windowed

    started = time.perf_counter()
    eroding = None
    if mode == "windows":
        with rasterio.Env(GDAL_CACHEMAX=GDAL_CACHE_MIB), rasterio.open(source) as src:
            with rasterio.open(target, "w", **src.profile) as dst:
                def read(row0, row1, col0, col1):
                    return src.read(1, window=Window(col0, row0, col1 - col0, row1 - row0),
                                    out_dtype=np.float64)

                def write(row0, col0, block):
                    window = Window(col0, row0, block.shape[1], block.shape[0])
                    dst.write(block.astype(np.float32), 1, window=window)

                windowed.erode_windows(src.shape, read, write, rate=RATE, passes=passes,
                                       max_memory=max_memory, threads=threads,
                                       scratch_dir=os.path.dirname(target))
    else:
        with rasterio.open(source) as src:
            profile = src.profile
            heights = src.read(1, out_dtype=np.float64)
        began = time.perf_counter()
        terrainkit.erode_parallel(heights, RATE, passes, threads=threads)
        eroding = time.perf_counter() - began
        with rasterio.open(target, "w", **profile) as dst:
            dst.write(heights.astype(np.float32), 1)
    seconds = time.perf_counter() - started
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
    print(json.dumps({"seconds": seconds, "peak": peak, "eroding": eroding}))


def run_child(mode, source, target, max_memory, threads, passes):
    completed = subprocess.run(
        [sys.executable, __file__, "--child", mode, source, target, str(max_memory), str(threads),
         str(passes)], capture_output=True, text=True, timeout=TIMEOUT)
    if completed.returncode != 0:
        sys.exit(f"the {mode} run failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def identical(first, second):
    import rasterio
    from rasterio.windows import Window

    with rasterio.open(first) as a, rasterio.open(second) as b:
        for top in range(0, a.height, BAND_ROWS):
            window = Window(0, top, a.width, min(BAND_ROWS, a.height - top))
            if a.read(1, window=window).tobytes() != b.read(1, window=window).tobytes():
                return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max-memory", type=int, default=MAX_MEMORY_MIB, help="budget in MiB")
    parser.add_argument("--passes", type=int, default=PASSES)
    parser.add_argument("--threads", type=int, default=None, help="default: every usable core")
    parser.add_argument("--dir", default=None, help="folder for the GeoTIFFs and the scratch")
    parser.add_argument("--child", nargs=6, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        mode, source, target, max_memory, threads, passes = arguments.child
        child(mode, source, target, int(max_memory), int(threads), int(passes))
        return

    from terrainkit.parallel import usable_cores

    threads = arguments.threads or usable_cores()
    max_memory = arguments.max_memory << 20
    side = math.isqrt(8 * max_memory // 8)
    folder = tempfile.mkdtemp(prefix="bench-windowed-", dir=arguments.dir)
    try:
        source = os.path.join(folder, "source.tif")
        write_source(source, side)
        results = {}
        for mode in ("in memory", "windows"):
            target = os.path.join(folder, mode.replace(" ", "-") + ".tif")
            results[mode] = run_child(mode.split()[0], source, target, max_memory, threads,
                                      arguments.passes)
        same = identical(*(os.path.join(folder, mode.replace(" ", "-") + ".tif") for mode in results))
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    cells = side * side
    memory, windows = results["in memory"], results["windows"]
    ratio = memory["seconds"] / windows["seconds"]
    limit = max_memory + GOAL_OVERHEAD
    print(f"Windowed erosion, {side}² float32 GeoTIFF (float64 grid {8 * cells / 2**30:.1f} GiB, "
          f"8 × the budget), {arguments.passes} passes, rate {RATE}, {threads} threads, "
          f"budget {arguments.max_memory} MiB; outputs {'bit-identical' if same else 'DIFFER'}.")
    print()
    print("| path | time | rate | throughput ratio | peak resident | goal |")
    print("|---|---:|---:|---:|---:|---:|")
    rows = [("in memory, read + erode_parallel + write", memory["seconds"], memory["peak"]),
            ("in memory, erode_parallel alone", memory["eroding"], None),
            ("windows, read + erode + write", windows["seconds"], windows["peak"])]
    for name, seconds, peak in rows:
        rate = cells * arguments.passes / seconds / 1e6
        goal = ""
        if name.startswith("windows"):
            met = ratio >= GOAL_RATIO and peak <= limit
            goal = f"≥ {GOAL_RATIO}×, ≤ {limit >> 20} MiB {'met' if met else 'MISSED'}"
        peak_text = "" if peak is None else f"{peak / 2**20:.0f} MiB"
        print(f"| {name} | {seconds:.2f} s | {rate:.0f} M cell-passes/s | "
              f"{memory['seconds'] / seconds:.2f}× | {peak_text} | {goal} |")
    print()
    print(f"Against erode_parallel alone (no file read or written), the windowed run's ratio is "
          f"{memory['eroding'] / windows['seconds']:.2f}×.")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
