"""Camera masks through the binding, bit for bit against the cases that the
C++ suite pins down."""
import numpy as np
import pytest

EXPORTS = ["camera_mask_perspective", "camera_mask_ortho"]
IDENTITY = np.eye(4)
# Perspective view rectangle x, y in [-1, 1] one unit in front of the camera;
# the orthographic camera reads the same values as edges x = +-1, y = +-1.
UNIT_FRAME = np.array([1, 1, -1, 1, -1, -1, -1, -1, -1], dtype=np.float64)
JUST_BELOW_NEAR_BAND = np.nextafter(0.001, 0.0)

# point (x, y, z, w), perspective mask, orthographic mask
UNIT_FRAME_CASES = [
    ((0, 0, -1, 1), 1.0, 1.0),
    ((2, 0, -2, 1), 1.0, 0.0),          # right edge of the widened view
    ((-2, 0, -2, 1), 1.0, 0.0),
    ((0, 3, -3, 1), 1.0, 0.0),
    ((0, -3, -3, 1), 1.0, 0.0),
    ((2, 2, -2, 1), 1.0, 0.0),
    ((2.1, 0, -2, 1), 0.0, 0.0),
    ((0.5, 0.5, 5, 1), 0.0, 0.0),       # behind the camera
    ((100, 100, -0.0005, 1), 1.0, 1.0),  # near band
    ((100, 100, 0.0005, 1), 1.0, 1.0),
    ((5, 5, 0, 1), 1.0, 1.0),
    ((0, 0, -0.0, 1), 1.0, 1.0),
    ((100, 0, -0.001, 1), 0.0, 0.0),    # band edge is outside the band
    ((100, 0, -JUST_BELOW_NEAR_BAND, 1), 1.0, 1.0),
    ((0, 0, 0.001, 1), 0.0, 0.0),
    ((0, 0, JUST_BELOW_NEAR_BAND, 1), 1.0, 1.0),
    ((np.nan, 0, -1, 1), 0.0, 0.0),
    ((0, 0, -1, np.nan), 0.0, 0.0),
    ((np.inf, 0, -1, 1), 0.0, 0.0),
    ((1.5, 0, -1, 2), 0.0, 0.0),        # w scales the translation only
]


def expected_bits(values):
    return np.array(values, dtype=np.float64).tobytes()


@pytest.mark.parametrize("export,column", [("camera_mask_perspective", 1), ("camera_mask_ortho", 2)])
def test_unit_frame_cases_bit_for_bit(libs, export, column):
    points = np.array([case[0] for case in UNIT_FRAME_CASES], dtype=np.float64)
    mask = getattr(libs, export)(points, UNIT_FRAME, IDENTITY)
    assert mask.tobytes() == expected_bits([case[column] for case in UNIT_FRAME_CASES])


@pytest.mark.parametrize("export", EXPORTS)
def test_summation_order_of_the_transform(libs, export):
    # Rows summed left to right: 1 + 2^-53 + 2^-53 rounds to 1 twice, while
    # 2^-53 + 2^-53 + 1 reaches 1 + 2^-52, just past the right edge.
    frame = np.array([1, 1, -1, 1, 0, -1, 0, 0, -1], dtype=np.float64)
    tiny = 2.0**-53
    point = np.ones((1, 4))
    for row0, seen in [((1, tiny, tiny, 0), 1.0), ((tiny, tiny, 1, 0), 0.0)]:
        matrix = np.array([row0, (0, 0, 0, 0.5), (0, 0, -1, 0), (0, 0, 0, 1)], dtype=np.float64)
        assert getattr(libs, export)(point, frame, matrix).tobytes() == expected_bits([seen])


def test_perspective_edges_divide_in_their_own_order(libs):
    frame = np.array([0.9, 0.9, -0.9, 0.9, -0.9, -0.9, -0.9, -0.9, -0.9], dtype=np.float64)
    points = np.array([(-3.1, 0, -3.1, 1), (0, -3.1, -3.1, 1), (3.1, 0, -3.1, 1), (0, 3.1, -3.1, 1)],
                      dtype=np.float64)
    mask = libs.camera_mask_perspective(points, frame, IDENTITY)
    assert mask.tobytes() == expected_bits([0.0, 0.0, 1.0, 1.0])


@pytest.mark.parametrize("export", EXPORTS)
def test_depth_from_a_translated_camera(libs, export):
    matrix = np.eye(4)
    matrix[2] = (0, 0, 1, -1)
    points = np.array([(0, 0, 0, 1), (7, 0, 0, 0), (0, 0, 0, -1)], dtype=np.float64)
    mask = getattr(libs, export)(points, UNIT_FRAME, matrix)
    assert mask.tobytes() == expected_bits([1.0, 1.0, 0.0])


@pytest.mark.parametrize("export", EXPORTS)
def test_accepted_forms_give_the_same_mask(libs, export):
    """(N, 3) points mean w = 1, a 3x3 frame is the 9 values, and out= gets
    the very mask that a new array would."""
    call = getattr(libs, export)
    points4 = np.array([case[0] for case in UNIT_FRAME_CASES if case[0][3] == 1], dtype=np.float64)
    points3 = points4[:, :3].copy()
    reference = call(points4, UNIT_FRAME, IDENTITY)
    assert call(points3, UNIT_FRAME.reshape(3, 3), IDENTITY).tobytes() == reference.tobytes()
    assert points3.tobytes() == points4[:, :3].tobytes()  # input only read
    out = np.full(len(points4), 7.0)
    assert call(points4, UNIT_FRAME, IDENTITY, out=out) is out
    assert out.tobytes() == reference.tobytes()


@pytest.mark.parametrize("export", EXPORTS)
def test_no_points(libs, export):
    mask = getattr(libs, export)(np.empty((0, 4)), UNIT_FRAME, IDENTITY)
    assert mask.shape == (0,) and mask.dtype == np.float64
