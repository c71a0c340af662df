"""A user's files under real faults: a full disk (a small tmpfs, or a file
size limit where mounting is not allowed), and signals that stop the run at
a few moments.  Each case checks the input's hash, the state of the target
and what is left in the folders."""
import contextlib
import json
import hashlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from test_cli import PACKAGE_PARENT, geotiff, pillow, rasterio

pytestmark = pytest.mark.host

PARTIAL = ".terrainkit-partial"


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def listing(*folders):
    return {folder: sorted(p.name for p in folder.iterdir()) for folder in folders}


def command(libs, *arguments):
    environment = dict(os.environ, NUMERIC_LIB_DIR=str(libs.library_dir),
                       PYTHONPATH=os.pathsep.join(filter(None, [str(PACKAGE_PARENT), os.environ.get("PYTHONPATH")])))
    return [sys.executable, "-m", "terrainkit", *map(str, arguments)], environment


def run(libs, *arguments, cwd, file_size_limit=None):
    argv, environment = command(libs, *arguments)

    def limit():
        if file_size_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

    return subprocess.run(argv, cwd=cwd, env=environment, capture_output=True, text=True, timeout=120,
                          preexec_fn=limit)


@contextlib.contextmanager
def small_disk(folder, size):
    """A folder with `size` bytes of room: a tmpfs where this process may
    mount one; else a plain folder, and 256 KiB, less than any output of
    these tests, is returned as the limit on the size of the files that the
    run may write."""
    folder.mkdir()
    mounted = shutil.which("mount") is not None and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)], capture_output=True,
        timeout=30).returncode == 0
    try:
        yield None if mounted else 256 * 1024
    finally:
        if mounted:
            subprocess.run(["umount", "-l", str(folder)], capture_output=True, timeout=30)


def write_input(kind, path):
    """An input of about 512 KiB that compresses badly, so that its eroded
    copy needs as much room again."""
    rng = np.random.default_rng(7)
    if kind == "npy":
        np.save(path, rng.random((256, 256)) * 100.0)
    elif kind == "tif":
        rio = rasterio()
        from rasterio.transform import from_origin
        with rio.open(path, "w", driver="GTiff", width=256, height=256, count=1, dtype="float64",
                      compress="deflate", transform=from_origin(0.0, 256.0, 1.0, 1.0)) as target:
            target.write(rng.random((256, 256)) * 100.0, 1)
    else:
        pillow().fromarray(rng.integers(0, 65536, (512, 512)).astype(np.uint16)).save(path)


FULL_DISK = [("npy", "new"), ("npy", "in place"), ("tif", "new"), ("tif", "in place"), ("png", "new"),
             ("png", "in place"), ("npy", "view mask")]


@pytest.mark.parametrize("kind,where", FULL_DISK, ids=[f"{k} {w}" for k, w in FULL_DISK])
def test_a_full_disk_leaves_input_and_target_as_they_were(libs, tmp_path, kind, where):
    home = tmp_path / "home"
    home.mkdir()
    disk = tmp_path / "disk"
    in_place = where == "in place"
    with small_disk(disk, (768 if in_place else 256) * 1024) as file_size_limit:
        if where == "view mask":
            source, target = home / "flat.npy", disk / f"mask.{kind}"
            np.save(source, np.zeros((1024, 1024)))  # a mask of 1 MiB
            arguments = ["view", source, "--eye", "1", "2", "30", "--target", "500", "500", "0", "--fov", "60",
                         "--out", target]
        else:
            source = (disk if in_place else home) / f"dem.{kind}"
            target = source if in_place else disk / f"eroded.{kind}"
            write_input(kind, source)
            arguments = ["erode", source, target, "--passes", "2", "--overwrite"]
            if kind == "png":
                arguments += ["--height-range", "0", "65535"]
        before, hashed = listing(home, disk), digest(source)
        result = run(libs, *arguments, cwd=home, file_size_limit=file_size_limit)
        assert result.returncode in (1, 2), result.stderr
        lines = result.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("terrainkit: error: argument "), result.stderr
        assert any(cause in lines[0] for cause in ("no space left on the device of", "not enough space in",
                                                   "file too large")), lines[0]
        assert digest(source) == hashed
        assert target.exists() == in_place
        assert listing(home, disk) == before


def start(libs, *arguments, cwd):
    argv, environment = command(libs, *arguments)
    return subprocess.Popen(argv, cwd=cwd, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def wait_for_partial(folder, process, seconds=60):
    """Waits until the run has begun writing its output."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if any(PARTIAL in name for name in os.listdir(folder)):
            return
        if process.poll() is not None:
            pytest.fail(f"the run ended before writing: {process.communicate()}")
        time.sleep(0.002)
    pytest.fail("the run did not begin writing in time")


SIGNALS = [(signal.SIGTERM, "writing", True), (signal.SIGINT, "writing", False), (signal.SIGHUP, "eroding", True),
           (signal.SIGTERM, "eroding", False), (signal.SIGKILL, "writing", True), (signal.SIGKILL, "eroding", False)]


@pytest.mark.parametrize("number,moment,in_place", SIGNALS,
                         ids=[f"{n.name} {m} {'in place' if p else 'new'}" for n, m, p in SIGNALS])
def test_a_stopped_run_leaves_input_and_target_as_they_were(libs, tmp_path, number, moment, in_place):
    rasterio()
    size = 1500 if moment == "writing" else 400
    heights = np.random.default_rng(3).random((size, size)) * 1000.0
    geotiff(tmp_path / "dem.tif", heights, dtype="float64")
    hashed, before = digest(tmp_path / "dem.tif"), listing(tmp_path)
    target = "dem.tif" if in_place else "eroded.tif"
    passes = 1 if moment == "writing" else 10**7
    process = start(libs, "erode", "dem.tif", target, "--passes", passes, "--overwrite", cwd=tmp_path)
    try:
        if moment == "writing":
            wait_for_partial(tmp_path, process)
        else:
            time.sleep(1.0)
        process.send_signal(number)
        _, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    if number == signal.SIGKILL:
        assert process.returncode == -signal.SIGKILL
    else:
        assert process.returncode == 128 + number, stderr
        assert stderr.splitlines()[-1] == f"terrainkit: stopped by {number.name}", stderr
    assert digest(tmp_path / "dem.tif") == hashed
    assert not (tmp_path / "eroded.tif").exists()
    left = listing(tmp_path)[tmp_path]
    if number != signal.SIGKILL:
        assert left == before[tmp_path]
        return
    # A killed writer cannot clean up: the next run on the same output
    # removes what it left, and says so.
    stale = [name for name in left if PARTIAL in name]
    assert len(stale) == (1 if moment == "writing" else 0)
    again = run(libs, "erode", "dem.tif", target, "--passes", "0", "--overwrite", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    if stale:
        assert f"removed       1 partial file of earlier runs that were stopped: {stale[0]}" in again.stdout
    assert sorted(listing(tmp_path)[tmp_path]) == sorted(set(before[tmp_path]) | {target})


def test_a_read_only_file_system_is_called_so(libs, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    np.save(tmp_path / "dem.npy", np.zeros((8, 8)))
    if shutil.which("mount") is None or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", str(disk)], capture_output=True,
            timeout=30).returncode != 0:
        pytest.skip("mounting a read-only file system is not allowed here")
    try:
        result = run(libs, "erode", "dem.npy", disk / "out.npy", cwd=tmp_path)
    finally:
        subprocess.run(["umount", "-l", str(disk)], capture_output=True, timeout=30)
    assert result.returncode == 2
    assert result.stderr == f"terrainkit: error: argument OUT: {disk / 'out.npy'}: cannot write: {disk} is on a " \
                            "read-only file system\n"


# -- faults found under attack ------------------------------------------------
#
# Each case runs a real fault (concurrent processes, real signals, a source
# rewritten in place) and checks the outcome and what is left on disk.

def outputs_module():
    from terrainkit import outputs
    return outputs


# 100 pairs of processes (20 pairs at a time), each pair writing one new
# target at the same moment without overwrite: both check the target (it is
# absent), wait for each other, and then write and place their file.  The
# check followed by a replacing rename let both succeed in about one pair
# in ten.
WRITER_PAIRS = r"""
import json, os, pathlib, sys
from terrainkit import outputs

folder = pathlib.Path(sys.argv[1])


def write(target, mark, ready, go):
    checked = outputs.check_target(target, overwrite=False)
    os.write(ready, b".")
    os.read(go, 1)
    try:
        with outputs.replacing(checked) as temporary:
            temporary.write_bytes(mark.encode() * 4096)
    except outputs.TargetAppeared as error:
        os.write(1, f"{error}\n".encode())  # one write: the lines of two writers never mix
        return 1
    return 0


results = []
for batch in range(0, 100, 20):
    (ready_out, ready), (go, go_in) = os.pipe(), os.pipe()
    writers = []
    for pair in range(batch, batch + 20):
        for mark in "ab":
            pid = os.fork()
            if pid == 0:
                os._exit(write(folder / f"out{pair}.bin", mark, ready, go))
            writers.append(pid)
    # Every writer of the batch has checked its target before any writes.
    for _ in writers:
        os.read(ready_out, 1)
    os.write(go_in, b"." * len(writers))
    statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in writers]
    results += [statuses[i:i + 2] for i in range(0, len(statuses), 2)]
    for descriptor in (ready_out, ready, go, go_in):
        os.close(descriptor)
print(json.dumps(results))
"""


def run_hooked(libs, hooked, folder):
    """Runs the Python program `hooked` (which starts the command line
    itself, after setting its trap) in `folder` with the libraries under
    test."""
    _, environment = command(libs)
    return subprocess.run([sys.executable, "-c", hooked], env=environment, capture_output=True, text=True,
                          timeout=60, cwd=folder)


def two_library_writers_of_one_new_target(libs, tmp_path):
    argv, environment = command(libs)
    result = subprocess.run([sys.executable, "-c", WRITER_PAIRS, str(tmp_path)], env=environment,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    *losers, report = result.stdout.splitlines()
    statuses = json.loads(report)
    assert all(sorted(pair) == [0, 1] for pair in statuses), statuses
    odd = [line for line in losers if not line.endswith(": appeared while this run was writing; pass "
                                                          "overwrite=True to replace it")]
    assert len(losers) == 100 and not odd, odd
    # Each target holds the whole file of its pair's winner; nothing else is left.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"out{pair}.bin" for pair in range(100))
    for pair, (status_a, _) in enumerate(statuses):
        winner = "a" if status_a == 0 else "b"
        assert (tmp_path / f"out{pair}.bin").read_bytes() == winner.encode() * 4096


def two_commands_on_one_new_target(libs, tmp_path):
    """Two runs of the command line: each erodes for about a second, so that
    both have checked the target before either places its file."""
    grid = np.random.default_rng(5).random((256, 256)) * 100.0
    np.save(tmp_path / "dem.npy", grid)
    runs = [start(libs, "erode", "dem.npy", "out.npy", "--passes", 10000, "--threads", 1, cwd=tmp_path)
            for _ in range(2)]
    ended = [run.communicate(timeout=120) + (run.returncode,) for run in runs]
    assert sorted(status for _, _, status in ended) == [0, 1], ended
    (_, lost, _), = [run for run in ended if run[2] == 1]
    assert lost == "terrainkit: error: argument OUT: out.npy: appeared while this run was writing; give " \
                   "--overwrite to replace it\n"
    expected = grid.copy()
    libs.erode(expected, 0.1, 10000)
    assert np.load(tmp_path / "out.npy").tobytes() == expected.tobytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.npy", "out.npy"]


def store_source_rewritten_in_place_with_its_time_put_back(libs, tmp_path):
    """A killed erode_store run, then a source chunk rewritten in place, at
    the same size, with its modification time put back: the rerun starts
    afresh and gives the new source's erosion."""
    import test_store
    import terrainkit.dask as tkd
    import dask
    grid = test_store.smooth((48, 40))
    test_store.make_source(tmp_path / "source.zarr", grid, (8, 8), compressor=None)
    arguments = test_store.run_arguments(tmp_path)
    process = test_store.start(dict(arguments, slow=0.05))
    test_store.wait_for(lambda: (test_store.progress(tmp_path, "target.zarr") or {}).get("done", 0) >= 2,
                        "two recorded rounds", process)
    process.kill()
    process.communicate(timeout=test_store.TIMEOUT)
    chunk = tmp_path / "source.zarr" / "1.1"
    before = os.stat(chunk)
    new = grid.copy()
    new[8:16, 8:16] += 25.0
    with open(chunk, "r+b") as file:  # in place: the same inode, the same size
        file.write(new[8:16, 8:16].astype("<f8").tobytes())
    os.utime(chunk, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(chunk)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (before.st_ino, before.st_size, before.st_mtime_ns)
    with dask.config.set(scheduler="sync"):
        result = tkd.erode_store(**arguments)
    assert result[...].tobytes() == test_store.whole(new, 0.3, 12).tobytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["source.zarr", "target.zarr"]


def stop_handlers_installed(pid):
    """Whether process `pid` catches SIGTERM: terrainkit.__main__ has set its
    handlers (Python catches only SIGINT by itself)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            caught = next(int(line.split()[1], 16) for line in status if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(caught & (1 << (signal.SIGTERM - 1)))


def numpy_loaded(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return "_multiarray_umath" in maps.read()


def start_caught_before_numpy(libs, tmp_path, tries=5):
    """A run of the command line caught after it has set its stop handlers
    and before it has loaded numpy."""
    for _ in range(tries):
        process = start(libs, "erode", "dem.npy", "out.npy", cwd=tmp_path)
        deadline = time.monotonic() + 30
        while not stop_handlers_installed(process.pid) and process.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.0005)
        if process.poll() is None and not numpy_loaded(process.pid):
            return process
        process.kill()
        process.communicate()
    pytest.fail("the command line did not set its stop handlers before loading numpy")


def signals_during_the_imports(libs, tmp_path):
    """SIGINT and SIGTERM as soon as the handlers are set, while the command
    line's modules (numpy, the formats) are still being imported: one line
    and 128 + the signal, never a traceback; nothing written."""
    np.save(tmp_path / "dem.npy", np.zeros((8, 8)))
    for number in (signal.SIGINT, signal.SIGTERM):
        process = start_caught_before_numpy(libs, tmp_path)
        process.send_signal(number)
        _, stderr = process.communicate(timeout=60)
        assert (process.returncode, stderr) == (128 + number, f"terrainkit: stopped by {number.name}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.npy"]


def an_interrupt_while_the_version_is_looked_up(libs, tmp_path):
    """Ctrl-C while importlib.metadata is imported for --version."""
    hooked = r"""
import builtins, runpy, sys
real = builtins.__import__
def interrupting(name, *args, **kwargs):
    fromlist = (args[2] if len(args) > 2 else kwargs.get("fromlist")) or ()
    if name == "importlib.metadata" or (name == "importlib" and "metadata" in fromlist):
        raise KeyboardInterrupt
    return real(name, *args, **kwargs)
builtins.__import__ = interrupting
sys.argv = ["terrainkit", "--version"]
runpy.run_module("terrainkit", run_name="__main__", alter_sys=True)
"""
    result = run_hooked(libs, hooked, tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (130, "", "terrainkit: stopped by SIGINT\n")


def a_signal_just_after_the_rename(libs, tmp_path):
    """SIGTERM sent by the run to itself right after its output took its
    place: the output is complete, and the run says so with status 0."""
    hooked = r"""
import os, signal, sys
from terrainkit import outputs
place = outputs._place
def place_then_signal(*args):
    place(*args)
    os.kill(os.getpid(), signal.SIGTERM)
outputs._place = place_then_signal
from terrainkit.__main__ import run
sys.argv = ["terrainkit", "erode", "dem.npy", "out.npy", "--passes", "3"]
sys.exit(run())
"""
    grid = np.random.default_rng(2).random((64, 64))
    np.save(tmp_path / "dem.npy", grid)
    result = run_hooked(libs, hooked, tmp_path)
    assert result.returncode == 0, result.stderr
    assert "written       out.npy: .npy float64" in result.stdout
    assert result.stderr == "terrainkit: SIGTERM came after out.npy was written in full; kept\n"
    expected = grid.copy()
    libs.erode(expected, 0.1, 3)
    assert np.load(tmp_path / "out.npy").tobytes() == expected.tobytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.npy", "out.npy"]


def an_interrupted_run_tasks(libs, tmp_path):
    """Ctrl-C (a real SIGINT to this process) in the caller's own task, and
    again while it waits for its helpers: run_tasks raises only once no
    task runs, and none starts afterwards.  Each task writes a file under a
    temporary name and renames it when done."""
    from terrainkit import parallel

    def task(number):
        def write():
            part = tmp_path / f"{number}.part"
            part.write_text("begun")
            time.sleep(0.4)
            part.rename(tmp_path / f"{number}.done")
        return write

    timers = [threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)) for delay in (0.1, 0.25)]
    for timer in timers:
        timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            parallel.run_tasks([task(number) for number in range(16)], 4)
        left = sorted(p.name for p in tmp_path.iterdir())
    finally:
        for timer in timers:
            timer.cancel()
            timer.join()
    # The first four tasks began; the caller's was cut short, the three
    # helpers' finished, and no other began.
    assert sorted(name.split(".")[0] for name in left) == ["0", "1", "2", "3"]
    assert sorted(name.split(".")[1] for name in left) == ["done", "done", "done", "part"]
    time.sleep(0.5)
    assert sorted(p.name for p in tmp_path.iterdir()) == left


def read_only_folder(folder):
    folder.mkdir()
    if shutil.which("mount") is None or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", str(folder)], capture_output=True,
            timeout=30).returncode != 0:
        pytest.skip("mounting a read-only file system is not allowed here")
    return folder


SCRATCH_MISTAKES = [
    ("missing", lambda folder: folder, "no such folder"),
    ("a file", lambda folder: folder.write_bytes(b"") or folder, "is a file, not a folder"),
    ("read-only", read_only_folder, "cannot write: it is on a read-only file system"),
]


def scratch_folder_mistakes(libs, tmp_path):
    """A --scratch-dir that cannot be used is refused as the command line is
    read: status 2, one line, nothing written."""
    np.save(tmp_path / "dem.npy", np.zeros((8, 8)))
    for name, make, says in SCRATCH_MISTAKES:
        folder = make(tmp_path / f"scratch {name}")
        try:
            before = sorted(p.name for p in tmp_path.iterdir())
            result = run(libs, "erode", "dem.npy", "out.npy", "--scratch-dir", folder.name, cwd=tmp_path)
        finally:
            if name == "read-only":
                subprocess.run(["umount", "-l", str(folder)], capture_output=True, timeout=30)
        assert (result.returncode, result.stderr) == (
            2, f"terrainkit: error: argument --scratch-dir: {folder.name}: {says} (see terrainkit erode --help)\n"), name
        assert sorted(p.name for p in tmp_path.iterdir()) == before


def a_kill_while_a_cog_is_written(libs, tmp_path):
    """SIGKILL while the GDAL drivers write a COG's intermediate copy and
    overviews beside the temporary file: the input is kept, and the next run
    removes every file that the killed one left, and says so."""
    rio = rasterio()
    from rasterio.shutil import copy
    geotiff(tmp_path / "plain.tif", np.random.default_rng(3).random((1200, 1200)) * 900.0)
    copy(tmp_path / "plain.tif", tmp_path / "dem.tif", driver="COG", compress="deflate")
    (tmp_path / "plain.tif").unlink()
    before = digest(tmp_path / "dem.tif")
    process = start(libs, "erode", "dem.tif", "out.tif", "--passes", "1", cwd=tmp_path)
    deadline = time.monotonic() + 60
    while not any(name.endswith((".tif.tiff", ".ovr.tmp")) for name in os.listdir(tmp_path)):
        assert process.poll() is None and time.monotonic() < deadline, process.communicate()
        time.sleep(0.005)
    process.kill()
    process.communicate(timeout=60)
    left = sorted(name for name in os.listdir(tmp_path) if PARTIAL in name)
    assert len(left) >= 2 and all(name.startswith(f".out.tif.{process.pid}{PARTIAL}.") for name in left), left
    # And what a writer killed while it removed its files leaves: an
    # overview file without the temporary file that it belonged to.
    orphan = f".out.tif.{process.pid + 1}{PARTIAL}.tif.ovr.tmp"
    (tmp_path / orphan).write_bytes(b"II*\x00")
    result = run(libs, "erode", "dem.tif", "out.tif", "--passes", "1", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"stopped: {', '.join([*sorted(left, key=lambda name: (len(name), name)), orphan])}\n" in result.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif", "out.tif"]
    assert digest(tmp_path / "dem.tif") == before
    with rio.open(tmp_path / "out.tif") as written:
        assert written.tags(ns="IMAGE_STRUCTURE").get("LAYOUT") == "COG"


def signals_the_run_was_started_ignoring(libs, tmp_path):
    """SIGHUP ignored as nohup leaves it, SIGINT as a shell leaves it in a
    job it starts in the background: the run keeps them ignored, outlives a
    hang-up and a Ctrl-C meant for the foreground, and writes its output."""
    grid = np.random.default_rng(4).random((256, 256)) * 100.0
    np.save(tmp_path / "dem.npy", grid)
    argv, environment = command(libs, "erode", "dem.npy", "out.npy", "--passes", 6000, "--threads", 1)

    def ignore():
        for number in (signal.SIGHUP, signal.SIGINT):
            signal.signal(number, signal.SIG_IGN)

    process = subprocess.Popen(argv, cwd=tmp_path, env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=ignore)
    try:
        deadline = time.monotonic() + 30
        while not stop_handlers_installed(process.pid) and process.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(0.3)
        for number in (signal.SIGHUP, signal.SIGINT):
            process.send_signal(number)
        _, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, stderr) == (0, "")
    expected = grid.copy()
    libs.erode(expected, 0.1, 6000)
    assert np.load(tmp_path / "out.npy").tobytes() == expected.tobytes()


def an_address_space_too_small_for_the_libraries(libs, tmp_path):
    """An address-space limit (ulimit -v) too small to map numpy's or GDAL's
    libraries: one line saying that an installed package could not be
    loaded and why, status 1, never a traceback nor "needs rasterio"."""
    rasterio()
    heights = np.random.default_rng(6).random((64, 64)) * 100.0
    geotiff(tmp_path / "dem.tif", heights, dtype="float64")
    hashed = digest(tmp_path / "dem.tif")
    argv, environment = command(libs, "erode", "dem.tif", "out.tif", "--passes", 2)
    failed = 0
    for limit in (32, 96, 160, 224):
        result = subprocess.run(argv, cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=60,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit << 20,) * 2))
        if result.returncode == 0:
            (tmp_path / "out.tif").unlink()
            continue
        failed += 1
        assert result.returncode == 1 and result.stderr.count("\n") == 1, (limit, result.stderr)
        assert result.stderr.startswith("terrainkit: error: ") and "ulimit -v, too small?" in result.stderr, \
            (limit, result.stderr)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]
    assert failed >= 2
    assert digest(tmp_path / "dem.tif") == hashed


def a_signal_as_numpy_loads_its_compiled_modules(libs, tmp_path):
    """A real SIGTERM as numpy's compiled module imports datetime: numpy
    turns the exception into an ImportError with a page of advice, and the
    run still ends as stopped, in one line, with 143."""
    hooked = r"""
import os, signal, sys
class Stopper:
    def find_spec(self, name, path=None, target=None):
        if name == "datetime":
            os.kill(os.getpid(), signal.SIGTERM)
        return None
sys.meta_path.insert(0, Stopper())
from terrainkit.__main__ import run
sys.argv = ["terrainkit", "erode", "dem.npy", "out.npy"]
sys.exit(run())
"""
    np.save(tmp_path / "dem.npy", np.zeros((8, 8)))
    result = run_hooked(libs, hooked, tmp_path)
    assert (result.returncode, result.stderr) == (143, "terrainkit: stopped by SIGTERM\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.npy"]


def ctrl_c_as_the_stop_handlers_load(libs, tmp_path):
    """A real SIGINT while terrainkit.__main__ imports the module that holds
    its stop handlers (pathlib, on the way): Python's own handler raises
    KeyboardInterrupt there, which was a traceback."""
    hooked = r"""
import os, signal, sys
class Stopper:
    def find_spec(self, name, path=None, target=None):
        if name == "pathlib":
            os.kill(os.getpid(), signal.SIGINT)
        return None
sys.meta_path.insert(0, Stopper())
sys.modules.pop("pathlib", None)
from terrainkit.__main__ import run
sys.argv = ["terrainkit", "erode", "dem.npy", "out.npy"]
sys.exit(run())
"""
    np.save(tmp_path / "dem.npy", np.zeros((8, 8)))
    result = run_hooked(libs, hooked, tmp_path)
    assert (result.returncode, result.stderr) == (130, "terrainkit: stopped by SIGINT\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.npy"]


def a_signal_that_a_compiled_module_swallows(libs, tmp_path):
    """A real SIGINT as rasterio's compiled module looks for an optional
    module (backports_abc), whose import error it ignores, Stopped
    included: the run went on and wrote its output with status 0.  It now
    stops before the output takes its place."""
    rasterio()
    hooked = r"""
import os, signal, sys
from terrainkit.__main__ import run
class Stopper:
    def find_spec(self, name, path=None, target=None):
        if name == "backports_abc":
            print("sent", flush=True)
            os.kill(os.getpid(), signal.SIGINT)
        return None
sys.meta_path.insert(0, Stopper())
sys.argv = ["terrainkit", "erode", "dem.tif", "out.tif", "--passes", "1"]
sys.exit(run())
"""
    geotiff(tmp_path / "dem.tif", np.random.default_rng(8).random((32, 32)), dtype="float64")
    result = run_hooked(libs, hooked, tmp_path)
    if not result.stdout.startswith("sent"):
        pytest.skip("this rasterio does not look for backports_abc")
    assert (result.returncode, result.stderr) == (130, "terrainkit: stopped by SIGINT\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]


STORE_SIGNALLED = r"""
import os, signal, sys
import dask
import terrainkit.dask as tkd
from terrainkit import outputs
from terrainkit.dask import store
moment, number = sys.argv[1], getattr(signal, sys.argv[2])
if moment == "making the run's folder":
    lock = outputs.try_lock
    def lock_then_signal(path):
        descriptor = lock(path)
        if ".partial-" in str(path):
            os.kill(os.getpid(), number)
        return descriptor
    outputs.try_lock = lock_then_signal
else:  # while the scheduler is looked up (distributed imported)
    client = store._distributed_client
    store._distributed_client = lambda: (os.kill(os.getpid(), number), client())[1]
try:
    with dask.config.set(scheduler="sync"):
        tkd.erode_store("source.zarr", "target.zarr", 0.3, 12, passes_per_round=3, scratch_dir=".")
except KeyboardInterrupt:
    sys.exit(130)
"""


def a_store_signalled_as_its_run_begins(libs, tmp_path):
    """erode_store stopped by a real SIGTERM or SIGINT as it makes its run's
    folder, and as it looks up the scheduler (importing distributed, which
    took a while after the folder was made): it ends as a stopped run does,
    and leaves only the source."""
    import test_store
    test_store.make_source(tmp_path / "source.zarr", test_store.smooth((48, 40)), (8, 8))
    _, environment = command(libs)
    for moment in ("making the run's folder", "looking up the scheduler"):
        for number in (signal.SIGTERM, signal.SIGINT):
            result = subprocess.run([sys.executable, "-c", STORE_SIGNALLED, moment, number.name], cwd=tmp_path,
                                    env=environment, capture_output=True, text=True, timeout=120)
            assert result.returncode == 128 + number, (moment, number, result.stderr)
            assert sorted(p.name for p in tmp_path.iterdir()) == ["source.zarr"], (moment, number)


FAULTS = [two_library_writers_of_one_new_target, two_commands_on_one_new_target,
          store_source_rewritten_in_place_with_its_time_put_back, signals_during_the_imports,
          an_interrupt_while_the_version_is_looked_up, a_signal_just_after_the_rename, an_interrupted_run_tasks,
          scratch_folder_mistakes, a_kill_while_a_cog_is_written, signals_the_run_was_started_ignoring,
          an_address_space_too_small_for_the_libraries, a_store_signalled_as_its_run_begins,
          a_signal_as_numpy_loads_its_compiled_modules, a_signal_that_a_compiled_module_swallows,
          ctrl_c_as_the_stop_handlers_load]


@pytest.mark.parametrize("fault", FAULTS, ids=[fault.__name__.replace("_", " ") for fault in FAULTS])
def test_a_fault_found_under_attack_gives_the_sound_result(libs, tmp_path, fault):
    fault(libs, tmp_path)
