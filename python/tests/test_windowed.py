"""Erosion and masks a window at a time: the bits of one native call on the
whole grid, whatever the budget cuts the grid into; within the budget; and
no scratch left behind by any ending."""
import contextlib
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import terrainkit
from terrainkit import windowed

pytestmark = pytest.mark.host

PACKAGE_DIR = pathlib.Path(__file__).resolve().parent.parent
TIMEOUT = 120


def awkward(shape, seed):
    """Small integers (many equal drops) with NaN and infinities scattered in."""
    rng = np.random.default_rng(seed)
    grid = rng.integers(0, 5, shape).astype(np.float64)
    cells = rng.choice(grid.size, max(1, grid.size // 15), replace=False)
    grid.flat[cells] = np.resize([np.nan, np.inf, -np.inf, -0.0], cells.size)
    return grid


def stripes(shape, axis):
    """Rows (axis 0) or columns (axis 1) of ones and zeros: a cut just next
    to a line of ones lets a halo one cell short spoil the tile."""
    grid = np.zeros(shape)
    if axis == 0:
        grid[0::2] = 1.0
    else:
        grid[:, 0::2] = 1.0
    return grid


def one_call(grid, rate, passes):
    expected = grid.copy()
    terrainkit.erode(expected, rate, passes)
    return expected


class Files:
    """read and write over arrays, as a caller's files would serve them:
    checks every window, that every cell is written once, and that the two
    are never called at once or after the run has returned."""

    def __init__(self, grid, result_dtype=np.float64):
        self.grid = grid
        self.result = np.zeros(grid.shape, dtype=result_dtype)
        self.writes = np.zeros(grid.shape, dtype=np.int64)
        self.busy = False
        self.finished = False
        self.reads = 0

    @contextlib.contextmanager
    def _call(self):
        assert not self.busy and not self.finished
        self.busy = True
        try:
            yield
        finally:
            self.busy = False

    def read(self, row0, row1, col0, col1):
        with self._call():
            assert 0 <= row0 < row1 <= self.grid.shape[0] and 0 <= col0 < col1 <= self.grid.shape[1]
            self.reads += 1
            return self.grid[row0:row1, col0:col1].copy()

    def write(self, row0, col0, block):
        with self._call():
            window = (slice(row0, row0 + block.shape[0]), slice(col0, col0 + block.shape[1]))
            assert block.dtype == self.result.dtype and block.flags.c_contiguous
            self.result[window] = block
            self.writes[window] += 1


class Recorder:
    """A progress object that keeps what it is shown."""
    enabled = True

    def __init__(self):
        self.phases = []
        self.lock = threading.Lock()

    @contextlib.contextmanager
    def phase(self, description, total, unit="it", unit_scale=False):
        record = {"description": description, "total": total, "unit": unit, "done": 0}
        self.phases.append(record)
        recorder = self

        class Bar:
            def update(self, count=1):
                with recorder.lock:
                    record["done"] += count

        yield Bar()


def erode_by_windows(grid, rate, passes, max_memory, threads, **options):
    files = Files(grid)
    windowed.erode_windows(grid.shape, files.read, files.write, rate=rate, passes=passes,
                           max_memory=max_memory, threads=threads, **options)
    files.finished = True
    assert (files.writes == 1).all()
    return files.result


def budget(cells, threads=1):
    """A budget that gives each of `threads` threads tiles of at most `cells`
    cells with their halo."""
    return windowed.EROSION_BYTES_PER_CELL * cells * threads


# grid, passes, region cells per thread, threads: tiles cut on both axes,
# rounds of every length (a shorter last one), grids one row or one column
# wide, grids smaller than a tile, no passes.
EROSION_CASES = [
    ("awkward 45x52", awkward((45, 52), 1), 13, 900, 3),
    ("awkward 45x52, one thread", awkward((45, 52), 2), 9, 700, 1),
    ("row stripes", stripes((61, 34), 0), 7, 800, 4),
    ("column stripes", stripes((34, 61), 1), 7, 800, 4),
    ("one row", awkward((1, 300), 3), 11, 40, 2),
    ("one column", awkward((300, 1), 4), 11, 40, 2),
    ("tiny", awkward((2, 3), 5), 5, 6, 2),
    ("one cell", np.array([[7.0]]), 3, 1, 1),
    ("no passes", awkward((40, 40), 6), 0, 400, 2),
    ("random wide", np.random.default_rng(7).random((70, 130)) * 100, 21, 2500, 4),
]


@pytest.mark.parametrize("name,grid,passes,cells,threads", EROSION_CASES, ids=[c[0] for c in EROSION_CASES])
def test_windows_give_the_bits_of_one_call(name, grid, passes, cells, threads):
    for rate in (0.3, 1.0):
        progress = Recorder()
        result = erode_by_windows(grid, rate, passes, budget(cells, threads), threads, progress=progress)
        assert result.tobytes() == one_call(grid, rate, passes).tobytes(), rate
    blocks = progress.phases[0]["total"]
    assert all(phase["done"] == phase["total"] == blocks for phase in progress.phases)
    if grid.size > cells:
        assert blocks > 1


def test_every_cut_of_stripes_is_exact():
    """Budgets a cell apart move the cuts across every row and column of
    stripes, in runs of several rounds, each tile read from the scratch
    grids with the halo of its round."""
    for axis in (0, 1):
        grid = stripes((48, 48), axis)
        expected = one_call(grid, 0.25, 10).tobytes()
        for cells in range(300, 1100, 41):
            progress = Recorder()
            result = erode_by_windows(grid, 0.25, 10, budget(cells, 2), 2, progress=progress)
            assert result.tobytes() == expected, (axis, cells)
            assert len(progress.phases) >= 2


def test_progress_shows_rounds_and_blocks():
    progress = Recorder()
    erode_by_windows(awkward((60, 60), 3), 0.5, 12, budget(400, 2), 2, progress=progress)
    count = len(progress.phases)
    assert count >= 3
    for number, phase in enumerate(progress.phases, 1):
        assert f"round {number} of {count}" in phase["description"]
        assert phase["unit"] == "blocks" and phase["done"] == phase["total"] > 1


def test_a_budget_too_small_for_one_block_names_the_least_that_works():
    grid = awkward((100, 80), 4)
    files = Files(grid)
    with pytest.raises(ValueError, match="too small for one block") as caught:
        windowed.erode_windows(grid.shape, files.read, files.write, rate=0.5, passes=8, max_memory=1000)
    least = int(caught.value.args[0].split("the least that works is ")[1].split()[0])
    assert files.reads == 0 and not files.writes.any()
    result = erode_by_windows(grid, 0.5, 8, least, 1)
    assert result.tobytes() == one_call(grid, 0.5, 8).tobytes()
    with pytest.raises(ValueError, match=f"the least that works is {least} bytes"):
        windowed.erode_windows(grid.shape, files.read, files.write, rate=0.5, passes=8,
                               max_memory=least - 1)


BAD_ARGUMENTS = [
    (TypeError, "shape must be a", dict(shape=(3,))),
    (ValueError, "shape rows must lie in", dict(shape=(-1, 3))),
    (TypeError, "max_memory must be a whole number", dict(max_memory=1.5e6)),
    (ValueError, "max_memory must be at least 1 byte", dict(max_memory=0)),
    (ValueError, "rate must lie within the float64 range", dict(rate=10**400)),
    (TypeError, "passes must be an integer", dict(passes=2.0)),
    (ValueError, "threads must lie in 1..", dict(threads=0)),
]


@pytest.mark.parametrize("error,message,change", BAD_ARGUMENTS, ids=[c[1] for c in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_before_any_read(error, message, change):
    files = Files(awkward((10, 10), 1))
    arguments = dict(shape=(10, 10), rate=0.5, passes=3, max_memory=1 << 20, threads=2)
    arguments.update(change)
    shape = arguments.pop("shape")
    with pytest.raises(error, match=message):
        windowed.erode_windows(shape, files.read, files.write, **arguments)
    assert files.reads == 0


def test_a_read_of_the_wrong_shape_is_named():
    def read(row0, row1, col0, col1):
        return np.zeros((row1 - row0, col1 - col0 + 1))

    with pytest.raises(ValueError, match=r"read\(0, .*must return an array of shape"):
        windowed.erode_windows((20, 20), read, lambda *a: None, rate=0.5, passes=2,
                               max_memory=budget(400))


def open_scratch_files(folder):
    """Paths of this process's open files that are scratch files of `folder`."""
    found = []
    for descriptor in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/self/fd/{descriptor}")
            if target.startswith(os.path.join(folder, windowed.SCRATCH_PREFIX)):
                found.append(target)
    return found


class Stop(Exception):
    pass


@pytest.mark.parametrize("failure", [Stop, KeyboardInterrupt])
def test_a_failure_in_the_last_round_stops_every_thread_and_leaves_no_scratch(tmp_path, failure):
    """The scratch files are unlinked as soon as they are open (the run holds
    them in tmp_path meanwhile) and closed once no thread works any more."""
    grid = awkward((64, 64), 9)
    files = Files(grid)
    seen = []

    def write(row0, col0, block):
        seen.append(open_scratch_files(str(tmp_path)))
        assert os.listdir(tmp_path) == []
        files.write(row0, col0, block)
        if len(seen) == 3:
            raise failure()

    with pytest.raises(failure):
        windowed.erode_windows(grid.shape, files.read, write, rate=0.5, passes=12,
                               max_memory=budget(300, 4), threads=4, scratch_dir=tmp_path)
    files.finished = True
    assert len(seen) == 3 and all(seen)
    assert all(" (deleted)" in path for path in seen[0])
    assert os.listdir(tmp_path) == [] and open_scratch_files(str(tmp_path)) == []


SIGNALLED_RUN = """
    import signal, sys, time
    import numpy as np
    from terrainkit import windowed

    def stop(number, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)

    def write(row0, col0, block):
        print("writing", flush=True)
        time.sleep(60)

    windowed.erode_windows((200, 200), lambda r0, r1, c0, c1: np.ones((r1 - r0, c1 - c0)), write,
                           rate=0.5, passes=12, max_memory=windowed.EROSION_BYTES_PER_CELL * 4000,
                           threads=1, scratch_dir=sys.argv[1])
"""


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_signalled_run_leaves_no_scratch(tmp_path, signal_number):
    """SIGTERM, which the caller turns into KeyboardInterrupt, and SIGKILL,
    which nothing can handle, in the last round, while the scratch grids are
    open."""
    environment = {**os.environ, "PYTHONPATH": str(PACKAGE_DIR)}
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SIGNALLED_RUN), str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
    try:
        assert child.stdout.readline() == "writing\n"
        scratch = [os.readlink(f"/proc/{child.pid}/fd/{d}") for d in os.listdir(f"/proc/{child.pid}/fd")]
        assert any(path.startswith(str(tmp_path / windowed.SCRATCH_PREFIX)) for path in scratch)
        child.send_signal(signal_number)
        _, errors = child.communicate(timeout=TIMEOUT)
    finally:
        child.kill()
        child.wait(timeout=TIMEOUT)
    assert child.returncode != 0
    if signal_number == signal.SIGTERM:
        assert "KeyboardInterrupt" in errors
    assert os.listdir(tmp_path) == []


def run_python(code, timeout=TIMEOUT, preexec_fn=None):
    """Runs `code` in a fresh interpreter with the package on its path and
    returns its standard output as JSON."""
    environment = {**os.environ, "PYTHONPATH": str(PACKAGE_DIR)}
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                               text=True, timeout=timeout, env=environment, preexec_fn=preexec_fn)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


FULL_SCRATCH = """
    import errno, json, os, resource
    import numpy as np
    from terrainkit import windowed
    folder = {folder!r}
    {limit}
    reads = []
    def read(row0, row1, col0, col1):
        reads.append(row0)
        return np.ones((row1 - row0, col1 - col0))
    try:
        windowed.erode_windows((300, 300), read, lambda *a: None, rate=0.5, passes=9,
                               max_memory=windowed.EROSION_BYTES_PER_CELL * 4000, scratch_dir=folder)
        print(json.dumps(None))
    except OSError as error:
        left = os.listdir(folder) if os.path.isdir(folder) else []
        print(json.dumps([errno.errorcode[error.errno], error.filename, str(error), len(reads), left]))
"""


def mounted_tmpfs(folder, size):
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                       check=True, capture_output=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return False
    return True


@pytest.mark.parametrize("fault", ["file size limit", "full tmpfs", "no such folder"])
def test_a_scratch_folder_without_room_is_named_before_any_read(tmp_path, fault):
    folder = tmp_path / "scratch"
    if fault == "no such folder":
        limit, wanted = "", "ENOENT"
    else:
        folder.mkdir()
    if fault == "full tmpfs":
        if not mounted_tmpfs(folder, "256k"):
            pytest.skip("cannot mount a tmpfs here")
        limit, wanted = "", "ENOSPC"
    elif fault == "file size limit":
        limit, wanted = "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))", "EFBIG"
    try:
        code, filename, text, reads, left = run_python(FULL_SCRATCH.format(folder=str(folder), limit=limit))
    finally:
        if fault == "full tmpfs":
            subprocess.run(["umount", str(folder)], timeout=30, check=True)
    assert (code, filename, reads, left) == (wanted, str(folder), 0, [])
    # The grids' size follows the tiles, which follow the cores this process
    # may use; it is given in KiB, not in bytes.
    assert "scratch folder" in text and re.search(r"scratch grids of \d+\.\d KiB", text), text


def test_masks_by_windows_match_the_whole_grid():
    grid = awkward((57, 83), 11)

    def mask_block(heights, row0, col0):
        rows, columns = np.indices(heights.shape)
        with np.errstate(invalid="ignore"):
            return (heights > 2) ^ ((rows + row0 + 2 * (columns + col0)) % 3 == 0)

    expected = mask_block(grid, 0, 0)
    for cells, threads in ((300, 1), (700, 3), (10**6, 4)):
        files = Files(grid, np.bool_)
        progress = Recorder()
        windowed.mask_windows(grid.shape, files.read, files.write, mask_block,
                              max_memory=windowed.MASK_BYTES_PER_CELL * cells * threads,
                              threads=threads, progress=progress)
        files.finished = True
        assert (files.writes == 1).all() and np.array_equal(files.result, expected)
        assert progress.phases[0]["done"] == progress.phases[0]["total"]
        if cells < grid.size:
            assert progress.phases[0]["total"] > 1


@pytest.mark.parametrize("result", [np.zeros((3, 3), bool), np.zeros((16, 16)), None],
                         ids=["wrong shape", "not bool", "not an array"])
def test_a_mask_block_of_the_wrong_kind_is_named(result):
    files = Files(awkward((16, 16), 1), np.bool_)
    with pytest.raises(ValueError, match="mask_block must return a bool array of shape"):
        windowed.mask_windows((16, 16), files.read, files.write, lambda *a: result, max_memory=1 << 20)
    assert not files.writes.any()


def test_fits_in_memory_counts_the_grid_its_snapshot_and_the_result():
    needed = windowed.IN_MEMORY_BYTES_PER_CELL * 300 * 200
    assert windowed.fits_in_memory((300, 200), needed)
    assert not windowed.fits_in_memory((300, 200), needed - 1)


def test_default_budget_is_a_share_of_the_room_under_an_address_space_limit():
    code = """
        import json, resource
        from terrainkit import windowed
        unlimited = windowed.default_max_memory()
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20), resource.RLIM_INFINITY))
        print(json.dumps([unlimited, windowed.default_max_memory()]))
    """
    unlimited, limited = run_python(code)
    with open("/proc/meminfo") as meminfo:
        available = next(int(line.split()[1]) * 1024 for line in meminfo if line.startswith("MemAvailable:"))
    assert 0 < unlimited <= available
    assert 0 < limited <= (512 << 20) * windowed.MEMORY_SHARE


GEOTIFF_RUN = """
    import json, sys
    import numpy as np
    import rasterio
    from rasterio.windows import Window
    from terrainkit import windowed

    source, target, max_memory = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def resident(field):
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) * 1024 for l in status if l.startswith(field + ":"))

    with rasterio.Env(GDAL_CACHEMAX=4), rasterio.open(source) as src:
        profile = dict(src.profile, tiled=True, blockxsize=256, blockysize=256)
        with rasterio.open(target, "w", **profile) as dst:
            def read(row0, row1, col0, col1):
                window = Window(col0, row0, col1 - col0, row1 - row0)
                return src.read(1, window=window, out_dtype=np.float64)

            def write(row0, col0, block):
                window = Window(col0, row0, block.shape[1], block.shape[0])
                dst.write(block.astype(np.float32), 1, window=window)

            before = resident("VmRSS")
            windowed.erode_windows(src.shape, read, write, rate=0.25, passes=20,
                                   max_memory=max_memory, threads=4)
    # The peak of this process's own memory: ru_maxrss would also count the
    # peak of the process that started it, which Linux carries across exec.
    print(json.dumps([before, resident("VmHWM")]))
"""


def test_a_geotiff_larger_than_the_budget_erodes_within_it(tmp_path):
    rasterio = pytest.importorskip("rasterio")
    rows, columns = 3000, 2800
    max_memory = 12 << 20
    grid = (np.random.default_rng(5).random((rows, columns)) * 300).astype(np.float32)
    assert grid.size * 8 > 5 * max_memory
    source = tmp_path / "big.tif"
    with rasterio.open(source, "w", driver="GTiff", width=columns, height=rows, count=1,
                       dtype="float32", tiled=True, blockxsize=256, blockysize=256,
                       transform=rasterio.transform.from_origin(500000, 4100000, 10, 10)) as dst:
        dst.write(grid, 1)
    code = "import sys; sys.argv[1:] = {!r}\n".format([str(source), str(tmp_path / "out.tif"), str(max_memory)])
    before, peak = run_python(code + textwrap.dedent(GEOTIFF_RUN))
    # The interpreter and its libraries as the run began, the budget, and a
    # fixed allowance for thread stacks, malloc's arenas and GDAL's cache.
    assert peak <= before + max_memory + (24 << 20), (before >> 20, peak >> 20)
    expected = one_call(grid.astype(np.float64), 0.25, 20).astype(np.float32)
    with rasterio.open(tmp_path / "out.tif") as eroded:
        assert eroded.read(1).tobytes() == expected.tobytes()
