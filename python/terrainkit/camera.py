"""Cameras over a height grid: placing them, their view rectangles, and the
mask of the cells in view, computed on threads a block of rows at a time.

Every cell is a point at its centre, at its height, with x, y and z in one
length unit (a Placement): (column, row, height) for a plain grid, map
coordinates for a projected one, with heights converted from their own unit
(cm, ft, ...) to the map's; for a grid in degrees, metres east, north and up
of the camera's eye."""

import concurrent.futures
import math
import threading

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


# Metres in one unit of length, by the names that rasters give their units.
_METRES = {"m": 1.0, "metre": 1.0, "meter": 1.0, "metres": 1.0, "meters": 1.0, "cm": 0.01, "centimetre": 0.01,
           "centimeter": 0.01, "centimetres": 0.01, "centimeters": 0.01, "mm": 0.001, "millimetre": 0.001,
           "millimeter": 0.001, "millimetres": 0.001, "millimeters": 0.001, "km": 1000.0, "kilometre": 1000.0,
           "kilometer": 1000.0, "ft": 0.3048, "foot": 0.3048, "feet": 0.3048, "international foot": 0.3048,
           "us survey ft": 1200.0 / 3937.0, "us survey foot": 1200.0 / 3937.0, "foot_us": 1200.0 / 3937.0,
           "us_survey_foot": 1200.0 / 3937.0, "ftus": 1200.0 / 3937.0}


def metres_per(unit):
    """Metres in one `unit` (a name such as "cm", "metre" or "US survey
    foot"); None for a name that is not a known length."""
    return _METRES.get(" ".join(str(unit).strip().lower().split())) if unit else None


class LocalFrame:
    """Metres east, north and up of a point on the ellipsoid of a
    geographic CRS, through PROJ (pyproj): longitude and latitude in
    degrees and the height above the ellipsoid in metres become geocentric
    coordinates, then the local frame's.  The earth's curve is kept: a far
    point lies below the eye's horizontal plane."""

    def __init__(self, crs_wkt, origin):
        try:
            import pyproj
        except ImportError:
            from .errors import MissingPackage
            raise MissingPackage("grids in degrees need pyproj (Debian package python3-pyproj)") from None
        ellipsoid = pyproj.CRS.from_wkt(crs_wkt).ellipsoid
        shape = f"+a={ellipsoid.semi_major_metre!r} +rf={ellipsoid.inverse_flattening!r}"
        if not ellipsoid.inverse_flattening:
            shape = f"+R={ellipsoid.semi_major_metre!r}"
        longitude, latitude, height = (float(value) for value in origin)
        self.origin, self.ellipsoid = (longitude, latitude, height), ellipsoid.name
        self._pipeline = (f"+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad +step +proj=cart {shape} "
                          f"+step +proj=topocentric {shape} +lon_0={longitude!r} +lat_0={latitude!r} "
                          f"+h_0={height!r}")
        self._pyproj = pyproj
        # A Transformer is used by one thread at a time: each thread has its own.
        self._local = threading.local()

    def transform(self, x, y, z):
        """Arrays of east, north and up for arrays of longitude, latitude and
        height."""
        transformer = getattr(self._local, "transformer", None)
        if transformer is None:
            transformer = self._local.transformer = self._pyproj.Transformer.from_pipeline(self._pipeline)
        east, north, up = transformer.transform(x, y, z)
        return np.asarray(east, dtype=np.float64), np.asarray(north, dtype=np.float64), np.asarray(up, np.float64)


class Placement:
    """Where the cells of a grid lie for the cameras: the centre of the cell
    in column i, row j at x = a i + b j + c, y = d i + e j + f (the centre
    transform), its height times z_factor as z; with a LocalFrame, (x, y, z)
    are longitude, latitude and height, placed in metres around its origin.

    The eye and the target are given in the grid's coordinates too, and
    placed by the same rule (with their z as it is: already in the frame's
    unit).  origin: the (row, column) in the whole grid of the first cell of
    the heights given to points (a window's place)."""

    def __init__(self, centre_transform, z_factor=1.0, local=None, origin=(0, 0)):
        self.transform = tuple(float(value) for value in centre_transform)
        self.z_factor = float(z_factor)
        self.local = local
        self.origin = origin

    def shifted(self, row0, column0):
        """The placement of the part of the grid that starts at (row0,
        column0).  Its cells keep their whole grid's row and column, so
        that a part gives the same bits as the whole."""
        return Placement(self.transform, self.z_factor, self.local,
                         (self.origin[0] + row0, self.origin[1] + column0))

    def points(self, heights, start, stop):
        """(N, 4) float64 points x, y, z, 1 of the cells in rows start..stop."""
        a, b, c, d, e, f = self.transform
        columns = heights.shape[1]
        rows, cols = np.divmod(np.arange(start * columns, stop * columns, dtype=np.int64), columns)
        rows, cols = (rows + self.origin[0]).astype(np.float64), (cols + self.origin[1]).astype(np.float64)
        points = np.empty((rows.size, 4))
        points[:, 0] = a * cols + b * rows + c
        points[:, 1] = d * cols + e * rows + f
        points[:, 2] = heights[start:stop].ravel()
        if self.z_factor != 1.0:
            points[:, 2] *= self.z_factor
        if self.local is not None:
            points[:, 0], points[:, 1], points[:, 2] = self.local.transform(points[:, 0], points[:, 1],
                                                                            points[:, 2])
        points[:, 3] = 1.0
        return points

    def place(self, point):
        """A point given in the grid's coordinates (x, y and z in the
        frame's length unit), in the frame."""
        x, y, z = (float(value) for value in point)
        if self.local is None:
            return np.array([x, y, z])
        east, north, up = self.local.transform(np.array([x]), np.array([y]), np.array([z]))
        return np.array([east[0], north[0], up[0]])

    def spacing(self, shape):
        """Width and height of a cell in the frame's unit, at the middle of
        a grid of `shape`."""
        a, b, c, d, e, f = self.transform
        if self.local is None:
            return math.hypot(a, d), math.hypot(b, e)
        row, column = (shape[0] - 1) / 2.0, (shape[1] - 1) / 2.0
        xs = np.array([a * column + b * row + c, a * (column + 1) + b * row + c, a * column + b * (row + 1) + c])
        ys = np.array([d * column + e * row + f, d * (column + 1) + e * row + f, d * column + e * (row + 1) + f])
        east, north, _ = self.local.transform(xs, ys, np.zeros(3))
        return (math.hypot(east[1] - east[0], north[1] - north[0]),
                math.hypot(east[2] - east[0], north[2] - north[0]))


def cells_in_view(libs, heights, placement, cameras, threads=None, progress=QUIET):
    """Boolean masks, one per camera, shaped like `heights`: True where the
    cell's centre is in the camera's view (occlusion by the terrain is not
    considered; NaN cells are never in view).

    placement: a Placement, or a centre transform (a, b, c, d, e, f) for
    cells at their heights as they are.
    cameras: (kind, frame, world_to_camera) with kind "perspective" or
    "ortho"."""
    if not isinstance(placement, Placement):
        placement = Placement(placement)
    rows, columns = heights.shape
    masks = [np.zeros(heights.shape, dtype=bool) for _ in cameras]
    calls = {"perspective": libs.camera_mask_perspective, "ortho": libs.camera_mask_ortho}
    rows_per_block = max(1, _BLOCK_CELLS // max(1, columns))
    blocks = [(start, min(start + rows_per_block, rows)) for start in range(0, rows, rows_per_block)]

    def block(start, stop):
        points = placement.points(heights, start, stop)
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
