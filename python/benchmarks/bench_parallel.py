"""Erosion and masks on threads against what the cores can do, in one run.

    scripts/bench-host.sh parallel

Prints Markdown tables:
- erode_parallel at 512², 1024², 4096² and 8192², 48 passes, on 1, 2, 4, ...
  up to every usable core, as a rate against the bound: the in-cache rate
  (one native call on a 256² grid, which stays in a core's cache, measured in
  the same run) times the threads, and on every core also against the sum
  of each CPU's own in-cache rate, pinned to it alone (on a virtual machine
  some CPUs run slower than others); the small grids also against one
  native call on the whole grid;
- the masks at 10^7 and 10^8 points on the same thread counts against one
  native call and against the machine's memory limit, measured by a plain
  kernel that reads the same points and writes a mask of the same size on the
  same threads;
- a float32 (N, 3) cloud on one thread against the native float64 (N, 4)
  call.
Every result is compared bit for bit with the one-call result; a difference
is named in the table and fails the run.  Times are medians of at least three
repeats.
"""

import argparse
import concurrent.futures
import contextlib
import os
import platform
import resource
import statistics
import sys
import time

import numpy as np

import terrainkit
from terrainkit import parallel
from terrainkit._checks import pointer

RATE = 0.25
FRAME = np.array([1, 1, -1, 1, -1, -1, -1, -1, -1], dtype=np.float64)
# A camera above the cloud looking down at it, turned a little, so that
# about half of the points fall in its view.
MATRIX = np.array([[0.8, -0.6, 0, 0.1], [0.6, 0.8, 0, -0.2], [0, 0, 1, -2.5], [0, 0, 0, 1]])


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def timed(function, repeats, prepare=None, busy=None):
    """Median wall time of `repeats` runs of function(); prepare() runs
    untimed before each.  With a list `busy`, appends the median of the
    processor time that the process used per second of wall time: the cores
    it kept busy, fewer than its threads when other work held the machine's
    cores (or its threads waited for each other)."""
    times, cores = [], []
    for _ in range(repeats):
        if prepare is not None:
            prepare()
        start, used = time.perf_counter(), processor_time()
        function()
        times.append(time.perf_counter() - start)
        cores.append((processor_time() - used) / times[-1])
    if busy is not None:
        busy.append(statistics.median(cores))
    return statistics.median(times)


def processor_time():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def thread_counts(cores):
    counts, n = [], 1
    while n < cores:
        counts.append(n)
        n *= 2
    return counts + [cores]


def terrain(size):
    """Rolling hills with noise: every cell has somewhere to give."""
    rng = np.random.default_rng(size)
    rows, columns = np.ogrid[0:size, 0:size]
    heights = rng.random((size, size)) * 4.0
    heights += 60.0 * np.sin(rows * (6.0 / size)) * np.cos(columns * (5.0 / size))
    return heights


# Goals, against the bound of the same run.
ALL_CORES_OF_BOUND = 0.65   # erode_parallel on every core, 4096² and larger
ONE_THREAD_OF_BOUND = 0.8   # erode_parallel on one thread, 4096²
IN_CACHE_SIZE = 256
IN_CACHE_PASSES = 200


def in_cache_rate(libs):
    """Cell-passes per second of one native call on a grid that stays, with
    its snapshot, in a core's private cache: the kernel's compute bound."""
    start = terrain(IN_CACHE_SIZE)
    work = np.empty_like(start)
    seconds = timed(lambda: libs.erode(work, RATE, IN_CACHE_PASSES), 5, lambda: np.copyto(work, start))
    return IN_CACHE_SIZE * IN_CACHE_SIZE * IN_CACHE_PASSES / seconds


@contextlib.contextmanager
def pinned(cpu):
    """Runs the body on the calling thread pinned to `cpu` (None: wherever
    the process may run).  A one-thread case and the reference it is judged
    by are timed on the same CPU: on a virtual machine the CPUs run at
    different speeds, and a process that moves between them would compare
    one CPU's time with another's."""
    if cpu is None:
        yield
        return
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        yield
    finally:
        os.sched_setaffinity(0, allowed)


def in_cache_rate_by_cpu(libs):
    """The in-cache rate on each CPU that the process may use, pinned to it
    alone in turn.  On a virtual machine some CPUs run the kernel slower
    than others (here up to 1.5 times, and which ones changes over minutes);
    their sum, not the cores times one CPU's rate, is what every core can
    deliver at most."""
    rates = {}
    for cpu in sorted(os.sched_getaffinity(0)):
        with pinned(cpu):
            rates[cpu] = in_cache_rate(libs)
    return rates


def concurrent_in_cache_rate(libs, threads, pool):
    """Cell-passes per second of `threads` such in-cache calls at once, each
    on a grid of its own: what the cores deliver together when nothing is
    shared, which is less than `threads` times one core alone where the
    cores slow each other down (clock, shared caches, hyperthreads of the
    host)."""
    start = terrain(IN_CACHE_SIZE)
    grids = [np.empty_like(start) for _ in range(threads)]

    def prepare():
        for grid in grids:
            np.copyto(grid, start)

    def run():
        for future in [pool.submit(libs.erode, grid, RATE, IN_CACHE_PASSES) for grid in grids]:
            future.result()

    seconds = timed(run, 3, prepare)
    return threads * IN_CACHE_SIZE * IN_CACHE_SIZE * IN_CACHE_PASSES / seconds


def erosion_rows(libs, sizes, passes, counts, cores, bound_samples, cpu_sum, fastest):
    """The erosion table's rows, and the in-cache rate they are judged by:
    the median of `bound_samples` and of one more sample after each grid,
    since a shared machine's clock and load drift during a run, all taken on
    the `fastest` CPU, where the one-call and one-thread rows run too.  Rows
    on every core are also judged against `cpu_sum`, the sum of each CPU's
    own in-cache rate."""
    with concurrent.futures.ThreadPoolExecutor(cores) as pool:
        together = {threads: concurrent_in_cache_rate(libs, threads, pool) for threads in counts}
    measured = []
    for size in sizes:
        start = terrain(size)
        work = np.empty_like(start)
        repeats = 5 if size <= 1024 else 3
        log(f"erosion {size}^2: one call")
        # The large grids' one call serves the bit check only.
        with pinned(fastest):
            one = timed(lambda: libs.erode(work, RATE, passes), repeats if size <= 1024 else 1,
                        lambda: np.copyto(work, start))
        expected = work.tobytes()
        measured.append((size, "one call", one, None, False))
        for threads in counts:
            log(f"erosion {size}^2: {threads} threads")
            busy = []
            with pinned(fastest if threads == 1 else None):
                seconds = timed(lambda: terrainkit.erode_parallel(work, RATE, passes, threads=threads,
                                                                  libraries=libs),
                                repeats, lambda: np.copyto(work, start), busy)
            measured.append((size, threads, seconds, busy[0], work.tobytes() != expected))
        with pinned(fastest):
            bound_samples.append(in_cache_rate(libs))
    bound = statistics.median(bound_samples)
    rows = []
    for size, threads, seconds, busy, differs in measured:
        rate = size * size * passes / seconds
        if threads == "one call":
            one = seconds
            rows.append([f"{size}²", threads, f"{seconds:.3f} s", f"{rate / 1e6:.0f}"] + [""] * 6)
            continue
        of_bound = rate / (threads * bound)
        goal = ""
        if size <= 1024 and threads == cores:
            goal = f"no slower than one call: {one / seconds:.2f}× {'met' if seconds <= one else 'MISSED'}"
        elif size >= 4096 and threads == cores:
            goal = f"≥ {ALL_CORES_OF_BOUND} {'met' if of_bound >= ALL_CORES_OF_BOUND else 'MISSED'}"
        elif size == 4096 and threads == 1:
            goal = f"≥ {ONE_THREAD_OF_BOUND} {'met' if of_bound >= ONE_THREAD_OF_BOUND else 'MISSED'}"
        if differs:
            goal = "BITS DIFFER"
        of_cpus = f"{rate / cpu_sum:.2f}" if threads == cores else ""
        rows.append([f"{size}²", str(threads), f"{seconds:.3f} s", f"{rate / 1e6:.0f}",
                     f"{threads * bound / 1e6:.0f}", f"{of_bound:.2f}", f"{rate / together[threads]:.2f}",
                     of_cpus, f"{busy:.1f}", goal])
    return rows, bound


def tuning_rows(libs, size, passes, cores, rounds, tiles, bound):
    """erode_parallel on every core for each round length and tile side: the
    table that the defaults were chosen from (a side of 0 is the default,
    sized from the cache)."""
    start = terrain(size)
    work = np.empty_like(start)
    rows = []
    for passes_per_round in rounds:
        row = [str(passes_per_round)]
        for side in tiles:
            log(f"tuning {size}^2: {passes_per_round} passes per round, tiles of {side or 'default'}")
            seconds = timed(lambda: terrainkit.erode_parallel(
                work, RATE, passes, threads=cores, passes_per_round=passes_per_round,
                tile_rows=side or None, tile_columns=side or None, libraries=libs),
                3, lambda: np.copyto(work, start))
            row.append(f"{size * size * passes / seconds / (cores * bound):.2f}")
        rows.append(row)
    return rows


def fill_cloud(points, seed):
    """Points in and around the view, filled a slice at a time so that no
    temporary of the cloud's size is made."""
    rng = np.random.default_rng(seed)
    step = 1 << 20
    for first in range(0, len(points), step):
        block = points[first:first + step]
        n = len(block)
        block[:, 0] = rng.uniform(-3.0, 3.0, n)
        block[:, 1] = rng.uniform(-3.0, 3.0, n)
        block[:, 2] = rng.uniform(-1.0, 1.0, n)
        if block.shape[1] == 4:
            block[:, 3] = 1.0


def plain_kernel(points, mask, threads, pool):
    """Reads every point's cache lines and writes one double per point, on
    `threads` threads over equal shares: the memory traffic of a mask call
    with next to no arithmetic."""
    count = len(points)
    bounds = [count * i // threads for i in range(threads + 1)]

    def share(first, stop):
        np.add(points[first:stop, 0], points[first:stop, 3], out=mask[first:stop])

    futures = [pool.submit(share, a, b) for a, b in zip(bounds, bounds[1:])]
    for future in futures:
        future.result()


def interleaved(functions, repeats):
    """Median wall time of each function, run in turn `repeats` times, so
    that a change in the machine's load falls on all of them alike."""
    times = [[] for _ in functions]
    for _ in range(repeats):
        for function, spent in zip(functions, times):
            start = time.perf_counter()
            function()
            spent.append(time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


# A thread count whose time is this close to one call's counts as no slower:
# with one thread the package makes that very call.
SAME_SPEED = 0.95
# Goals: masks on every core against the all-core limit, and a float32
# (N, 3) cloud on one thread against one native float64 (N, 4) call.
MASK_LIMIT = 1.15
FLOAT32_TO_ONE_CALL = 1.2


def mask_rows(libs, point_counts, counts, cores):
    rows = []
    native = libs._native["camera_mask_perspective"]
    pool = concurrent.futures.ThreadPoolExecutor(cores)
    for count in point_counts:
        label = f"10^{len(str(count)) - 1}" if str(count).strip("0") == "1" else str(count)
        repeats = 7 if count <= 10**7 else 5
        points = np.empty((count, 4))
        fill_cloud(points, count)
        mask = np.empty(count)

        def one_call():
            native(pointer(mask), pointer(points), count, pointer(FRAME), pointer(MATRIX))

        one_call()
        expected = mask.tobytes()
        log(f"masks {label}: the plain kernel on {counts} threads")
        limits = dict(zip(counts, interleaved(
            [lambda t=t: plain_kernel(points, mask, t, pool) for t in counts], repeats)))
        all_core_limit = limits[cores]
        for threads in counts:
            log(f"masks {label}: {threads} threads")
            one, seconds = interleaved([one_call, lambda: libs.camera_mask_perspective(
                points, FRAME, MATRIX, out=mask, threads=threads)], repeats)
            ratio = one / seconds
            to_limit = seconds / all_core_limit
            goals = []
            if ratio < SAME_SPEED:
                goals.append("slower than one call")
            if threads == cores:
                goals.append(f"≤ {MASK_LIMIT}× limit {'met' if to_limit <= MASK_LIMIT else 'MISSED'}")
            if mask.tobytes() != expected:
                goals = ["BITS DIFFER"]
            rows.append([f"perspective, {label} points", str(threads), f"{one * 1e3:.1f} ms",
                         f"{seconds * 1e3:.1f} ms", f"{ratio:.2f}×", f"{limits[threads] * 1e3:.1f} ms",
                         f"{to_limit:.2f}×", ", ".join(goals)])
    pool.shutdown()
    return rows


def float32_rows(libs, count, cores, fastest):
    """A float32 (N, 3) cloud, converted piece by piece on one thread and on
    every core, against the native call on the float64 (N, 4) form of the
    same values."""
    native = libs._native["camera_mask_perspective"]
    compact = np.empty((count, 3), dtype=np.float32)
    fill_cloud(compact, count + 1)
    wide = np.ones((count, 4))
    wide[:, :3] = compact
    mask = np.empty(count)
    log("masks float32 (N, 3): one native float64 call, one converting thread")
    native(pointer(mask), pointer(wide), count, pointer(FRAME), pointer(MATRIX))
    expected = mask.tobytes()
    rows = []
    for threads in sorted({1, cores}):
        with pinned(fastest if threads == 1 else None):
            one, seconds = interleaved([
                lambda: native(pointer(mask), pointer(wide), count, pointer(FRAME), pointer(MATRIX)),
                lambda: libs.camera_mask_perspective(compact, FRAME, MATRIX, out=mask,
                                                     threads=threads)], 7)
        to_one = seconds / one
        goal = (f"≤ {FLOAT32_TO_ONE_CALL}× {'met' if to_one <= FLOAT32_TO_ONE_CALL else 'MISSED'}"
                if threads == 1 else "")
        if mask.tobytes() != expected:
            goal = "BITS DIFFER"
        rows.append([f"float32 (N, 3), 10^{len(str(count)) - 1} points", str(threads),
                     f"{one * 1e3:.1f} ms", f"{seconds * 1e3:.1f} ms", f"{to_one:.2f}×", goal])
    return rows


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---:" if i else "---" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[512, 1024, 4096, 8192])
    parser.add_argument("--passes", type=int, default=48)
    parser.add_argument("--points", type=int, nargs="*", default=[10**7, 10**8])
    parser.add_argument("--float32-points", type=int, default=10**7)
    parser.add_argument("--tune", type=int, metavar="SIZE",
                        help="only time round lengths and tile sides on every core at SIZE²")
    arguments = parser.parse_args()

    libs = terrainkit.load()
    cores = parallel.usable_cores()
    counts = thread_counts(cores)
    print(f"Host: {cores} usable cores ({os.cpu_count()} online), {platform.machine()} "
          f"({cpu_name()}), numpy {np.__version__}, libraries from {libs.library_dir}.\n")
    log(f"in-cache rate: one call on {IN_CACHE_SIZE}^2, {IN_CACHE_PASSES} passes, on each CPU alone")
    by_cpu = in_cache_rate_by_cpu(libs)
    cpu_sum = sum(by_cpu.values())
    # One-thread cases and their references run on the fastest CPU, the
    # bound's own, so that a slower one never flatters a ratio.
    fastest = max(by_cpu, key=by_cpu.get)
    bound_samples = [by_cpu[fastest]]
    if arguments.tune:
        bound = bound_samples[0]
        rounds, tiles = [4, 6, 8, 12], [0, 128, 192, 256, 384]
        rows = tuning_rows(libs, arguments.tune, arguments.passes, cores, rounds, tiles, bound)
        print(f"erode_parallel at {arguments.tune}², {arguments.passes} passes, {cores} threads: "
              f"rate ÷ (cores × in-cache rate, {bound / 1e6:.0f} M cell-passes/s) by passes per round "
              "(rows) and tile side (columns; 0: sized from the cache).\n")
        print(table(["passes per round"] + [str(side) for side in tiles], rows))
        return 0
    failed = False
    if arguments.sizes:
        rows, bound = erosion_rows(libs, arguments.sizes, arguments.passes, counts, cores, bound_samples,
                                   cpu_sum, fastest)
        print(f"erode_parallel, {arguments.passes} passes, rate {RATE}; rates in M cell-passes/s; "
              f"bound = threads × the in-cache rate ({bound / 1e6:.0f} M cell-passes/s: one call on a "
              f"{IN_CACHE_SIZE}² grid, {IN_CACHE_PASSES} passes, the median of samples through the "
              f"run on CPU {fastest}, the fastest alone, where the one-call and one-thread rows ran "
              "too); goals: every core "
              f"≥ {ALL_CORES_OF_BOUND} of the bound from 4096² up, one thread ≥ {ONE_THREAD_OF_BOUND} "
              "at 4096², small grids on every core no slower than one call; of together = rate ÷ "
              "the rate of as many in-cache calls at once, one per thread on grids of their own "
              "(what the cores deliver together); of CPUs = rate ÷ the sum of every CPU's own in-cache "
              f"rate ({cpu_sum / 1e6:.0f}: "
              + ", ".join(f"CPU {cpu} {rate / 1e6:.0f}" for cpu, rate in by_cpu.items())
              + ", each alone), the most that every core can deliver; cores busy = processor time ÷ "
              "wall time (below the threads when other work holds cores, or threads wait at a "
              "round's end).\n")
        print(table(["grid", "threads", "time", "rate", "bound", "of bound", "of together", "of CPUs",
                     "cores busy", "goal"], rows) + "\n")
        failed |= any("DIFFER" in row[-1] or "MISSED" in row[-1] for row in rows)
    if arguments.points:
        rows = mask_rows(libs, arguments.points, counts, cores)
        print("camera_mask_perspective, float64 (N, 4) points, each thread count timed in turn "
              "with one call; limit = a plain kernel that reads the points and writes a float64 "
              "mask on the same threads; vs limit = this time ÷ the limit on every core; goal: "
              f"never slower than one call (ratio ≥ {SAME_SPEED}, the timing noise), within "
              f"{MASK_LIMIT}× of the all-core limit.\n")
        print(table(["case", "threads", "one call", "threads' time", "ratio", "limit", "vs limit",
                     "goal"], rows) + "\n")
        failed |= any("DIFFER" in row[-1] or "MISSED" in row[-1] or "slower" in row[-1]
                      for row in rows)
    if arguments.float32_points:
        rows = float32_rows(libs, arguments.float32_points, cores, fastest)
        print("camera_mask_perspective on float32 (N, 3) points, converted a piece at a time, "
              "against one native call on their float64 (N, 4) form (one thread: both on CPU "
              f"{fastest}); ratio = time ÷ that call's; "
              f"goal on one thread ≤ {FLOAT32_TO_ONE_CALL}×.\n")
        print(table(["case", "threads", "native float64 (N, 4)", "float32 (N, 3)", "ratio", "goal"],
                    rows))
        failed |= any("DIFFER" in row[-1] or "MISSED" in row[-1] for row in rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
