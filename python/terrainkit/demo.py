"""Erode a terrain with slumpwork, find the cells that two cameras have in
view with viewgate, and draw it.

    terrainkit demo [--size 512] [--passes 100] [--rate 0.1] [--threads T]
                    [--preset corner|side|overhead]
                    [--eye X Y Z] [--target X Y Z]
                    [--heightmap FILE.png|FILE.tif|FILE.npy] [--output DIR]

(also `python3 -m terrainkit.demo ...`).  Coordinates are in cells: x the
column, y the row, z the height; for a GeoTIFF heightmap, map coordinates
and its heights.  Writes relief_before.png, relief_after.png, difference.png,
visibility.png and overview.png (all four side by side) into the output
folder, and prints a summary.  Whether a cell is in view is decided for its
centre alone: the terrain hiding it from the camera is not considered."""

import argparse
import os
import pathlib
import sys

import numpy as np

from . import camera, cli, formats, parallel
from .progress import Progress
from .terrain import generated_terrain, heightmap_grid

DESCRIPTION = __doc__.split("\n\n")[0].replace("\n", " ")
_REPO = pathlib.Path(__file__).resolve().parent.parent.parent
DEFAULT_OUTPUT = _REPO / "out" if (_REPO / "python" / "terrainkit").is_dir() else pathlib.Path("out")
ASPECT = camera.ASPECT


def preset_camera(name, frame, heights):
    """(eye, target) placed relative to the grid's extent and heights, in
    map coordinates."""
    rows, columns = heights.shape
    a, b, c, d, e, f = frame

    def at(column_share, row_share):
        column, row = column_share * columns, row_share * rows
        return a * column + b * row + c, d * column + e * row + f

    span = float(max(rows * np.hypot(b, e), columns * np.hypot(a, d)))
    finite = heights[np.isfinite(heights)]
    top, middle = (float(finite.max()), float(finite.mean())) if finite.size else (0.0, 0.0)
    presets = {
        "corner": (at(-0.05, -0.05), top + 0.35 * span, at(0.55, 0.55), middle),
        "side": (at(0.5, 1.25), top + 0.25 * span, at(0.5, 0.4), middle),
        "overhead": (at(0.5, 0.5), top + 0.8 * span, at(0.5, 0.5), middle),
    }
    eye_xy, eye_z, target_xy, target_z = presets[name]
    return (*eye_xy, eye_z), (*target_xy, target_z), span


def run(arguments, stream=sys.stdout, progress=None):
    """Runs the demo with parsed arguments; a mistake raises cli.UsageError."""
    progress = progress or Progress()
    output = cli.check_folder("--output", arguments.output)
    try:
        from . import pictures
        pictures.load_matplotlib()
    except formats.MissingPackage as error:
        raise cli.UsageError(str(error)) from None
    libs = cli.load_libraries(arguments.library_dir)
    if arguments.heightmap is not None:
        grid = cli.read_input("--heightmap", arguments.heightmap, progress,
                              reader=lambda path, progress: heightmap_grid(path, arguments.relief, progress))
        cli.check_one_unit("--heightmap", arguments.heightmap, grid)
        _check_not_overwritten(arguments.heightmap, output)
        source = f"from {arguments.heightmap} ({grid.describe()})"
    else:
        if arguments.relief is not None:
            raise cli.UsageError("argument --relief: applies to --heightmap, not to the generated terrain")
        heights = generated_terrain(arguments.size, arguments.seed, progress)
        grid = formats.Grid(heights, "generated", np.dtype(np.float64))
        source = f"generated (seed {arguments.seed})"
    heights = grid.heights
    before = heights.copy()
    rows, columns = heights.shape
    centres = grid.centre_transform()
    eye, target, span = preset_camera(arguments.preset, centres, heights)
    eye = tuple(arguments.eye) if arguments.eye else eye
    target = tuple(arguments.target) if arguments.target else target
    cli.check_camera(eye, target)
    missing = formats.count_missing(heights)

    seconds = cli.erode_with_progress(libs, heights, arguments.rate, arguments.passes, arguments.threads,
                                      progress)

    world_to_camera = camera.look_at(eye, target)
    ortho_size = arguments.ortho_size or 0.3 * span
    cameras = [("perspective", camera.perspective_frame(arguments.fov), world_to_camera),
               ("ortho", camera.view_frame(ortho_size / 2.0), world_to_camera)]
    seen_perspective, seen_ortho = camera.cells_in_view(libs, heights, centres, cameras, arguments.threads,
                                                        progress)

    from . import pictures
    unit = grid.height_unit
    frame = pictures.MapFrame(heights.shape, centres, grid.map_unit, unit)
    titles = {
        "before": "Terrain before erosion",
        "after": f"After {arguments.passes} erosion passes at rate {arguments.rate:g}",
        "difference": "Height change: loss red, gain blue",
        "visibility": "Cells in view of the two cameras",
        "overview": f"{columns} x {rows} cells, {source.split(' (')[0]}: {arguments.passes} erosion passes at "
                    f"rate {arguments.rate:g}, and what two cameras have in view",
    }
    cli.make_folder("--output", output)
    with cli.blamed_on("--output"):
        files = pictures.demo_pictures(output, frame, before, heights, seen_perspective, seen_ortho, eye, target,
                                       titles, progress)

    threads = arguments.threads or parallel.usable_cores()
    total_before, total_after = float(np.nansum(before)), float(np.nansum(heights))
    print(f"terrain       {columns} x {rows} cells, {source}; {cli.describe_missing(missing)}", file=stream)
    print(f"erosion       {arguments.passes} passes at rate {arguments.rate:g} in {seconds:.2f} s on {threads} "
          f"threads: {cli.cells_per_second(heights.size * arguments.passes, seconds)}", file=stream)
    print(f"total height  before {total_before:.10g}, after {total_after:.10g} "
          f"(change {total_after - total_before:+.3g}; {unit})", file=stream)
    print(f"perspective   {seen_perspective.mean():.1%} of the cells in view (eye {_point(eye)}, target "
          f"{_point(target)}, field of view {arguments.fov:g} deg)", file=stream)
    print(f"orthographic  {seen_ortho.mean():.1%} of the cells in view (view {ASPECT * ortho_size:.4g} x "
          f"{ortho_size:.4g} {grid.map_unit}, same eye and target)", file=stream)
    print(f"pictures      {output}/ {' '.join(files)} (terrain occlusion not considered)", file=stream)
    return 0


def _check_not_overwritten(heightmap, output):
    """The demo replaces its pictures in the output folder; never when one
    of them is the heightmap it reads."""
    from . import pictures
    for name in pictures.DEMO_PICTURES:
        picture = output / f"{name}.png"
        if picture.exists() and os.path.samefile(picture, heightmap):
            raise cli.UsageError(f"argument --output: {picture} is the heightmap {heightmap} itself; name "
                                 "another folder for the pictures")


def _point(values):
    return ", ".join(f"{round(value, 2):.12g}" for value in values)


def _check(arguments):
    if arguments.heightmap is not None and arguments.size_given:
        raise cli.UsageError("argument --size: applies to the generated terrain, not to --heightmap")
    return arguments


def run_checked(arguments):
    """The demo as `terrainkit demo` runs it."""
    return run(_check(arguments))


class _SizeGiven(argparse.Action):
    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.size_given = True


def add_arguments(parser):
    parser.set_defaults(size_given=False)
    terrain = parser.add_argument_group("terrain")
    terrain.add_argument("--size", type=cli.integer_in(8, 46340), default=512, action=_SizeGiven,
                         help="side of the generated square terrain in cells (default 512)")
    terrain.add_argument("--seed", type=cli.integer_in(0, 2**32 - 1), default=1,
                         help="seed of the generated terrain (default 1)")
    terrain.add_argument("--heightmap", type=pathlib.Path,
                         help="erode this grid instead: an 8- or 16-bit grayscale PNG, a GeoTIFF or a 2-D .npy "
                              "array")
    terrain.add_argument("--relief", type=cli.positive,
                         help="height in cells of a PNG's brightest possible level (default 0.15 x the "
                              "larger side); for .npy, stretch the heights to 0..RELIEF")
    erosion = parser.add_argument_group("erosion")
    cli.add_erosion_arguments(erosion)
    views = parser.add_argument_group("cameras (both share eye and target)")
    views.add_argument("--preset", choices=["corner", "side", "overhead"], default="corner",
                       help="camera placement relative to the grid (default corner)")
    views.add_argument("--eye", type=cli.finite, nargs=3, metavar=("X", "Y", "Z"), help="camera position")
    views.add_argument("--target", type=cli.finite, nargs=3, metavar=("X", "Y", "Z"), help="point looked at")
    views.add_argument("--fov", type=cli.field_of_view, default=40.0,
                       help="perspective camera's vertical field of view in degrees (default 40)")
    views.add_argument("--ortho-size", type=cli.positive,
                       help="height of the orthographic camera's view (default 0.3 x the larger side)")
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT,
                        help=f"folder for the pictures (default {DEFAULT_OUTPUT})")
    cli.add_common_arguments(parser)


def parse_arguments(argv=None):
    """The demo's arguments as `terrainkit demo` takes them; a mistake raises
    cli.UsageError."""
    return _check(cli.build_parser().parse_args(["demo", *(sys.argv[1:] if argv is None else argv)]))


def main(argv=None):
    return cli.main(["demo", *(sys.argv[1:] if argv is None else argv)])


if __name__ == "__main__":
    sys.exit(main())
