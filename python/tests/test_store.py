"""erode_store under real faults: failing tasks, Ctrl-C and other signals,
killed processes, full and read-only file systems, corrupt and missing
chunks, two runs on one target.  Every case checks the source's files, the
target and what is left in the folders."""
import contextlib
import errno
import hashlib
import json
import pathlib
import resource
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
distributed = pytest.importorskip("distributed")

import dask  # noqa: E402

import terrainkit  # noqa: E402
from conftest import loopback_cluster  # noqa: E402
import terrainkit.dask as tkd  # noqa: E402

pytestmark = [pytest.mark.host,
              pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")]

# Every wait on a process or a cluster is bounded.
TIMEOUT = 60


def smooth(shape, seed=0):
    """Heights that compress, with some noise in them."""
    rng = np.random.default_rng(seed)
    rows, columns = np.indices(shape)
    return np.sin(rows / 9.0) * 40 + np.cos(columns / 7.0) * 30 + rng.integers(0, 4, shape)


def make_source(path, grid, chunks, compressor="default"):
    options = {} if compressor == "default" else {"compressor": compressor}
    source = zarr.open_array(str(path), mode="w", shape=grid.shape, chunks=chunks, dtype="<f8",
                             **options)
    source[...] = grid
    return source


def whole(grid, rate, iterations):
    expected = grid.copy()
    terrainkit.erode(expected, rate, iterations)
    return expected


def digest(folder):
    """Every file under `folder`, by name, with its bytes."""
    folder = pathlib.Path(folder)
    total = hashlib.sha256()
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        total.update(str(path.relative_to(folder)).encode() + b"\0" + path.read_bytes())
    return total.hexdigest()


def listing(*folders):
    return sorted(p.name for folder in folders for p in pathlib.Path(folder).iterdir())


def wait_for(condition, what, process=None, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if process is not None and process.poll() is not None:
            pytest.fail(f"the process ended before {what}: {process.communicate()}")
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


def progress(folder, target_name):
    """The progress file of the run on `target_name`, once one exists."""
    for run in pathlib.Path(folder).glob(f"{target_name}.partial-*"):
        with contextlib.suppress(OSError, ValueError):
            return json.loads((run / "progress.json").read_text())
    return None


# A run of erode_store in a process of its own, on two threads.  `slow`
# makes every task sleep first, so that a signal finds the run at work, and
# `gate` holds every task until that file exists;
# `kill_in` names a step of the finish at which the process kills itself:
# just before the exchange with the old target ("rename"), just after the
# result is in place ("place"), or, on a file system taken to have no
# exchange, once the old target is moved aside ("aside").
SCRIPT = r"""
import json, os, signal, sys, threading, time
import dask
import terrainkit.dask as tkd
from terrainkit import outputs
from terrainkit.dask import store

arguments = json.loads(sys.argv[1])
slow, kill_in = arguments.pop("slow", 0), arguments.pop("kill_in", None)
cluster, gate = arguments.pop("cluster", False), arguments.pop("gate", None)
tasks, lock, erode_region = [0], threading.Lock(), store._erode_region

def counted(*args):
    time.sleep(slow)
    deadline = time.monotonic() + 60
    while gate and not os.path.exists(gate) and time.monotonic() < deadline:
        time.sleep(0.01)
    with lock:
        tasks[0] += 1
    erode_region(*args)

def slow_down(slow):
    # Run in each worker process too; it takes nothing from this one.
    import time
    from terrainkit.dask import store
    erode_region = store._erode_region
    def slowly(*args):
        time.sleep(slow)
        erode_region(*args)
    store._erode_region = slowly

store._erode_region = counted
def kill():
    os.kill(os.getpid(), signal.SIGKILL)

if kill_in == "rename":
    outputs.exchange = outputs.rename_no_replace = lambda *args: kill()
elif kill_in == "place":
    place = store._StoreRun.place
    store._StoreRun.place = lambda *args: (place(*args), kill())
elif kill_in == "aside":
    fsync_folder = outputs.fsync_folder
    def fsync_then_kill(path):
        fsync_folder(path)
        if any(".replaced-" in name for name in os.listdir(path)):
            kill()
    outputs.exchange = lambda *args: False
    outputs.fsync_folder = fsync_then_kill
try:
    if cluster:
        import distributed
        with tkd.local_cluster(n_workers=2, threads_per_worker=1, processes=True) as made, \
                distributed.Client(made) as client:
            client.run(slow_down, slow)
            tkd.erode_store(**arguments)
    else:
        with dask.config.set(scheduler="threads", num_workers=2):
            tkd.erode_store(**arguments)
except Exception as error:
    print(json.dumps({"error": type(error).__name__, "errno": getattr(error, "errno", None),
                      "message": str(error)}))
    sys.exit(1)
print(json.dumps({"tasks": tasks[0]}))
"""


def start(arguments, **popen):
    arguments = {key: str(value) if isinstance(value, pathlib.Path) else value
                 for key, value in arguments.items()}
    return subprocess.Popen([sys.executable, "-c", SCRIPT, json.dumps(arguments)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def finish(process):
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("the erode_store process did not end in time")
    report = json.loads(out.splitlines()[-1]) if out.strip() else None
    return process.returncode, report, err


# A 48 x 40 grid in 8 x 8 chunks, eroded by blocks of 16 x 16 (9 tasks a
# round) in 4 rounds of 3 passes.
GRID = smooth((48, 40))
ROUNDS, TASKS_PER_ROUND = 4, 9


def run_arguments(tmp_path, **changes):
    return {"source": tmp_path / "source.zarr", "target": tmp_path / "target.zarr",
            "rate": 0.3, "iterations": 12, "passes_per_round": 3, "block": [16, 16], **changes}


@pytest.fixture
def source(tmp_path):
    make_source(tmp_path / "source.zarr", GRID, (8, 8))
    return digest(tmp_path / "source.zarr")


@pytest.mark.parametrize("number, exit_status, cluster", [
    (signal.SIGINT, -signal.SIGINT, False), (signal.SIGTERM, 128 + 15, False),
    (signal.SIGHUP, 128 + 1, False), (signal.SIGINT, -signal.SIGINT, True),
    (signal.SIGTERM, 128 + 15, True)])
def test_a_signal_mid_run_leaves_nothing(tmp_path, source, number, exit_status, cluster):
    process = start(run_arguments(tmp_path, slow=0.05, cluster=cluster))
    wait_for(lambda: (progress(tmp_path, "target.zarr") or {}).get("done", 0) >= 1,
             "the first round", process)
    process.send_signal(number)
    status, _, err = finish(process)
    assert status == exit_status, err
    if number == signal.SIGINT:
        assert "KeyboardInterrupt" in err
    # The process has ended, so every thread it had has ended too: anything
    # a task wrote after the clean-up would be here.
    assert listing(tmp_path) == ["source.zarr"]
    assert digest(tmp_path / "source.zarr") == source


def corrupt_chunk(source_path, key):
    """A compressed chunk cut in half, as an interrupted copy leaves it."""
    path = source_path / key
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])


@pytest.fixture
def client():
    with loopback_cluster() as client:
        yield client


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
def test_a_failing_task_stops_the_round_before_the_clean_up(tmp_path, request, scheduler):
    # Tasks that take a while (64 passes on blocks of 512 x 512 with a halo
    # of 128), and one chunk in a corner that only the first block reads:
    # its task fails at once while the others are still eroding.
    grid = smooth((2048, 2048), seed=1)
    source_path = tmp_path / "source.zarr"
    make_source(source_path, grid, (128, 128))
    corrupt_chunk(source_path, "0.0")
    before = digest(source_path)
    if scheduler == "distributed":
        client = request.getfixturevalue("client")

        def cpu_time():
            return client.run(time.process_time)
    else:
        def cpu_time():
            return {"this process": time.process_time()}
    settings = {"scheduler": "threads", "num_workers": 4} if scheduler == "threads" else {}
    with dask.config.set(settings), pytest.raises(ValueError) as raised:
        tkd.erode_store(source_path, tmp_path / "target.zarr", 0.3, 128, passes_per_round=64,
                        block=(512, 512))
    assert f"zarr store {source_path}: chunk 0.0 cannot be read" in str(raised.value)
    assert listing(tmp_path) == ["source.zarr"]
    # No task goes on eroding after the call (the processes that ran them
    # stay idle, and alive), and nothing comes back.
    then = cpu_time()
    time.sleep(1.0)
    now = cpu_time()
    assert now.keys() == then.keys()
    assert all(now[process] - then[process] < 0.1 for process in now)
    assert listing(tmp_path) == ["source.zarr"]
    assert digest(source_path) == before


def test_missing_chunks_are_refused_before_any_work(tmp_path):
    source_path = tmp_path / "source.zarr"
    make_source(source_path, GRID, (8, 8))
    (source_path / "2.3").unlink()
    before = digest(source_path)
    with pytest.raises(ValueError, match=rf"source {source_path}: chunk 2\.3 is missing \(1 of 30 "
                                         r"chunks are\), and zarr would read it as the fill value"):
        tkd.erode_store(source_path, tmp_path / "target.zarr", 0.3, 2)
    assert listing(tmp_path) == ["source.zarr"]
    assert digest(source_path) == before


@pytest.mark.parametrize("moment", ["round 0", "round 2", "rename", "place", "aside"])
def test_a_killed_run_resumes_where_it_stopped(tmp_path, source, moment):
    # With overwrite=True over an older result, so that the last two moments
    # fall just before and just after the exchange with it.
    make_source(tmp_path / "target.zarr", np.zeros((4, 4)), (4, 4))
    old = digest(tmp_path / "target.zarr")
    arguments = run_arguments(tmp_path, overwrite=True)
    if moment.startswith("round"):
        process = start({**arguments, "slow": 0.05})
        wait_for(lambda: (progress(tmp_path, "target.zarr") or {}).get("done", -1)
                 >= int(moment[-1]), moment, process)
        process.send_signal(signal.SIGKILL)
    else:
        process = start({**arguments, "kill_in": moment})
    status, _, err = finish(process)
    assert status == -signal.SIGKILL, err
    done = progress(tmp_path, "target.zarr")["done"]
    assert done >= int(moment[-1]) if moment.startswith("round") else done == ROUNDS
    # A complete result is always there under a name to keep: the old
    # target until the exchange, then the new; where there is no exchange,
    # the old one as <target>.replaced-<id> for a moment.
    expected = whole(GRID, 0.3, 12)
    if moment == "place":
        assert zarr.open_array(str(tmp_path / "target.zarr"), mode="r")[...].tobytes() == \
            expected.tobytes()
    elif moment == "aside":
        [replaced] = tmp_path.glob("target.zarr.replaced-*")
        assert digest(replaced) == old and not (tmp_path / "target.zarr").exists()
    else:
        assert digest(tmp_path / "target.zarr") == old

    status, report, err = finish(start(arguments))
    assert status == 0, err
    assert report["tasks"] == (ROUNDS - done) * TASKS_PER_ROUND
    result = zarr.open_array(str(tmp_path / "target.zarr"), mode="r")
    assert result[...].tobytes() == expected.tobytes()
    assert listing(tmp_path) == ["source.zarr", "target.zarr"]
    assert digest(tmp_path / "source.zarr") == source


@pytest.mark.parametrize("change", [
    {"rate": 0.25}, {"iterations": 9}, {"passes_per_round": 4}, "the source"])
def test_a_rerun_with_other_arguments_starts_afresh(tmp_path, source, change):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    arguments = run_arguments(tmp_path, scratch_dir=scratch)
    process = start({**arguments, "slow": 0.05})
    wait_for(lambda: (progress(tmp_path, "target.zarr") or {}).get("done", 0) >= 2, "two rounds",
             process)
    process.send_signal(signal.SIGKILL)
    finish(process)
    assert [name.rpartition("-")[0] for name in listing(tmp_path, scratch)] == \
        ["", "", "target.zarr.partial", "target.zarr.scratch"]

    grid = GRID
    if change == "the source":
        grid = GRID + 1.0
        zarr.open_array(str(tmp_path / "source.zarr"), mode="r+")[...] = grid
    else:
        arguments.update(change)
    status, report, err = finish(start(arguments))
    assert status == 0, err
    rounds = -(-arguments["iterations"] // arguments["passes_per_round"])
    assert report["tasks"] == rounds * TASKS_PER_ROUND
    result = zarr.open_array(str(tmp_path / "target.zarr"), mode="r")
    assert result[...].tobytes() == whole(grid, arguments["rate"], arguments["iterations"]).tobytes()
    assert listing(tmp_path, scratch) == ["scratch", "source.zarr", "target.zarr"]
    if change != "the source":
        assert digest(tmp_path / "source.zarr") == source


def test_two_runs_on_one_target(tmp_path, source):
    gate = tmp_path.parent / f"{tmp_path.name}-gate"
    first = start(run_arguments(tmp_path, gate=str(gate)))
    wait_for(lambda: progress(tmp_path, "target.zarr") is not None, "the first run", first)
    # A second run while the first works is refused, and touches nothing.
    status, report, _ = finish(start(run_arguments(tmp_path)))
    assert status == 1 and report["error"] == "FileExistsError"
    assert "is being written by another erode_store run" in report["message"]
    # A target that appears meanwhile is not replaced.
    (tmp_path / "target.zarr").mkdir()
    (tmp_path / "target.zarr" / "mine").write_text("kept")
    gate.touch()
    status, report, _ = finish(first)
    assert status == 1 and report["error"] == "FileExistsError"
    assert f"target {tmp_path / 'target.zarr'} appeared while this run was working" \
        in report["message"]
    assert listing(tmp_path) == ["source.zarr", "target.zarr"]
    assert listing(tmp_path / "target.zarr") == ["mine"]
    assert digest(tmp_path / "source.zarr") == source


@contextlib.contextmanager
def mounted(folder, options):
    """A tmpfs of our own at `folder`: where mounting is not allowed the
    test is skipped (the file-size limit cases below run everywhere)."""
    folder.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)],
                          capture_output=True, text=True, timeout=TIMEOUT)
    if made.returncode:
        pytest.skip(f"cannot mount a tmpfs here: {made.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], capture_output=True, timeout=TIMEOUT)


def set_file_size_limit():
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


# fault, the folder it hits, errno, what the message says about that folder
FOLDER_FAULTS = {
    "target's folder full": ("size=64k", "target", errno.ENOSPC, "is full"),
    "scratch folder full": ("size=64k", "scratch", errno.ENOSPC, "is full"),
    "target's folder read-only": ("size=64k,ro", "target", errno.EROFS,
                                  "is on a read-only file system"),
    "scratch folder read-only": ("size=64k,ro", "scratch", errno.EROFS,
                                 "is on a read-only file system"),
    "target's file size limit": (None, "target", errno.EFBIG, "does not take a file this large"),
    "scratch file size limit": (None, "scratch", errno.EFBIG, "does not take a file this large"),
}


@pytest.mark.parametrize("case", FOLDER_FAULTS.values(), ids=FOLDER_FAULTS.keys())
def test_a_full_or_read_only_folder_is_named(tmp_path, case):
    options, hit, code, says = case
    # Raw 32 x 32 chunks of 8 KiB: more than the file size limit, and a
    # grid of 128 KiB, more than the small file systems hold.
    make_source(tmp_path / "source.zarr", smooth((128, 128)), (32, 32), compressor=None)
    before = digest(tmp_path / "source.zarr")
    folders = {"target": tmp_path / "out", "scratch": tmp_path / "scratch"}
    with contextlib.ExitStack() as stack:
        for name, folder in folders.items():
            if name == hit and options:
                stack.enter_context(mounted(folder, options))
            else:
                folder.mkdir()
        # One round writes only the target's store; the first of two writes
        # only the scratch store.
        arguments = {"source": tmp_path / "source.zarr", "target": folders["target"] / "t.zarr",
                     "rate": 0.3, "iterations": 2, "passes_per_round": 2 if hit == "target" else 1,
                     "block": [64, 64],
                     "compressor": None, "scratch_dir": folders["scratch"]}
        status, report, err = finish(start(arguments, preexec_fn=None if options else
                                           set_file_size_limit))
        assert status == 1, err
        assert report["errno"] == code
        role = "the target's folder" if hit == "target" else "the scratch folder"
        assert f"{role} {folders[hit]} {says}" in report["message"]
        assert listing(*folders.values()) == []
    assert listing(tmp_path) == ["out", "scratch", "source.zarr"]
    assert digest(tmp_path / "source.zarr") == before


@pytest.mark.parametrize("changes, error, message", [
    ({"scratch_dir": "source.zarr"}, ValueError, "scratch_dir .* is inside the source store"),
    ({"scratch_dir": "nowhere"}, FileNotFoundError, "scratch_dir is not a folder"),
    ({"target": "nowhere/target.zarr"}, FileNotFoundError, "the folder of target does not exist"),
    ({"target": "source.zarr/target.zarr"}, ValueError, "overlaps the source store"),
])
def test_arguments_are_checked_before_anything_is_made(tmp_path, source, changes, error,
                                                        message):
    arguments = run_arguments(tmp_path, **{key: tmp_path / value for key, value in changes.items()})
    with pytest.raises(error, match=message):
        tkd.erode_store(**arguments)
    assert listing(tmp_path) == ["source.zarr"]
    assert digest(tmp_path / "source.zarr") == source


def test_an_old_target_left_aside_is_put_back(tmp_path, source):
    # As a run killed between its two renames left it (in the layout of
    # earlier versions too): the old result aside, the new one in a
    # partial store, no target.
    make_source(tmp_path / "target.zarr.replaced-1a2b/old", np.ones((4, 4)), (4, 4))
    old = digest(tmp_path / "target.zarr.replaced-1a2b/old")
    make_source(tmp_path / "target.zarr.partial-3c4d", GRID, (8, 8))
    with pytest.raises(FileExistsError, match="exists; pass overwrite=True"):
        tkd.erode_store(**run_arguments(tmp_path))
    assert digest(tmp_path / "target.zarr") == old
    assert listing(tmp_path) == ["source.zarr", "target.zarr"]
    assert digest(tmp_path / "source.zarr") == source
