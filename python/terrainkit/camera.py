"""Cameras over a height grid: placing them, their view rectangles, and the
mask of the cells in view, computed on threads a block of rows at a time.

Every cell is a point at its centre, at its height: (column, row, height) for
a plain grid, map coordinates for a georeferenced one."""

import concurrent.futures
import math

import numpy as np

from .parallel import usable_cores
from .progress import QUIET

ASPECT = 4.0 / 3.0
# Cells per block of the masks: points of 8 MiB, small enough to stay in the
# cache of a core, large enough that a native call outweighs the Python
# around it.
_BLOCK_CELLS = 1 << 18


def look_at(eye, target):
    """World-to-camera matrix of a camera at `eye` looking at `target`, with
    world z up (or the -y direction, looking straight down or up)."""
    eye, target = np.asarray(eye, dtype=np.float64), np.asarray(target, dtype=np.float64)
    forward = target - eye
    if not np.linalg.norm(forward) > 0:
        raise ValueError("camera eye and target must differ")
    forward /= np.linalg.norm(forward)
    up = np.array([0.0, 0.0, 1.0])
    if np.linalg.norm(np.cross(forward, up)) < 1e-9:
        up = np.array([0.0, -1.0, 0.0])
    right = np.cross(forward, up)
    right /= np.linalg.norm(right)
    true_up = np.cross(right, forward)
    matrix = np.eye(4)
    for row, axis in enumerate((right, true_up, -forward)):
        matrix[row, :3] = axis
        matrix[row, 3] = -axis @ eye
    return matrix


def view_frame(half_height, aspect=ASPECT):
    """Corners of a view rectangle one unit in front of the camera: on the
    top edge, bottom-right, on the left edge."""
    half_width = aspect * half_height
    return np.array([0.0, half_height, -1.0, half_width, -half_height, -1.0, -half_width, 0.0, -1.0])


def perspective_frame(field_of_view, aspect=ASPECT):
    """View rectangle of a perspective camera with this vertical field of
    view in degrees."""
    return view_frame(math.tan(math.radians(field_of_view) / 2.0), aspect)


def ortho_frame(width, height):
    """View rectangle of an orthographic camera that sees width x height."""
    return view_frame(height / 2.0, width / height)


def cell_points(heights, centre_transform, start, stop):
    """(N, 4) float64 points x, y, z, 1 of the cells in rows start..stop."""
    a, b, c, d, e, f = centre_transform
    columns = heights.shape[1]
    rows, cols = np.divmod(np.arange(start * columns, stop * columns, dtype=np.int64), columns)
    rows, cols = rows.astype(np.float64), cols.astype(np.float64)
    points = np.empty((rows.size, 4))
    points[:, 0] = a * cols + b * rows + c
    points[:, 1] = d * cols + e * rows + f
    points[:, 2] = heights[start:stop].ravel()
    points[:, 3] = 1.0
    return points


def cells_in_view(libs, heights, centre_transform, cameras, threads=None, progress=QUIET):
    """Boolean masks, one per camera, shaped like `heights`: True where the
    cell's centre is in the camera's view (occlusion by the terrain is not
    considered; NaN cells are never in view).

    cameras: (kind, frame, world_to_camera) with kind "perspective" or
    "ortho"."""
    rows, columns = heights.shape
    masks = [np.zeros(heights.shape, dtype=bool) for _ in cameras]
    calls = {"perspective": libs.camera_mask_perspective, "ortho": libs.camera_mask_ortho}
    rows_per_block = max(1, _BLOCK_CELLS // max(1, columns))
    blocks = [(start, min(start + rows_per_block, rows)) for start in range(0, rows, rows_per_block)]

    def block(start, stop):
        points = cell_points(heights, centre_transform, start, stop)
        values = np.empty(points.shape[0])
        for mask, (kind, frame, matrix) in zip(masks, cameras):
            calls[kind](points, frame, matrix, out=values)
            np.equal(values, 1.0, out=mask[start:stop].reshape(-1))
        return stop - start

    threads = threads or usable_cores()
    with progress.phase("finding cells in view", rows, "rows") as bar:
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(threads, len(blocks)) or 1) as pool:
            for done in concurrent.futures.as_completed([pool.submit(block, *b) for b in blocks]):
                bar.update(done.result())
    return masks
