"""Erode a terrain with slumpwork, find what two cameras see with viewgate,
and draw it.

    python3 -m terrainkit.demo [--size 512] [--passes 100] [--rate 0.1]
                               [--preset corner|side|overhead]
                               [--eye X Y Z] [--target X Y Z]
                               [--heightmap FILE.png|FILE.npy] [--output DIR]

Coordinates are in cells: x the column, y the row, z the height.  Writes
relief_before.png, relief_after.png, difference.png, visibility.png and
overview.png (all four side by side) into the output folder, and prints a
summary.  In visibility.png, orange marks the cells that only the perspective
camera sees, blue those that only the orthographic camera sees, purple those
that both see; the red line runs from the eye to the target."""

import argparse
import pathlib
import sys
import time

import numpy as np

from . import pictures
from .libraries import MAX_CELLS, NumericLibraries
from .png import write_png
from .terrain import generated_terrain, load_heightmap

_REPO = pathlib.Path(__file__).resolve().parent.parent.parent
DEFAULT_OUTPUT = _REPO / "out" if (_REPO / "python" / "terrainkit").is_dir() else pathlib.Path("out")
ASPECT = 4.0 / 3.0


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


def view_frame(half_height):
    """Corners of a view rectangle one unit in front of the camera: on the
    top edge, bottom-right, on the left edge."""
    half_width = ASPECT * half_height
    return np.array([0.0, half_height, -1.0, half_width, -half_height, -1.0, -half_width, 0.0, -1.0])


def preset_camera(name, heights):
    """(eye, target) placed relative to the grid's size and heights."""
    rows, columns = heights.shape
    span = float(max(rows, columns))
    top, middle = float(np.nanmax(heights)), float(np.nanmean(heights))
    presets = {
        "corner": ((-0.05 * columns, -0.05 * rows, top + 0.35 * span), (0.55 * columns, 0.55 * rows, middle)),
        "side": ((0.5 * columns, 1.25 * rows, top + 0.25 * span), (0.5 * columns, 0.4 * rows, middle)),
        "overhead": ((0.5 * columns, 0.5 * rows, top + 0.8 * span), (0.5 * columns, 0.5 * rows, middle)),
    }
    return presets[name]


def erode_with_progress(libs, heights, rate, passes, stream):
    """Erodes in chunks of passes (the result is the same as one call) and
    reports progress on `stream`: a line updated in place on a terminal,
    else a line per tenth once the run has taken over two seconds.
    Returns the seconds spent in the native calls."""
    chunk = max(1, -(-passes // 100))
    done, native_seconds, reported_tenths = 0, 0.0, 0
    interactive = stream.isatty()
    while done < passes:
        step = min(chunk, passes - done)
        start = time.perf_counter()
        libs.erode(heights, rate, step)
        native_seconds += time.perf_counter() - start
        done += step
        tenths = done * 10 // passes
        if interactive:
            stream.write(f"\reroding: {done}/{passes} passes, {native_seconds:.1f} s")
        elif native_seconds > 2.0 and tenths > reported_tenths:
            stream.write(f"eroding: {done}/{passes} passes, {native_seconds:.1f} s\n")
            reported_tenths = tenths
        stream.flush()
    if interactive and passes:
        stream.write("\n")
    return native_seconds


def _cells_per_second(cells, seconds):
    rate = cells / seconds if seconds > 0 else float("inf")
    return f"{rate / 1e6:.1f} million cells per second"


def _point(text):
    return f"{text[0]:.0f}, {text[1]:.0f}, {text[2]:.0f}"


def run(arguments, stream=sys.stdout, progress=sys.stderr):
    libs = NumericLibraries(arguments.library_dir)
    if arguments.heightmap is not None:
        heights = load_heightmap(arguments.heightmap, arguments.relief)
        source = f"from {arguments.heightmap}"
    else:
        heights = generated_terrain(arguments.size, arguments.seed)
        source = f"generated (seed {arguments.seed})"
    if heights.size > MAX_CELLS:
        raise SystemExit(f"the grid has {heights.size} cells; one call takes at most {MAX_CELLS}")
    before = heights.copy()
    rows, columns = heights.shape

    seconds = erode_with_progress(libs, heights, arguments.rate, arguments.passes, progress)

    eye, target = preset_camera(arguments.preset, heights)
    eye = arguments.eye or eye
    target = arguments.target or target
    world_to_camera = look_at(eye, target)
    grid_rows, grid_columns = np.indices(heights.shape)
    points = np.stack([grid_columns.ravel(), grid_rows.ravel(), heights.ravel()], axis=1).astype(np.float64)
    perspective_frame = view_frame(np.tan(np.radians(arguments.fov) / 2.0))
    ortho_size = arguments.ortho_size or 0.3 * max(rows, columns)
    ortho_frame = view_frame(ortho_size / 2.0)
    seen_perspective = libs.camera_mask_perspective(points, perspective_frame, world_to_camera) == 1.0
    seen_ortho = libs.camera_mask_ortho(points, ortho_frame, world_to_camera) == 1.0

    output = pathlib.Path(arguments.output)
    output.mkdir(parents=True, exist_ok=True)
    low, high = float(np.nanmin(before)), float(np.nanmax(before))
    relief_before = pictures.shaded_relief(before, low, high)
    relief_after = pictures.shaded_relief(heights, low, high)
    change = pictures.difference(heights - before, pictures.hillshade(heights))
    seen = pictures.visibility(heights, seen_perspective.reshape(heights.shape), seen_ortho.reshape(heights.shape),
                               eye[:2], target[:2])
    files = {"relief_before.png": relief_before, "relief_after.png": relief_after,
             "difference.png": change, "visibility.png": seen,
             "overview.png": pictures.side_by_side([relief_before, relief_after, change, seen])}
    for name, picture in files.items():
        write_png(output / name, picture)

    cell_passes = heights.size * arguments.passes
    total_before, total_after = float(np.nansum(before)), float(np.nansum(heights))
    print(f"terrain       {columns} x {rows} cells, {source}", file=stream)
    print(f"erosion       {arguments.passes} passes at rate {arguments.rate:g} in {seconds:.2f} s: "
          f"{_cells_per_second(cell_passes, seconds)}", file=stream)
    print(f"total height  before {total_before:.10g}, after {total_after:.10g} "
          f"(change {total_after - total_before:+.3g})", file=stream)
    print(f"perspective   {seen_perspective.mean():.1%} of points seen "
          f"(eye {_point(eye)}, target {_point(target)}, field of view {arguments.fov:g} deg)", file=stream)
    print(f"orthographic  {seen_ortho.mean():.1%} of points seen "
          f"(view {ASPECT * ortho_size:.0f} x {ortho_size:.0f} cells, same eye and target)", file=stream)
    print(f"pictures      {output}/ {' '.join(files)}", file=stream)
    return 0


def _int_in(low, high):
    def parse(text):
        value = int(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must lie in {low}..{high}, got {value}")
        return value
    return parse


def _positive(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m terrainkit.demo", description=__doc__.split("\n\n")[0])
    terrain = parser.add_argument_group("terrain")
    terrain.add_argument("--size", type=_int_in(8, 46340), default=512,
                         help="side of the generated square terrain in cells (default 512)")
    terrain.add_argument("--seed", type=_int_in(0, 2**32 - 1), default=1,
                         help="seed of the generated terrain (default 1)")
    terrain.add_argument("--heightmap", type=pathlib.Path,
                         help="erode this grid instead: a 16-bit (or 8-bit) grayscale PNG or a 2-D .npy array")
    terrain.add_argument("--relief", type=_positive,
                         help="height in cells of a PNG's brightest possible value (default 0.15 x the "
                              "larger side); for .npy, stretch the heights to 0..RELIEF")
    erosion = parser.add_argument_group("erosion")
    erosion.add_argument("--passes", type=_int_in(0, 2**31 - 1), default=100,
                         help="erosion passes (default 100)")
    erosion.add_argument("--rate", type=float, default=0.1,
                         help="fraction of each cell's steepest drop moved per pass (default 0.1)")
    camera = parser.add_argument_group("cameras (both share eye and target)")
    camera.add_argument("--preset", choices=["corner", "side", "overhead"], default="corner",
                        help="camera placement relative to the grid (default corner)")
    camera.add_argument("--eye", type=float, nargs=3, metavar=("X", "Y", "Z"), help="camera position")
    camera.add_argument("--target", type=float, nargs=3, metavar=("X", "Y", "Z"), help="point looked at")
    camera.add_argument("--fov", type=_positive, default=40.0,
                        help="perspective camera's vertical field of view in degrees (default 40)")
    camera.add_argument("--ortho-size", type=_positive,
                        help="height in cells of the orthographic camera's view (default 0.3 x the larger side)")
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT,
                        help=f"folder for the pictures (default {DEFAULT_OUTPUT})")
    parser.add_argument("--library-dir", type=pathlib.Path,
                        help="folder holding viewgate.so and slumpwork.so (default: NUMERIC_LIB_DIR, "
                             "the build, or the installed location)")
    arguments = parser.parse_args(argv)
    if arguments.fov >= 180.0:
        parser.error("--fov must be below 180 degrees")
    if arguments.heightmap is not None and "--size" in (argv if argv is not None else sys.argv):
        parser.error("--size applies to the generated terrain, not to --heightmap")
    return arguments


def main(argv=None):
    return run(parse_arguments(argv))


if __name__ == "__main__":
    sys.exit(main())
