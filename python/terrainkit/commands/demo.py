"""Erode a terrain with slumpwork, find the cells that two cameras have in
view with viewgate, and draw it.

    terrainkit demo [--size 512] [--passes 100] [--rate 0.1] [--threads T]
                    [--preset corner|side|overhead]
                    [--eye X Y Z] [--target X Y Z]
                    [--heightmap FILE] [--output DIR]

(also `python3 -m terrainkit.demo ...`).  Coordinates are in cells: x the
column, y the row, z the height (times --cell-size and --z-scale when
given); for a GDAL raster heightmap, map coordinates and its heights in the
map's unit (longitude, latitude and metres for a raster in degrees; see
terrainkit view).  Writes relief_before.png, relief_after.png, difference.png,
visibility.png, overview.png (all four side by side) and occlusion.png into
the output folder, and prints a summary.  Whether a cell is in a camera's
view is decided for its centre alone; occlusion.png also leaves out, of the
perspective camera's cells, those that the terrain hides from its eye."""

import argparse
import os
import pathlib
import sys

import numpy as np

from .. import camera, formats
from ..progress import Progress
from ..terrain import generated_terrain
from . import occlusion, shared
from .shared import UsageError
from .view import map_frame, no_view_hint, placement, read_heightmap

HELP = "erode a terrain, find what two cameras see, draw it"
DESCRIPTION = __doc__.split("\n\n")[0].replace("\n", " ")
_REPO = pathlib.Path(__file__).resolve().parents[3]
DEFAULT_OUTPUT = _REPO / "out" if (_REPO / "python" / "terrainkit").is_dir() else pathlib.Path("out")
ASPECT = camera.ASPECT


def preset_camera(name, frame, heights, spacing=None, z_factor=1.0):
    """(eye, target, span) placed relative to the grid's extent and heights:
    x and y in map coordinates, z in the unit of the cameras' frame, where a
    cell is spacing (width, height) wide (default: as the frame's
    transform says) and a height counts z_factor units; span: the grid's
    longer side in that unit."""
    rows, columns = heights.shape
    a, b, c, d, e, f = frame

    def at(column_share, row_share):
        column, row = column_share * columns, row_share * rows
        return a * column + b * row + c, d * column + e * row + f

    width, height = spacing or (np.hypot(a, d), np.hypot(b, e))
    span = float(max(rows * height, columns * width))
    finite = heights[np.isfinite(heights)]
    top, middle = (float(finite.max()), float(finite.mean())) if finite.size else (0.0, 0.0)
    top, middle = top * z_factor, middle * z_factor
    presets = {
        "corner": (at(-0.05, -0.05), top + 0.35 * span, at(0.55, 0.55), middle),
        "side": (at(0.5, 1.25), top + 0.25 * span, at(0.5, 0.4), middle),
        "overhead": (at(0.5, 0.5), top + 0.8 * span, at(0.5, 0.5), middle),
    }
    eye_xy, eye_z, target_xy, target_z = presets[name]
    return (*eye_xy, eye_z), (*target_xy, target_z), span


def run(arguments, stream=sys.stdout, progress=None):
    """Runs the demo with parsed arguments; a mistake raises UsageError."""
    progress = progress or Progress()
    _check(arguments)
    output = shared.check_folder("--output", arguments.output)
    from .. import pictures
    try:
        pictures.load_matplotlib()
    except formats.MissingPackage as error:
        raise UsageError(str(error)) from None
    libs = shared.load_libraries(arguments.library_dir)
    if arguments.heightmap is not None:
        grid = read_heightmap("--heightmap", arguments, progress)
        shared.check_erodible("--heightmap", arguments.heightmap, grid.heights.shape)
        _check_not_overwritten(arguments.heightmap, output)
        name = f"from {arguments.heightmap}"
        source = f"{name} ({grid.describe()})"
    else:
        heights = generated_terrain(arguments.size, arguments.seed, progress)
        grid = formats.Grid(heights, "generated", np.dtype(np.float64))
        name, source = "generated", f"generated (seed {arguments.seed})"
    heights = grid.heights
    before = heights.copy()
    rows, columns = heights.shape
    centres = grid.centre_transform()
    # Where the cells lie decides the presets; a grid in degrees is placed
    # around the eye, so first around its middle, then around the eye.
    middle = (centres[0] * (columns - 1) / 2 + centres[1] * (rows - 1) / 2 + centres[2],
              centres[3] * (columns - 1) / 2 + centres[4] * (rows - 1) / 2 + centres[5], 0.0)
    geometry = placement("--heightmap", arguments.heightmap, grid, arguments.eye or middle, arguments.z_scale)
    eye, target, span = preset_camera(arguments.preset, centres, heights, geometry.placement.spacing(heights.shape),
                                      geometry.placement.z_factor)
    eye = tuple(arguments.eye) if arguments.eye else eye
    target = tuple(arguments.target) if arguments.target else target
    shared.check_camera(eye, target)
    if geometry.placement.local is not None and not arguments.eye:
        geometry = placement("--heightmap", arguments.heightmap, grid, eye, arguments.z_scale)
    missing = formats.count_missing(heights)

    seconds = shared.erode_with_progress(libs, heights, arguments.rate, arguments.passes, arguments.threads,
                                         progress)

    world_to_camera = camera.look_at(geometry.placement.place(eye), geometry.placement.place(target))
    ortho_size = arguments.ortho_size or 0.3 * span
    cameras = [("perspective", camera.perspective_frame(arguments.fov), world_to_camera),
               ("ortho", camera.view_frame(ortho_size / 2.0), world_to_camera)]
    seen_perspective, seen_ortho = camera.cells_in_view(libs, heights, geometry.placement, cameras,
                                                        arguments.threads, progress)
    in_sight = seen_perspective & occlusion.in_sight(libs, grid, geometry, eye, None, arguments.threads, progress)

    unit = grid.height_unit
    frame = map_frame(grid, heights.shape, geometry)
    passes = shared.passes_text(arguments.passes)
    titles = {
        "before": "Terrain before erosion",
        "after": f"After {passes.replace('pass', 'erosion pass')} at rate {arguments.rate:g}",
        "difference": "Height change: loss red, gain blue",
        "visibility": "Cells in view of the two cameras",
        "overview": f"{columns} x {rows} cells, {name}: {passes.replace('pass', 'erosion pass')} "
                    f"at rate {arguments.rate:g}, and what two cameras have in view",
    }
    shared.make_folder("--output", output)
    with shared.blamed_on("--output"):
        files = pictures.demo_pictures(output, frame, before, heights, seen_perspective, seen_ortho, eye, target,
                                       titles, progress)
        pictures.occlusion_picture(output / "occlusion.png", frame, heights, seen_perspective, in_sight, eye, target,
                                   "What the perspective camera sees over the terrain", progress)
        files.append("occlusion.png")

    threads = shared.threads_used(heights.shape, arguments.passes, arguments.threads, libs)
    total_before, total_after = shared.total(before), shared.total(heights)
    line = shared.line
    line(stream, "terrain", f"{columns} x {rows} cells, {source}; {shared.describe_missing(missing)}")
    if geometry.note:
        line(stream, "geometry", geometry.note)
    line(stream, "erosion", f"{passes} at rate {arguments.rate:g} in {seconds:.2f} s on "
                            f"{shared.plural(threads, 'thread')}: "
                            f"{shared.cells_per_second(heights.size * arguments.passes, seconds)}")
    line(stream, "total height", f"before {total_before:.10g}, after {total_after:.10g} "
                                 f"(change {total_after - total_before:+.3g}; {unit})")
    line(stream, "perspective", f"{seen_perspective.mean():.1%} of the cells in view (eye {_point(eye)}, target "
                                f"{_point(target)}, field of view {arguments.fov:g} deg)")
    line(stream, "orthographic", f"{seen_ortho.mean():.1%} of the cells in view (view "
                                 f"{ASPECT * ortho_size:.4g} x {ortho_size:.4g} {geometry.unit}, same eye and target)")
    if not (seen_perspective.any() or seen_ortho.any()):
        line(stream, "hint", no_view_hint(grid, heights.shape, eye, target))
    line(stream, "in sight", f"{in_sight.mean():.1%} of the cells in the perspective camera's view and in sight "
                             f"of its eye; {int((seen_perspective & ~in_sight).sum())} more hidden by the terrain")
    line(stream, "pictures", f"{output}/ {' '.join(files)} (occlusion.png over the terrain, the others without "
                             "terrain occlusion)")
    return 0


def _check_not_overwritten(heightmap, output):
    """The demo replaces its pictures in the output folder; never when one
    of them is the heightmap it reads."""
    from .. import pictures
    for name in pictures.DEMO_PICTURES:
        picture = output / f"{name}.png"
        if picture.exists() and os.path.samefile(picture, heightmap):
            raise UsageError(f"argument --output: {picture} is the heightmap {heightmap} itself; name "
                             "another folder for the pictures")


def _point(values):
    # Ten digits: enough for a longitude and latitude to a few centimetres.
    return ", ".join(f"{value:.10g}" for value in values)


def _check(arguments):
    """Options that apply to one kind of terrain only."""
    if arguments.heightmap is not None and arguments.size_given:
        raise UsageError("argument --size: applies to the generated terrain, not to --heightmap")
    if arguments.heightmap is None:
        for name in ("relief", "cell_size", "z_scale", "band", "raw_shape", "byte_order"):
            if getattr(arguments, name) is not None:
                option = "--" + name.replace("_", "-")
                raise UsageError(f"argument {option}: applies to --heightmap, not to the generated terrain")
    return arguments


class _SizeGiven(argparse.Action):
    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.size_given = True


def add_arguments(parser):
    parser.set_defaults(size_given=False)
    terrain = parser.add_argument_group("terrain")
    terrain.add_argument("--size", type=shared.integer_in(8, 46340), default=512, action=_SizeGiven,
                         help="side of the generated square terrain in cells (default 512)")
    terrain.add_argument("--seed", type=shared.integer_in(0, 2**32 - 1), default=1,
                         help="seed of the generated terrain (default 1)")
    terrain.add_argument("--heightmap", type=pathlib.Path,
                         help="erode this grid instead: a GDAL raster (.tif, ...), an 8- or 16-bit grayscale "
                              "PNG, a .r16/.r32/.raw heightmap or a 2-D .npy array")
    shared.add_unit_arguments(parser)
    shared.add_reading_arguments(parser)
    erosion = parser.add_argument_group("erosion")
    shared.add_erosion_arguments(erosion)
    views = parser.add_argument_group("cameras (both share eye and target)")
    views.add_argument("--preset", choices=["corner", "side", "overhead"], default="corner",
                       help="camera placement relative to the grid (default corner)")
    views.add_argument("--eye", type=shared.finite, nargs=3, metavar=("X", "Y", "Z"), help="camera position")
    views.add_argument("--target", type=shared.finite, nargs=3, metavar=("X", "Y", "Z"), help="point looked at")
    views.add_argument("--fov", type=shared.field_of_view, default=40.0,
                       help="perspective camera's vertical field of view in degrees (default 40)")
    views.add_argument("--ortho-size", type=shared.positive,
                       help="height of the orthographic camera's view (default 0.3 x the larger side)")
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT,
                        help=f"folder for the pictures (default {DEFAULT_OUTPUT})")
    shared.add_common_arguments(parser)
