"""Erosion on a Dask LocalCluster against one whole native call, in the same
run; prints a Markdown table.

  grid   16384 x 16384 in memory, 32 passes: terrainkit.dask.erode on a
         cluster of this machine's cores, for a few chunk shapes, rounds and
         worker layouts, and once with Dask's own worker malloc settings;
  store  49152 x 49152 (2.4e9 cells, more than one call can address), zarr
         to zarr, 8 passes, workers capped at 3 GiB: time, throughput and
         each worker's peak memory.  The source is written chunk by chunk
         (compressed) into --dir, and both stores are deleted afterwards;
         it needs about 40 GB of free disk and is skipped with less.

Every Dask result is checked, block by block, against the whole call.

  bench_dask.py [--only grid|store] [--dir FOLDER]
"""
import argparse
import contextlib
import hashlib
import os
import logging
import shutil
import sys
import tempfile
import time

import numpy as np

import dask
import dask.array as da
import distributed

import terrainkit
import terrainkit.dask as tkd

RATE = 0.25
GRID = 16384  # --grid
GRID_PASSES = 32
STORE = 49152  # --store
STORE_PASSES = 8
STORE_CHUNKS = (256, 256)
STORE_WORKER_MEMORY = "3GiB"
TIMEOUT = 3600


def heights(rows, columns, width):
    """Heights in [0, 100) that depend only on the cell's place in a grid
    `width` wide, so that any chunking builds the same grid."""
    r = np.arange(rows.start, rows.stop, dtype=np.uint64)[:, None]
    c = np.arange(columns.start, columns.stop, dtype=np.uint64)[None, :]
    with np.errstate(over="ignore"):
        z = r * np.uint64(width) + c + np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    return (z >> np.uint64(11)).astype(np.float64) * (100.0 / 2**53)


def heights_block(width, copy=0, block_info=None):
    (top, bottom), (left, right) = block_info[None]["array-location"]
    return heights(slice(top, bottom), slice(left, right), width)


def lazy_heights(size, chunks, copy=0):
    """The grid as a dask array; each `copy` has keys of its own, so that no
    timed run can find the results of an earlier one still held."""
    return da.map_blocks(heights_block, dtype=np.float64, chunks=da.core.normalize_chunks(
        chunks, (size, size)), meta=np.empty((0, 0)), width=size, copy=copy)


def digest(block):
    return hashlib.blake2b(np.ascontiguousarray(block).tobytes(), digest_size=16).digest()


def block_digests(grid, chunks):
    """Digests of a numpy grid cut as a dask array with `chunks`."""
    out = []
    for top, bottom in _bounds(chunks[0]):
        for left, right in _bounds(chunks[1]):
            out.append(digest(grid[top:bottom, left:right]))
    return out


def _bounds(lengths):
    start = 0
    for n in lengths:
        yield start, start + n
        start += n


def one_call(size, passes):
    grid = heights(slice(0, size), slice(0, size), size)
    start = time.perf_counter()
    terrainkit.erode(grid, RATE, passes)
    return time.perf_counter() - start, grid


@contextlib.contextmanager
def cluster(dask_malloc=False, **kwargs):
    """A loopback cluster from terrainkit.dask.local_cluster or, with
    dask_malloc, a plain LocalCluster whose workers keep Dask's own malloc
    settings."""
    with dask.config.set({"distributed.comm.timeouts.connect": "60s"}):
        if dask_malloc:
            # An earlier cluster left its settings in this environment.
            for key in tkd.WORKER_MALLOC_ENVIRONMENT:
                os.environ.pop(key, None)
            library_dir = str(terrainkit.find_library_dir()[0].resolve())
            made = distributed.LocalCluster(
                host="127.0.0.1", dashboard_address=None, silence_logs=logging.CRITICAL,
                scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                env={terrainkit.LIBRARY_DIR_VARIABLE: library_dir}, **kwargs)
        else:
            made = tkd.local_cluster(silence_logs=logging.CRITICAL, **kwargs)
        with made, distributed.Client(made) as client:
            seen = set(client.run(_malloc_settings).values())
            print(f"  workers start with {sorted(seen)}", file=sys.stderr, flush=True)
            yield client


def _malloc_settings():
    with open("/proc/self/environ", "rb") as f:
        return tuple(sorted(e.decode() for e in f.read().split(b"\0") if e.startswith(b"MALLOC_")))


def run_grid(rows):
    cores = terrainkit.parallel.usable_cores()
    print(f"one call {GRID}^2 x {GRID_PASSES} passes ...", file=sys.stderr, flush=True)
    reference_seconds, reference = one_call(GRID, GRID_PASSES)
    print(f"  {reference_seconds:.1f} s", file=sys.stderr, flush=True)
    cell_passes = GRID * GRID * GRID_PASSES
    rows.append(("one native call", "1 process", "-", "-", reference_seconds, 1.0,
                 cell_passes / reference_seconds))
    configurations = [
        # label, workers, threads (None: LocalCluster's choice), chunks,
        # passes per round, Dask's own worker malloc settings
        ("dask.erode", None, None, 1024, 16, False),
        ("dask.erode", None, None, 1024, 8, False),
        ("dask.erode", None, None, 1024, 32, False),
        ("dask.erode", None, None, 2048, 16, False),
        ("dask.erode", cores, 1, 1024, 16, False),
        # Slow: timed once.
        ("dask.erode, Dask's worker malloc", None, None, 1024, 16, True),
    ]
    for label, workers, threads, chunk, passes, dask_malloc in configurations:
        print(f"{label}: {workers or 'default'} x {threads or 'default'}, chunks {chunk}, {passes} passes/round ...",
              file=sys.stderr, flush=True)
        repeats = 1 if dask_malloc else 3
        with cluster(dask_malloc, n_workers=workers, threads_per_worker=threads) as client:
            nthreads = client.nthreads()
            layout = f"{len(nthreads)} x {max(nthreads.values())}"
            seconds = []
            for repeat in range(repeats):
                grid = lazy_heights(GRID, chunk, copy=repeat).persist()
                distributed.wait(grid, timeout=TIMEOUT)
                start = time.perf_counter()
                eroded = tkd.erode(grid, RATE, GRID_PASSES, passes_per_round=passes).persist()
                distributed.wait(eroded, timeout=TIMEOUT)
                seconds.append(time.perf_counter() - start)
                print(f"  {seconds[-1]:.1f} s", file=sys.stderr, flush=True)
                digests = client.compute([dask.delayed(digest)(b) for b in eroded.to_delayed().ravel()],
                                         sync=True)
                if digests != block_digests(reference, eroded.chunks):
                    raise SystemExit(f"{label}: the result differs from the whole call")
                del eroded, grid
            median = sorted(seconds)[len(seconds) // 2]
        rows.append((label, layout, f"{chunk}^2", str(passes), median,
                     reference_seconds / median, cell_passes / median))
    return cell_passes / reference_seconds


def run_store(rows, folder, reference_rate):
    needed = 2 * STORE * STORE * 8 * 1.05
    free = shutil.disk_usage(folder).free
    if free < needed:
        rows.append((f"store {STORE}^2: skipped, needs {needed / 1e9:.0f} GB free in {folder}, "
                     f"has {free / 1e9:.0f}", "", "", "", float("nan"), float("nan"), float("nan")))
        return None
    import zarr
    from numcodecs import Blosc

    cores = terrainkit.parallel.usable_cores()
    if reference_rate is None:
        print(f"one call {GRID}^2 x {STORE_PASSES} passes ...", file=sys.stderr, flush=True)
        seconds, _ = one_call(GRID, STORE_PASSES)
        reference_rate = GRID * GRID * STORE_PASSES / seconds
        rows.append((f"one native call, {GRID}^2 x {STORE_PASSES}", "1 process", "-", "-", seconds,
                     1.0, reference_rate))
    work = tempfile.mkdtemp(prefix="bench-dask-", dir=folder)
    try:
        source_path = os.path.join(work, "source.zarr")
        compressor = Blosc("lz4", 1, Blosc.BITSHUFFLE)
        print(f"writing the {STORE}^2 source ...", file=sys.stderr, flush=True)
        with cluster(n_workers=cores, threads_per_worker=1) as client:
            start = time.perf_counter()
            source = zarr.open_array(source_path, mode="w", shape=(STORE, STORE),
                                     chunks=STORE_CHUNKS, dtype="<f8", compressor=compressor)
            da.store(lazy_heights(STORE, 2048), source, lock=False, compute=False).compute()
            written = time.perf_counter() - start
        print(f"  {written:.0f} s, {_du(source_path) / 1e9:.1f} GB on disk", file=sys.stderr,
              flush=True)
        print(f"eroding {STORE}^2 x {STORE_PASSES} passes, zarr to zarr ...", file=sys.stderr,
              flush=True)
        target_path = os.path.join(work, "target.zarr")
        with cluster(n_workers=cores, threads_per_worker=1,
                     memory_limit=STORE_WORKER_MEMORY) as client:
            start = time.perf_counter()
            tkd.erode_store(source_path, target_path, RATE, STORE_PASSES)
            seconds = time.perf_counter() - start
            peaks = client.run(_peak_resident)
            check = _check_store(client, source_path, target_path)
        cell_passes = STORE * STORE * STORE_PASSES
        peak_text = ", ".join(f"{p / 2**20:.0f}" for p in sorted(peaks.values()))
        rows.append((f"dask.erode_store {STORE}^2 x {STORE_PASSES}, zarr to zarr",
                     f"{cores} x 1, {STORE_WORKER_MEMORY} each", f"{STORE_CHUNKS[0]}^2", "8",
                     seconds, (cell_passes / seconds) / reference_rate, cell_passes / seconds))
        return {"seconds": seconds, "peaks_mib": peak_text,
                "source_gb": _du(source_path) / 1e9, "target_gb": _du(target_path) / 1e9,
                "check": check}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _check_store(client, source_path, target_path):
    """Two windows of the target, one at a corner and one inside, against
    one call on the same window of the source with a halo of 2 x passes
    cells (the grid's border where the window meets it)."""
    import zarr

    halo = 2 * STORE_PASSES
    source = zarr.open_array(source_path, mode="r")
    target = zarr.open_array(target_path, mode="r")
    for top, left, size in ((0, 0, 600), (STORE // 2 - 300, STORE // 3 - 300, 600)):
        a, b = max(top - halo, 0), max(left - halo, 0)
        region = source[a:top + size + halo, b:left + size + halo]
        terrainkit.erode(region, RATE, STORE_PASSES)
        expected = region[top - a:top - a + size, left - b:left - b + size]
        if target[top:top + size, left:left + size].tobytes() != expected.tobytes():
            raise SystemExit("the stored result differs from one call on the same window")
    return "two 600^2 windows equal one call"


def _peak_resident():
    """The process's peak resident memory since it started its program
    (getrusage would also count what the process it was forked from held)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return float("nan")


def _du(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", choices=["grid", "store"])
    parser.add_argument("--dir", default=os.environ.get("BENCH_DASK_DIR", tempfile.gettempdir()))
    parser.add_argument("--grid", type=int, default=16384, help="side of the in-memory grid")
    parser.add_argument("--store", type=int, default=49152, help="side of the stored grid")
    args = parser.parse_args()
    global GRID, STORE
    GRID, STORE = args.grid, args.store
    rows = []
    rate = None
    if args.only in (None, "grid"):
        rate = run_grid(rows)
    store = None
    if args.only in (None, "store"):
        store = run_store(rows, args.dir, rate)
    cores = terrainkit.parallel.usable_cores()
    print(f"\nDask on {cores} cores (os.sched_getaffinity), rate {RATE}; ratios against one whole "
          f"native call in the same run; medians of 3 for the in-memory grid.\n")
    print("| case | workers x threads | chunks | passes per round | seconds | x one call "
          "| cell-passes/s |")
    print("|---|---|---|---|---:|---:|---:|")
    for label, layout, chunks, passes, seconds, ratio, throughput in rows:
        print(f"| {label} | {layout} | {chunks} | {passes} | {seconds:.1f} | {ratio:.2f} "
              f"| {throughput:.2e} |")
    if store:
        print(f"\nStore case: {store['seconds']:.0f} s; peak resident memory per worker (MiB): "
              f"{store['peaks_mib']}; source {store['source_gb']:.1f} GB and target "
              f"{store['target_gb']:.1f} GB on disk (deleted); {store['check']}.")


if __name__ == "__main__":
    main()
