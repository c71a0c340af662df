"""A user's files under real faults: a full disk (a small tmpfs, or a file
size limit where mounting is not allowed), and signals that stop the run at
a few moments.  Each case checks the input's hash, the state of the target
and what is left in the folders."""
import contextlib
import hashlib
import os
import resource
import shutil
import signal
import subprocess
import sys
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
