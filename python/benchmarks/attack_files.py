"""Attacks the file safety of the command line and of erode_store from
outside, with real faults: a full disk (a small tmpfs for the output and the
scratch folder), a file size limit (RLIMIT_FSIZE), stop signals and SIGKILL
at random moments, an address-space limit, and two writers of one new
target.  Needs root (it mounts tmpfs).

    NUMERIC_LIB_DIR=build/release/lib PYTHONPATH=python \
        python3 python/benchmarks/attack_files.py WORK [--runs 30] [--modes ...] [--faults ...]

Every run is checked: the input's bytes are unchanged; a failure is one line
(`terrainkit: error: ...` or `terrainkit: stopped by ...`) with a documented
status and no traceback; the target is the whole reference result or absent
(or as it was); nothing but the input and the target is left in the folders,
except the partial files of a killed run, which the next run on the same
target must remove.  A table of mode x fault -> runs, failures is printed;
the failures are listed with their stderr in WORK/failures.txt.
"""

import argparse
import collections
import hashlib
import json
import os
import pathlib
import random
import resource
import shutil
import signal
import subprocess
import sys
import time

SIDE = 768
PASSES = 400
EYE = ["--eye", "500100", "3999900", "600", "--target", "503000", "3996000", "100", "--fov", "60"]
STATUSES = {0, 1, 2, 130, 143, -signal.SIGKILL}

STORE_DRIVER = r"""
import json, signal, sys
arguments = json.loads(sys.argv[1])


def end(number, frame):
    raise SystemExit(128 + number)


signal.signal(signal.SIGTERM, end)
try:
    import dask
    import terrainkit.dask as tkd
    with dask.config.set(scheduler="threads", num_workers=2):
        tkd.erode_store(**arguments)
except KeyboardInterrupt:
    print("terrainkit: stopped by SIGINT", file=sys.stderr)
    sys.exit(130)
except SystemExit:
    print("terrainkit: stopped by SIGTERM", file=sys.stderr)
    raise
except MemoryError:
    print("terrainkit: error: MemoryError", file=sys.stderr)
    sys.exit(1)
except Exception as error:
    print(f"terrainkit: error: {type(error).__name__}: {' '.join(str(error).split())}", file=sys.stderr)
    sys.exit(1)
"""


def digest(path):
    path = pathlib.Path(path)
    if path.is_dir():
        sha = hashlib.sha256()
        for file in sorted(p for p in path.rglob("*") if p.is_file()):
            sha.update(str(file.relative_to(path)).encode() + b"\0" + file.read_bytes())
        return sha.hexdigest()
    return hashlib.sha256(path.read_bytes()).hexdigest()


def make_input(folder):
    import numpy as np
    import rasterio
    from rasterio.transform import from_origin
    rng = np.random.default_rng(1)
    rows, columns = np.indices((SIDE, SIDE))
    heights = np.sin(rows / 37.0) * 80 + np.cos(columns / 23.0) * 60 + rng.random((SIDE, SIDE)) * 5 + 200
    tif = folder / "in.tif"
    with rasterio.open(tif, "w", driver="GTiff", width=SIDE, height=SIDE, count=1, dtype="float64",
                       transform=from_origin(500000, 4000000, 10, 10), crs="EPSG:32633", nodata=-9999) as out:
        out.write(heights, 1)
    import zarr
    store = zarr.open_array(str(folder / "in.zarr"), mode="w", shape=heights.shape, chunks=(128, 128),
                            dtype="<f8")
    store[...] = heights
    return tif, folder / "in.zarr"


class Mode:
    def __init__(self, name, output, arguments, store=False):
        self.name, self.output, self.arguments, self.store = name, output, arguments, store

    def argv(self, source, target, scratch, overwrite=False):
        if self.store:
            call = {"source": str(source), "target": str(target), "rate": 0.1, "iterations": 40,
                    "passes_per_round": 10, "scratch_dir": str(scratch), "overwrite": overwrite}
            return [sys.executable, "-c", STORE_DRIVER, json.dumps(call)]
        return [sys.executable, "-m", "terrainkit",
                *self.arguments(str(source), str(target), str(scratch)), *(["--overwrite"] * overwrite)]


MODES = {
    "erode": Mode("erode", "out.tif", lambda s, t, x: ["erode", s, t, "--passes", str(PASSES)]),
    "erode-windows": Mode("erode-windows", "out.tif", lambda s, t, x: [
        "erode", s, t, "--passes", str(PASSES // 4), "--max-memory", "6M", "--scratch-dir", x]),
    "view-png": Mode("view-png", "x.png", lambda s, t, x: ["view", s, *EYE, "--out", t]),
    "view-mask": Mode("view-mask", "mask.tif", lambda s, t, x: ["view", s, *EYE, "--out", t]),
    "erode_store": Mode("erode_store", "out.zarr", None, store=True),
}


class Campaign:
    def __init__(self, work):
        self.work = work
        self.tif, self.zarr = make_input(work)
        self.hashes = {self.tif: digest(self.tif), self.zarr: digest(self.zarr)}
        self.table = collections.defaultdict(lambda: [0, 0])
        self.statuses = collections.defaultdict(collections.Counter)
        self.failures = []
        self.reference = {}
        self.durations = {}

    def source(self, mode):
        return self.zarr if mode.store else self.tif

    def folders(self, name):
        out = self.work / name
        shutil.rmtree(out, ignore_errors=True)
        (out / "out").mkdir(parents=True)
        (out / "scratch").mkdir()
        return out / "out", out / "scratch"

    def launch(self, mode, target, scratch, limits=(), overwrite=False):
        def preexec():
            # The campaign may run in the background, where SIGINT is ignored
            # and would stay so in the runs.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            for which, value in limits:
                resource.setrlimit(which, (value, value))
        return subprocess.Popen(mode.argv(self.source(mode), target, scratch, overwrite), cwd=self.work,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=preexec,
                                start_new_session=True)

    def finish(self, process, seconds=180):
        try:
            out, err = process.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            err += "\n[campaign: timed out]"
        return process.returncode, out, err

    def prepare(self):
        for mode in MODES.values():
            out, scratch = self.folders(f"ref-{mode.name}")
            started = time.monotonic()
            status, _, err = self.finish(self.launch(mode, out / mode.output, scratch))
            self.durations[mode.name] = time.monotonic() - started
            assert status == 0, (mode.name, err)
            self.reference[mode.name] = digest(out / mode.output)

    # -- the checks ------------------------------------------------------------

    def check(self, mode, fault, target, status, err, previous=None, folders=(), killed=False):
        problems = []
        for path, hashed in self.hashes.items():
            if digest(path) != hashed:
                problems.append(f"input {path.name} changed")
        if "Traceback" in err:
            problems.append("a traceback")
        # A signal in the first few tens of milliseconds, before the
        # interpreter has run any of the package, ends the process by the
        # signal's default action: nothing is written, and the table's
        # statuses show it (-15, -2).
        early = status in (-signal.SIGTERM, -signal.SIGINT) and not err.strip()
        if status not in STATUSES and not early:
            problems.append(f"status {status}")
        lines = [line for line in err.splitlines() if line.strip()]
        if status not in (0, -signal.SIGKILL) and not early:
            if len(lines) != 1 or not (lines[0].startswith("terrainkit: error: ")
                                       or lines[0].startswith("terrainkit: stopped by ")):
                problems.append(f"{len(lines)} lines on stderr")
        if status == 0 and any(not line.endswith("was written in full; kept") for line in lines):
            problems.append("stderr on success")
        exists = os.path.lexists(target)
        if status == 0:
            if not exists or digest(target) != self.reference[mode.name]:
                problems.append("success without the whole result")
        elif exists and digest(target) not in (previous, self.reference[mode.name] if status < 0 else previous):
            problems.append("target half-written or changed")
        left = [f"{folder.name}/{name}" for folder in folders for name in os.listdir(folder)
                if name != pathlib.Path(target).name]
        if left and not killed:
            problems.append(f"left {left}")
        self.count(mode, fault, problems, status, err)
        return left

    def count(self, mode, fault, problems, status, err):
        entry = self.table[(mode.name, fault)]
        entry[0] += 1
        self.statuses[(mode.name, fault)][str(status)] += 1
        if problems:
            entry[1] += 1
            self.failures.append(f"{mode.name} / {fault}: status {status}: {'; '.join(problems)}\n{err}\n")

    def cleanup_run(self, mode, fault, target, scratch, folders):
        """The next run on the target after a kill: it removes what was left
        and ends with the whole result."""
        if os.path.lexists(target):
            return
        status, _, err = self.finish(self.launch(mode, target, scratch))
        self.check(mode, fault + " (next run)", target, status, err, folders=folders)

    # -- the faults ------------------------------------------------------------

    def full_disk(self, mode, sizes, on="out"):
        for size in sizes:
            out, scratch = self.folders("disk")
            small = out if on == "out" else scratch
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(small)], check=True)
            try:
                target = out / mode.output
                status, _, err = self.finish(self.launch(mode, target, scratch))
                self.check(mode, f"full disk ({on})", target, status, err, folders=(out, scratch))
            finally:
                subprocess.run(["umount", "-l", str(small)], check=True)

    def file_size(self, mode, sizes):
        for size in sizes:
            out, scratch = self.folders("fsize")
            target = out / mode.output
            status, _, err = self.finish(self.launch(mode, target, scratch, [(resource.RLIMIT_FSIZE, size)]))
            self.check(mode, "RLIMIT_FSIZE", target, status, err, folders=(out, scratch))

    def address_space(self, mode, sizes):
        for size in sizes:
            out, scratch = self.folders("vm")
            target = out / mode.output
            status, _, err = self.finish(self.launch(mode, target, scratch, [(resource.RLIMIT_AS, size)]))
            self.check(mode, "RLIMIT_AS", target, status, err, folders=(out, scratch))

    def signals(self, mode, number, runs, rng, overwrite_existing=False):
        name = f"{signal.Signals(number).name}{' over old' if overwrite_existing else ''}"
        for _ in range(runs):
            out, scratch = self.folders("signal")
            target = out / mode.output
            previous = None
            if overwrite_existing:
                if mode.store:
                    shutil.copytree(self.work / f"ref-{mode.name}" / "out" / mode.output, target)
                else:
                    target.write_bytes(b"the user's old file\n" * 1000)
                previous = digest(target)
            process = self.launch(mode, target, scratch, overwrite=overwrite_existing)
            time.sleep(rng.uniform(0.0, 1.2 * self.durations[mode.name]))
            try:
                os.kill(process.pid, number)
            except ProcessLookupError:
                pass
            status, _, err = self.finish(process)
            killed = status == -signal.SIGKILL
            left = self.check(mode, name, target, status, err, previous, folders=(out, scratch), killed=killed)
            if killed and not overwrite_existing:
                self.cleanup_run(mode, name, target, scratch, (out, scratch))

    def two_writers(self, mode, runs):
        for _ in range(runs):
            out, scratch = self.folders("pair")
            target = out / mode.output
            first, second = (self.launch(mode, target, scratch) for _ in range(2))
            ended = [self.finish(first), self.finish(second)]
            statuses = sorted(status for status, _, _ in ended)
            problems = []
            if statuses != [0, 1]:
                problems.append(f"statuses {statuses}")
            if not target.exists() or digest(target) != self.reference[mode.name]:
                problems.append("no whole result")
            left = [n for f in (out, scratch) for n in os.listdir(f) if n != target.name]
            if left:
                problems.append(f"left {left}")
            if any("Traceback" in err for _, _, err in ended):
                problems.append("a traceback")
            self.count(mode, "two writers", problems, statuses, "\n".join(err for _, _, err in ended))

    def report(self):
        print(f"{'mode':<15} {'fault':<34} {'runs':>5} {'failed':>7}  statuses")
        for (mode, fault), (runs, failed) in sorted(self.table.items()):
            seen = ", ".join(f"{status}x{count}" for status, count in sorted(self.statuses[(mode, fault)].items()))
            print(f"{mode:<15} {fault:<34} {runs:>5} {failed:>7}  {seen}")
        (self.work / "failures.txt").write_text("\n".join(self.failures))
        print(f"{len(self.failures)} failures; see {self.work / 'failures.txt'}")


FAULTS = ["disk", "fsize", "vm", "signals", "pairs"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("work", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=30, help="signal runs per mode")
    parser.add_argument("--modes", nargs="+", default=list(MODES), choices=list(MODES))
    parser.add_argument("--faults", nargs="+", default=FAULTS, choices=FAULTS)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    options.work.mkdir(parents=True, exist_ok=True)
    rng = random.Random(options.seed)
    campaign = Campaign(options.work)
    campaign.prepare()
    for name in options.modes:
        mode = MODES[name]
        if "disk" in options.faults:
            campaign.full_disk(mode, ["4k", "64k", "512k", "2m", "4m"])
            if name in ("erode-windows", "erode_store"):
                campaign.full_disk(mode, ["4k", "512k", "2m", "4m"], on="scratch")
        if "fsize" in options.faults:
            campaign.file_size(mode, [0, 4096, 65536, 1 << 20, 4 << 20])
        if "vm" in options.faults:
            campaign.address_space(mode, [size << 20 for size in (30, 60, 150, 200, 400, 700, 1000, 2500)])
        if "signals" in options.faults:
            share = max(1, options.runs // 3)
            for number in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
                campaign.signals(mode, number, share, rng)
            campaign.signals(mode, signal.SIGKILL, max(1, share // 2), rng, overwrite_existing=True)
        if "pairs" in options.faults:
            campaign.two_writers(mode, 5)
        campaign.report()


if __name__ == "__main__":
    main()
