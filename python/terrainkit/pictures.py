"""Pictures of height grids as (H, W, 3) uint8 arrays: shaded relief, a
height difference, and camera visibility laid over the relief."""

import numpy as np

# Height tint from low to high: valley green, grass, earth, rock, snow.
_TINT_STOPS = np.array([0.0, 0.25, 0.5, 0.75, 1.0])
_TINT_COLOURS = np.array([[64, 110, 70], [120, 150, 80], [170, 150, 100], [150, 130, 120], [245, 245, 245]],
                         dtype=np.float64)
# Difference: blue where height was lost, white unchanged, brown where gained.
_LOSS, _NONE, _GAIN = np.array([40, 90, 200.0]), np.array([250, 250, 250.0]), np.array([170, 80, 20.0])
# Visibility overlay colours.
PERSPECTIVE_COLOUR = np.array([255, 140, 0.0])
ORTHO_COLOUR = np.array([0, 170, 255.0])
BOTH_COLOUR = np.array([200, 60, 220.0])


def hillshade(heights, exaggeration=2.0):
    """Lambert shading in [0, 1] with light from the upper left, 45 degrees
    up."""
    dz_drow, dz_dcolumn = np.gradient(heights * exaggeration)
    normal = np.stack([-dz_dcolumn, -dz_drow, np.ones_like(heights)])
    normal /= np.sqrt((normal * normal).sum(axis=0))
    light = np.array([-0.5, -0.5, np.sqrt(0.5)])
    return np.clip(np.tensordot(light, normal, axes=1), 0.0, 1.0)


def _to_pixels(colour):
    return np.clip(np.rint(colour), 0, 255).astype(np.uint8)


def shaded_relief(heights, low, high):
    """Height tint (low..high mapped onto the tint stops) darkened by the
    hillshade."""
    level = np.clip((heights - low) / (high - low if high > low else 1.0), 0.0, 1.0)
    tint = np.stack([np.interp(level, _TINT_STOPS, _TINT_COLOURS[:, c]) for c in range(3)], axis=-1)
    return _to_pixels(tint * (0.3 + 0.7 * hillshade(heights))[..., None])


def difference(change, shade):
    """Loss in blue, gain in brown, on a scale that saturates at the 99.5th
    percentile of the change's size; `shade` (a hillshade) gives context."""
    scale = np.nanpercentile(np.abs(change), 99.5)
    level = np.clip(np.nan_to_num(change / scale if scale > 0 else change * 0.0), -1.0, 1.0)[..., None]
    colour = np.where(level < 0, _NONE + (_LOSS - _NONE) * -level, _NONE + (_GAIN - _NONE) * level)
    return _to_pixels(colour * (0.75 + 0.25 * shade)[..., None])


def visibility(heights, seen_perspective, seen_ortho, eye, target):
    """Grey relief with the cells that each camera sees tinted (orange
    perspective only, blue orthographic only, purple both), and the line
    of sight from the eye (x, y) to the target (x, y) in red, ending in a
    ring at the target."""
    shade = 0.25 + 0.75 * hillshade(heights)
    colour = np.repeat((shade * 255.0)[..., None], 3, axis=-1)
    for seen, tint in ((seen_perspective & ~seen_ortho, PERSPECTIVE_COLOUR),
                       (seen_ortho & ~seen_perspective, ORTHO_COLOUR),
                       (seen_perspective & seen_ortho, BOTH_COLOUR)):
        colour[seen] = 0.45 * colour[seen] + 0.55 * tint
    rows, columns = heights.shape
    size = max(rows, columns)
    (eye_x, eye_y), (target_x, target_y) = eye, target
    along = np.linspace(0.0, 1.0, 4 * size)
    line_x = np.rint(eye_x + (target_x - eye_x) * along).astype(np.int64)
    line_y = np.rint(eye_y + (target_y - eye_y) * along).astype(np.int64)
    grid_rows, grid_columns = np.indices(heights.shape)
    mark = np.hypot(grid_columns - target_x, grid_rows - target_y)
    radius = max(4.0, size / 80.0)
    mark = (mark <= radius) & (mark >= radius - 2.0)
    for offset_x, offset_y in ((0, 0), (1, 0), (0, 1)):
        x, y = line_x + offset_x, line_y + offset_y
        inside = (x >= 0) & (x < columns) & (y >= 0) & (y < rows)
        mark[y[inside], x[inside]] = True
    colour[mark] = (220, 0, 0)
    return _to_pixels(colour)


def side_by_side(pictures, gap=8):
    """Pictures of equal height in one row, with white gaps."""
    height = pictures[0].shape[0]
    spacer = np.full((height, gap, 3), 255, dtype=np.uint8)
    parts = []
    for picture in pictures:
        parts += [picture, spacer]
    return np.concatenate(parts[:-1], axis=1)
