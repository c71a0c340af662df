"""Erosion, make_copy and get_surrounding_ind through the binding, bit for
bit against the cases that the C++ suite pins down."""
import struct

import numpy as np
import pytest

import terrainkit

NAN = float("nan")

# rows, rate, passes, heights after
EROSION_CASES = [
    pytest.param([[3, 2, 0]], 0.5, 1, [[2.5, 1.5, 1.0]], id="row decides on the snapshot"),
    pytest.param([[5, 4], [4, 1]], 0.5, 1, [[3, 2.5], [2.5, 6]], id="diagonal takes from three"),
    pytest.param([[0, 0, 0], [0, 9, 0], [0, 0, 0]], 0.5, 1, [[4.5, 0, 0], [0, 4.5, 0], [0, 0, 0]],
                 id="peak tie goes to code 0"),
    pytest.param([[5, 1]], 1.0, 1, [[1, 5]], id="rate 1 swaps a pair"),
    pytest.param([[5], [1]], 0.5, 1, [[3], [3]], id="column levels"),
    pytest.param([[5, NAN, 0]], 0.5, 1, [[5, NAN, 0]], id="NaN cell separates"),
    pytest.param([[NAN, 5, 0]], 0.5, 1, [[NAN, 2.5, 2.5]], id="NaN cell never chosen"),
    pytest.param([[3, 2, 0]], NAN, 1, [[NAN, NAN, NAN]], id="NaN rate"),
    pytest.param([[3, 2, 0]], 0.5, 0, [[3, 2, 0]], id="no passes"),
    pytest.param([[3, 2, 0]], 0.5, -5, [[3, 2, 0]], id="negative passes run none"),
    pytest.param([[3, 2, 0]], 0.5, 2, [[2.0, 1.75, 1.25]], id="second pass starts from the first"),
]


@pytest.mark.parametrize("rows,rate,passes,after", EROSION_CASES)
def test_erosion_bit_for_bit(libs, rows, rate, passes, after):
    heights = np.array(rows, dtype=np.float64)
    assert libs.erode(heights, rate, passes) is None
    assert heights.tobytes() == np.array(after, dtype=np.float64).tobytes()


def test_erosion_writes_through_a_view_into_the_callers_array(libs):
    """A C-contiguous block of rows is eroded where it lies; the rows
    around it are not touched."""
    terrain = np.zeros((5, 3))
    terrain[1:4] = [[0, 0, 0], [0, 9, 0], [0, 0, 0]]
    terrain[0] = terrain[4] = 100.0
    libs.erode(terrain[1:4], 0.5, 1)
    assert terrain.tobytes() == np.array(
        [[100] * 3, [4.5, 0, 0], [0, 4.5, 0], [0, 0, 0], [100] * 3], dtype=np.float64).tobytes()


def test_erosion_keeps_the_total_to_rounding(libs):
    rng = np.random.default_rng(5)
    heights = rng.random((64, 48)) * 100.0
    before = heights.copy()
    libs.erode(heights, 0.25, 30)
    assert heights.sum() == pytest.approx(before.sum(), rel=1e-12)
    assert np.abs(heights - before).max() > 1.0


def test_make_copy_keeps_every_bit_pattern(libs):
    signalling_nan = struct.unpack("<d", struct.pack("<Q", 0x7FF4000000000001))[0]
    values = np.array([1.5, -0.0, signalling_nan, np.inf])
    copy = libs.make_copy(values)
    assert copy.tobytes() == values.tobytes()
    assert copy.dtype == np.float64 and copy.flags.c_contiguous and copy.flags.writeable
    assert not np.may_share_memory(copy, values)
    copy[0] = 9.0
    assert values[0] == 1.5


def test_make_copy_counts_and_block_lifetime(libs):
    values = np.arange(6.0)
    assert libs.make_copy(values, 4).tolist() == [0, 1, 2, 3]
    assert libs.make_copy(values, 0).shape == (0,)
    assert libs.make_copy(np.empty(0)).shape == (0,)
    # A view of the copy keeps the library's block alive after the copy
    # itself is gone.
    tail = libs.make_copy(values)[3:]
    for _ in range(100):
        libs.make_copy(np.full(6, -1.0))
    assert tail.tolist() == [3, 4, 5]


NEIGHBOURS_OF_20_10 = [(19, 9), (20, 9), (21, 9), (19, 10), (21, 10), (19, 11), (20, 11), (21, 11)]


@pytest.mark.parametrize("direction", range(8))
def test_get_surrounding_ind_reading_order(libs, direction):
    for width in (0, 5, -7):
        result = libs.get_surrounding_ind((-4, 99), 10, 20, direction, width)
        assert isinstance(result, terrainkit.grid_point)
        assert (result.x, result.y) == NEIGHBOURS_OF_20_10[direction]


def test_get_surrounding_ind_wraps_at_the_ends(libs):
    top = 2**31 - 1
    bottom = -(2**31)
    assert libs.get_surrounding_ind((0, 0), 0, top, 4, 0) == (bottom, 0)
    assert libs.get_surrounding_ind((0, 0), top, 0, 6, 0) == (0, bottom)
    assert libs.get_surrounding_ind(terrainkit.grid_point(3, 4), bottom, bottom, 0, 0) == (top, top)
