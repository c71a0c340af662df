"""Every bad argument ends in a TypeError or ValueError that names it, before
any native code runs, and leaves the caller's arrays as they were."""
import os
import pathlib
import re
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided


def caller_arrays():
    """The arrays a caller owns; every bad argument below is made from these
    (as a view) or is a new array of its own."""
    return {
        "points": np.arange(12.0).reshape(3, 4),
        "frame": np.array([1, 1, -1, 1, -1, -1, -1, -1, -1], dtype=np.float64),
        "matrix": np.eye(4),
        "out": np.full(3, 7.0),
        "wide": np.arange(24.0).reshape(3, 8),
        "heights": np.arange(12.0).reshape(3, 4),
        "bytes": np.zeros(8 * 16 + 1, dtype=np.uint8),
    }


def read_only(array):
    array.flags.writeable = False
    return array


def unaligned(a, shape):
    return a["bytes"][1:1 + 8 * int(np.prod(shape))].view(np.float64).reshape(shape)


def masked(array):
    """A masked array over the caller's memory, with its first value masked."""
    mask = np.zeros(array.shape, dtype=bool)
    mask.flat[0] = True
    return np.ma.masked_array(array, mask=mask, copy=False)


class Lying(np.ndarray):
    """A subclass whose attributes claim a far larger array than its memory."""

    @property
    def shape(self):
        return (4000,) * np.ndarray.shape.__get__(self).__len__()

    @property
    def size(self):
        return 4000 ** len(self.shape)

    @property
    def strides(self):
        return (8,) * len(self.shape)


def lying(array):
    return array.view(Lying)


def mask_case(export, *, points=None, frame=None, matrix=None, out=None, threads=1):
    """A mask call in which the named arguments are replaced by bad ones."""
    def call(libs, a):
        arguments = [
            a["points"] if points is None else points(a),
            a["frame"] if frame is None else frame(a),
            a["matrix"] if matrix is None else matrix(a),
        ]
        return getattr(libs, export)(*arguments, out=a["out"] if out is None else out(a),
                                     threads=threads)
    return call


# error, message, bad argument (as a mask_case keyword)
MASK_CASES = [
    (TypeError, "points must be a numpy.ndarray", dict(points=lambda a: a["points"].tolist())),
    (TypeError, "points must have dtype float64 or float32", dict(points=lambda a: a["points"].astype(np.float16))),
    (TypeError, "points must have dtype float64", dict(points=lambda a: a["points"].astype(">f8"))),
    (TypeError, "points must have dtype float64", dict(points=lambda a: a["points"].astype(np.int64))),
    (ValueError, r"points must have shape \(N, 4\) or \(N, 3\)", dict(points=lambda a: a["wide"][:, :5].copy())),
    (ValueError, r"points must have shape", dict(points=lambda a: a["points"].reshape(12))),
    (TypeError, "points must have dtype float64 or float32", dict(points=lambda a: a["points"].astype(">f4"))),
    (ValueError, "points must be C- or Fortran-contiguous", dict(points=lambda a: a["wide"][:, ::2])),
    (ValueError, "points must be C- or Fortran-contiguous", dict(points=lambda a: a["wide"][::2, :4])),
    (TypeError, "points is a numpy.ma masked array.*fill it", dict(points=lambda a: masked(a["points"]))),
    (ValueError, "points has 536870913 rows; one call takes at most 536870912",
     dict(points=lambda a: as_strided(a["points"], shape=(2**29 + 1, 4), strides=(0, 8)))),
    (ValueError, "points must be aligned", dict(points=lambda a: unaligned(a, (3, 4)))),
    (ValueError, "points must be aligned",
     dict(points=lambda a: a["bytes"][1:49].view(np.float32).reshape(3, 4))),
    (ValueError, r"frame must have shape \(9,\) or \(3, 3\)", dict(frame=lambda a: a["frame"][:8])),
    (ValueError, "frame must be C-contiguous", dict(frame=lambda a: a["frame"].reshape(3, 3).T)),
    (TypeError, "frame must have dtype float64", dict(frame=lambda a: a["frame"].astype(np.float32))),
    (TypeError, "frame must be a numpy.ndarray", dict(frame=lambda a: None)),
    (ValueError, r"world_to_camera must have shape \(4, 4\)", dict(matrix=lambda a: a["matrix"].reshape(16))),
    (ValueError, "world_to_camera must be C-contiguous", dict(matrix=lambda a: np.eye(8)[::2, ::2])),
    (ValueError, r"out must have shape \(3,\)", dict(out=lambda a: a["out"][:2])),
    (ValueError, r"out must have shape \(3,\)", dict(out=lambda a: a["out"].reshape(3, 1))),
    (TypeError, "out must have dtype float64 or bool", dict(out=lambda a: a["out"].astype(np.float32))),
    (TypeError, "out must have dtype float64 or bool", dict(out=lambda a: np.zeros(3, dtype=np.uint8))),
    (TypeError, "out is a numpy.ma masked array", dict(out=lambda a: masked(a["out"]))),
    # The shape that counts is the memory's, not what a subclass claims.
    (ValueError, r"out must have shape \(3,\), got \(2,\)", dict(out=lambda a: lying(a["out"][:2]))),
    (ValueError, r"points must have shape \(N, 4\) or \(N, 3\), got \(3, 8\)",
     dict(points=lambda a: lying(a["wide"]))),
    (TypeError, "out must be a numpy.ndarray", dict(out=lambda a: [0.0, 0.0, 0.0])),
    (ValueError, "out is read-only", dict(out=lambda a: read_only(a["out"]))),
    (ValueError, "out must be C-contiguous", dict(out=lambda a: a["wide"][0, ::3])),
    (ValueError, "out must be aligned", dict(out=lambda a: unaligned(a, (3,)))),
    (ValueError, "out must not share memory with points", dict(out=lambda a: a["points"].reshape(12)[4:7])),
    (ValueError, "out must not share memory with points",
     dict(out=lambda a: a["points"].reshape(12)[4:7].view(Lying))),
    (ValueError, "out must not share memory with points",
     dict(points=lambda a: a["bytes"][:36].view(np.float32).reshape(3, 3),
          out=lambda a: a["bytes"][32:35].view(bool))),
    (ValueError, "threads must lie in 1..", dict(threads=0)),
    (TypeError, "threads must be an integer, got float", dict(threads=2.0)),
    (TypeError, "threads must be an integer, got bool", dict(threads=True)),
]


def slumpwork_case(heights=None, rate=0.5, iterations=1):
    def call(libs, a):
        return libs.erode(a["heights"] if heights is None else heights(a), rate, iterations)
    return call


OTHER_CASES = [
    (TypeError, "heights must be a numpy.ndarray", slumpwork_case(lambda a: a["heights"].tolist())),
    (TypeError, "heights must have dtype float64", slumpwork_case(lambda a: a["heights"].astype(np.float32))),
    (ValueError, r"heights must have shape \(N, M\)", slumpwork_case(lambda a: a["heights"].reshape(12))),
    (ValueError, r"heights must have shape \(N, M\)", slumpwork_case(lambda a: a["heights"].reshape(2, 3, 2))),
    (ValueError, "heights must be C-contiguous", slumpwork_case(lambda a: a["heights"].T)),
    (ValueError, "heights must be C-contiguous", slumpwork_case(lambda a: a["wide"][:, ::2])),
    (ValueError, "heights is read-only", slumpwork_case(lambda a: read_only(a["heights"]))),
    (ValueError, "heights must be aligned", slumpwork_case(lambda a: unaligned(a, (4, 4)))),
    (TypeError, "heights is a numpy.ma masked array.*fill it.*or compress it",
     slumpwork_case(lambda a: masked(a["heights"]))),
    (ValueError, r"heights must have shape \(N, M\), got \(12,\)",
     slumpwork_case(lambda a: lying(a["heights"].reshape(12)))),
    (ValueError, "heights has 2147549184 elements; one call takes at most 2147483647",
     slumpwork_case(lambda a: as_strided(a["heights"], shape=(65536, 32769), strides=(0, 0)))),
    (TypeError, "rate must be a real number, got str", slumpwork_case(rate="0.5")),
    (TypeError, "rate must be a real number, got complex", slumpwork_case(rate=0.5j)),
    (TypeError, "rate must be a real number, got bool", slumpwork_case(rate=True)),
    (TypeError, "rate must be a real number, got NoneType", slumpwork_case(rate=None)),
    (TypeError, "rate must be a real number, got bool", slumpwork_case(rate=np.array(False))),
    (TypeError, r"rate must be a scalar, got an array of shape \(1,\)", slumpwork_case(rate=np.array([0.5]))),
    (TypeError, "rate must be a real number, got complex128", slumpwork_case(rate=np.array(0.5j))),
    (ValueError, "rate must lie within the float64 range", slumpwork_case(rate=10**400)),
    (ValueError, "rate must lie within the float64 range", slumpwork_case(rate=-(10**400))),
    (ValueError, "rate must lie within the float64 range", slumpwork_case(rate=Fraction(10**400, 3))),
    (ValueError, "rate must lie within the float64 range", slumpwork_case(rate=np.longdouble(10) ** 400)),
    (ValueError, "rate must lie within the float64 range", slumpwork_case(rate=np.array(10**400, dtype=object)[()])),
    (TypeError, r"iterations must be a scalar, got an array of shape \(1,\)",
     slumpwork_case(iterations=np.array([3]))),
    (TypeError, "iterations must be an integer, got float64", slumpwork_case(iterations=np.array(3.0))),
    (ValueError, r"iterations must lie in -2147483648..2147483647, got 2147483648",
     slumpwork_case(iterations=2**31)),
    (ValueError, "iterations must lie in", slumpwork_case(iterations=-(2**31) - 1)),
    (TypeError, "iterations must be an integer, got float", slumpwork_case(iterations=1.0)),
    (TypeError, "iterations must be an integer, got bool", slumpwork_case(iterations=True)),
    (TypeError, "iterations must be an integer, got str", slumpwork_case(iterations="3")),
    # make_copy: a negative count would make the library abort the process.
    (ValueError, "count must lie in 0..4, got -1", lambda libs, a: libs.make_copy(a["frame"][:4], -1)),
    (ValueError, "count must lie in 0..4, got 5", lambda libs, a: libs.make_copy(a["frame"][:4], 5)),
    (TypeError, "count must be an integer, got float", lambda libs, a: libs.make_copy(a["frame"], 2.0)),
    (TypeError, "values must be a numpy.ndarray", lambda libs, a: libs.make_copy([1.0, 2.0])),
    (TypeError, "values must have dtype float64", lambda libs, a: libs.make_copy(np.arange(3))),
    (ValueError, r"values must have shape \(N,\)", lambda libs, a: libs.make_copy(a["points"])),
    (ValueError, "values must be C-contiguous", lambda libs, a: libs.make_copy(a["frame"][::2])),
    (ValueError, "values has 2147483648 elements",
     lambda libs, a: libs.make_copy(as_strided(a["frame"], shape=(2**31,), strides=(0,)))),
    # An invalid direction would make the library print on the process's
    # standard output.
    (ValueError, "direction must lie in 0..7, got 8", lambda libs, a: libs.get_surrounding_ind((0, 0), 1, 1, 8, 3)),
    (ValueError, "direction must lie in 0..7, got -1", lambda libs, a: libs.get_surrounding_ind((0, 0), 1, 1, -1, 3)),
    (ValueError, "y must lie in", lambda libs, a: libs.get_surrounding_ind((0, 0), 2**31, 1, 0, 3)),
    (TypeError, "x must be an integer, got float", lambda libs, a: libs.get_surrounding_ind((0, 0), 1, 1.5, 0, 3)),
    (ValueError, "width must lie in", lambda libs, a: libs.get_surrounding_ind((0, 0), 1, 1, 0, -(2**31) - 1)),
    (TypeError, "previous must be an", lambda libs, a: libs.get_surrounding_ind((0, 0, 0), 1, 1, 0, 3)),
    (TypeError, "previous must be an", lambda libs, a: libs.get_surrounding_ind(None, 1, 1, 0, 3)),
    (ValueError, "previous y must lie in", lambda libs, a: libs.get_surrounding_ind((0, 2**31), 1, 1, 0, 3)),
]

ALL_CASES = [
    pytest.param(error, message, mask_case(export, **bad), id=f"{export}: {message}")
    for export in ("camera_mask_perspective", "camera_mask_ortho")
    for error, message, bad in MASK_CASES
] + [pytest.param(error, message, call, id=message) for error, message, call in OTHER_CASES]


@pytest.mark.parametrize("error,message,call", ALL_CASES)
def test_bad_argument_is_refused_and_nothing_changes(libs, error, message, call):
    arrays = caller_arrays()
    before = {name: array.tobytes() for name, array in arrays.items()}
    with pytest.raises(error, match=message):
        call(libs, arrays)
    assert {name: array.tobytes() for name, array in arrays.items()} == before


def test_a_lying_subclass_is_used_as_its_memory_is(libs):
    """Shape, size and strides that a subclass claims are not believed: each
    call works on the memory the array really has, and the guard cells around
    it stay as they were."""
    grid = np.full((4, 4), -5.0)
    grid[1:3] = [[3, 2, 0, 0], [5, 4, 4, 1]]
    expected = grid.copy()
    libs.erode(expected[1:3], 0.5, 2)
    libs.erode(lying(grid[1:3]), 0.5, 2)
    assert grid.tobytes() == expected.tobytes()

    points = np.array([[0, 0, -1, 1], [2, 0, -2, 1], [9, 9, 9, 9]], dtype=np.float64)
    frame = np.array([1, 1, -1, 1, -1, -1, -1, -1, -1], dtype=np.float64)
    out = np.full(5, 7.0)
    for export, seen in [("camera_mask_perspective", [1.0, 1.0]), ("camera_mask_ortho", [1.0, 0.0])]:
        mask = getattr(libs, export)(lying(points[:2]), lying(frame), lying(np.eye(4)),
                                     out=lying(out[1:3]))
        assert np.ndarray.view(mask, np.ndarray).tobytes() == np.array(seen).tobytes()
        assert out[[0, 3, 4]].tolist() == [7.0, 7.0, 7.0]


@pytest.mark.parametrize("rate,iterations", [
    (np.array(0.5), np.array(2)),
    (Fraction(1, 2), np.int16(2)),
    (np.float32(0.5), 2),
    (np.array(0.5, dtype=np.float32), np.array(2, dtype=np.uint64)),
])
def test_every_scalar_form_is_taken_alike(libs, rate, iterations):
    heights = np.array([[3.0, 2.0, 0.0]])
    libs.erode(heights, rate, iterations)
    assert heights.tolist() == [[2.0, 1.75, 1.25]]


# -- memory limits ----------------------------------------------------------
#
# Under an address-space limit (RLIMIT_AS, what a batch scheduler or `ulimit
# -v` sets), a call whose memory cannot be had raises MemoryError or
# RuntimeError and leaves the grid as it was, instead of ending the process
# (the native contract's abort) or hanging on a thread that never started.
# Each run is a child process, bounded in time: a hang fails the test.

MEMORY_LIMIT_SCRIPT = r"""
import re, resource, sys
import numpy as np
import terrainkit

libs = terrainkit.load()
grid = np.random.default_rng(3).random((1024, 1536)) * 50.0
eroded = grid.copy()
libs.erode(eroded, 0.3, 12)
values = grid[:4].reshape(-1).copy()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)


def address_space():
    status = open("/proc/self/status").read()
    return int(re.search(r"VmSize:\s+(\d+) kB", status).group(1)) * 1024


def under_limit(extra, call):
    work = grid.copy()
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, hard))
    try:
        call(work)
        outcome = "done"
    except (MemoryError, RuntimeError) as error:
        outcome = type(error).__name__ + ": " + str(error)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if outcome == "done":
        assert np.array_equal(work, eroded) or call is copy, "wrong result"
    else:
        assert np.array_equal(work, grid), "grid changed by a failed call: " + outcome
    return outcome


def copy(work):
    libs.make_copy(work.reshape(-1))


# One call's snapshot, make_copy's block, and the snapshot of erode_parallel
# on one tile that holds the whole grid, bigger than what is left.
print(under_limit(grid.nbytes // 2, lambda work: libs.erode(work, 0.3, 12)))
print(under_limit(grid.nbytes // 2, copy))
print(under_limit(grid.nbytes // 2, lambda work: terrainkit.erode_parallel(
    work, 0.3, 12, threads=8, tile_rows=work.shape[0], tile_columns=work.shape[1])))
# erode_parallel on 8 threads from no room at all to some: every call either
# erodes the grid exactly or raises.
for extra_mib in range(0, 96, 3):
    print(under_limit(extra_mib << 20, lambda work: terrainkit.erode_parallel(work, 0.3, 12, threads=8)))
"""


def test_memory_limits_raise_and_leave_the_grid(libs, tmp_path):
    package_dir = pathlib.Path(__file__).resolve().parent.parent
    library_dir = pathlib.Path(libs.library_dir).resolve()
    environment = dict(os.environ, PYTHONPATH=str(package_dir), NUMERIC_LIB_DIR=str(library_dir))
    try:
        result = subprocess.run([sys.executable, "-c", MEMORY_LIMIT_SCRIPT], capture_output=True,
                                text=True, timeout=120, cwd=tmp_path, env=environment)
    except subprocess.TimeoutExpired:
        pytest.fail("a call under a memory limit hung")
    assert result.returncode == 0, result.stderr[-3000:]
    single, copied, one_tile, *parallel = result.stdout.splitlines()
    assert re.match(r"MemoryError: heights: the snapshot that each pass takes needs a block of "
                    r"12582912 bytes \(12\.0 MiB\)", single), single
    assert re.match(r"MemoryError: values: the copy needs a block of 12582912 bytes", copied), copied
    assert one_tile.startswith("MemoryError: heights: the buffers for eroding a 1024x1536 grid"), one_tile
    assert all(line == "done" or line.startswith(("MemoryError: ", "RuntimeError: ")) for line in parallel)
    assert parallel[-1] == "done", parallel
