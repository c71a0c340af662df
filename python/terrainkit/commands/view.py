"""terrainkit view HEIGHTMAP: the cells of a height grid in one camera's
view, written as a picture or as the mask itself."""

import pathlib
import sys

from .. import camera, formats
from ..progress import Progress
from ..terrain import heightmap_grid
from . import occlusion, shared, windows
from .shared import UsageError, blamed_on, line

PICTURES = (".png", ".svg", ".pdf")
HELP = "find the cells of a height grid in a camera's view"
DESCRIPTION = (
    "Finds which cell centres, as points at their heights, lie in the view of one camera (perspective with --fov, "
    "orthographic with --ortho-size); with --occlusion, only those that the terrain does not hide from the eye. "
    "With --eyes, counts instead the eyes that see each cell. Coordinates: x the "
    "column, y the row, z the height in cells for a .png, RAW or .npy heightmap (in real units with --cell-size "
    "and --z-scale); map coordinates and heights for a GDAL raster. --out names a picture (.png, .svg, .pdf) or the "
    "mask itself (.npy: booleans; a GDAL raster such as .tif: 1 in view, 0 not, 255 no data, with the heightmap's "
    "georeferencing), and never the heightmap.")


def add_arguments(parser):
    parser.add_argument("heightmap", type=pathlib.Path, metavar="HEIGHTMAP", help="height grid to read")
    # Required unless --eyes is given (see occlusion.check_options).
    parser.add_argument("--eye", type=shared.finite, nargs=3, metavar=("X", "Y", "Z"),
                        help="camera position")
    parser.add_argument("--target", type=shared.finite, nargs=3, metavar=("X", "Y", "Z"),
                        help="point the camera looks at")
    lens = parser.add_mutually_exclusive_group()
    lens.add_argument("--fov", type=shared.field_of_view, metavar="DEG",
                      help="perspective camera with this vertical field of view in degrees")
    lens.add_argument("--ortho-size", type=shared.positive, nargs=2, metavar=("W", "H"),
                      help="orthographic camera that sees W x H (in x, y units)")
    parser.add_argument("--aspect", type=shared.positive, default=camera.ASPECT, metavar="A",
                        help="width / height of the perspective view (default 4/3)")
    parser.add_argument("--out", type=pathlib.Path, required=True, metavar="FILE",
                        help="picture (.png, .svg, .pdf) or mask (.npy, or a GDAL raster such as .tif) to write; "
                             "never the heightmap")
    occlusion.add_arguments(parser)
    shared.add_unit_arguments(parser)
    shared.add_reading_arguments(parser)
    shared.add_writing_arguments(parser, grids=False)
    shared.add_memory_arguments(parser)
    shared.add_common_arguments(parser)


def read_heightmap(argument, arguments, progress):
    """The heightmap of view and demo, in the units the options give."""
    check_units(arguments)
    with blamed_on(argument):
        grid = heightmap_grid(arguments.heightmap, arguments.relief, progress, shared.reading_options(arguments),
                              cell_size=arguments.cell_size, z_scale=arguments.z_scale)
    shared.check_one_unit(argument, arguments.heightmap, grid)
    return grid


def check_units(arguments):
    if arguments.relief is not None and arguments.z_scale is not None:
        raise UsageError("arguments --relief and --z-scale: give one of them; --z-scale sets the height of every "
                         "level, --relief that of the brightest")


def run(arguments, stream=sys.stdout, progress=None):
    progress = progress or Progress()
    occlusion.check_options(arguments)
    if arguments.eyes is not None:
        return occlusion.run_eyes(arguments, stream, progress)
    picture = arguments.out.suffix.lower() in PICTURES
    with blamed_on("HEIGHTMAP"):
        formats.family_of(arguments.heightmap)
    if picture and arguments.co:
        raise UsageError("argument --co: applies to a mask written as a GDAL raster, not to a picture")
    target = shared.check_output("--out", arguments.out, overwrite=arguments.overwrite,
                                 never_over=[arguments.heightmap], mask=not picture,
                                 options=shared.writing_options(arguments))
    if picture:
        from .. import pictures
        with blamed_on("--out"):
            pictures.load_matplotlib()
    shared.check_camera(arguments.eye, arguments.target)
    check_units(arguments)
    libs = shared.load_libraries(arguments.library_dir)
    plan = None if picture else windows.plan("HEIGHTMAP", arguments, shared.reading_options(arguments))
    if arguments.occlusion:
        occlusion.refuse_windows(plan)
    if arguments.fov is not None:
        kind, frame = "perspective", camera.perspective_frame(arguments.fov, arguments.aspect)
    else:
        kind, frame = "ortho", camera.ortho_frame(*arguments.ortho_size)
    matrix = camera.look_at(arguments.eye, arguments.target)
    cameras = [(kind, frame, matrix)]
    if plan is not None:
        grid, missing, seen, written = windows.view_mask(arguments, plan, target, cameras, libs, progress)
        cells = plan.shape[0] * plan.shape[1]
        shape = plan.shape
    else:
        grid = read_heightmap("HEIGHTMAP", arguments, progress)
        heights = grid.heights
        shape, cells = heights.shape, heights.size
        missing = formats.count_missing(heights)
        (in_view,) = camera.cells_in_view(libs, heights, grid.centre_transform(), cameras, arguments.threads,
                                          progress)
        in_frustum = in_view
        if arguments.occlusion:
            in_view = in_frustum & occlusion.in_sight(libs, grid, arguments.eye, arguments.target_height,
                                                      arguments.threads, progress)
        with blamed_on("--out"):
            if picture and arguments.occlusion:
                written = draw_occlusion(arguments, target, grid, in_frustum, in_view, kind, progress)
            elif picture:
                written = draw(arguments, target, grid, in_view, kind, progress)
            else:
                written = formats.write_mask(arguments.out, in_view, like=grid, progress=progress, target=target,
                                             options=shared.writing_options(arguments))
        seen = int(in_view.sum())
    if kind == "perspective":
        camera_name = "perspective"
        lens = f"vertical field of view {arguments.fov:g} degrees, aspect {arguments.aspect:.3g}"
    else:
        camera_name = "orthographic"
        lens = f"view {arguments.ortho_size[0]:g} x {arguments.ortho_size[1]:g} {grid.map_unit}"
    rows, columns = shape
    shared.removed_partials(stream, target)
    line(stream, "heightmap", f"{arguments.heightmap}: {columns} x {rows} cells, {grid.describe()}; "
                              f"{shared.describe_missing(missing)}")
    line(stream, "camera", f"{camera_name}, eye {shared.point_text(arguments.eye)}, target "
                           f"{shared.point_text(arguments.target)}, {lens}")
    if arguments.occlusion:
        line(stream, "in view", occlusion.view_summary(seen, int(in_frustum.sum()), cells, arguments, grid))
    else:
        line(stream, "in view",
             f"{seen / cells:.1%} of the cells ({seen} of {cells}); terrain occlusion not considered")
    line(stream, "written", f"{arguments.out}: {written.description}")
    return 0


def draw(arguments, target, grid, in_view, kind, progress):
    from .. import pictures
    heights = grid.heights
    map_frame = pictures.MapFrame(heights.shape, grid.centre_transform(), grid.map_unit, grid.height_unit)
    name = "perspective" if kind == "perspective" else "orthographic"
    pictures.view_picture(target, map_frame, heights, in_view, arguments.eye, arguments.target,
                          f"Cells in view of the {name} camera", progress)
    return formats.Written(arguments.out, "picture")


def draw_occlusion(arguments, target, grid, in_frustum, in_view, kind, progress):
    from .. import pictures
    heights = grid.heights
    map_frame = pictures.MapFrame(heights.shape, grid.centre_transform(), grid.map_unit, grid.height_unit)
    name = "perspective" if kind == "perspective" else "orthographic"
    pictures.occlusion_picture(target, map_frame, heights, in_frustum, in_view, arguments.eye, arguments.target,
                               f"Cells that the {name} camera sees over the terrain", progress)
    return formats.Written(arguments.out, "picture")
