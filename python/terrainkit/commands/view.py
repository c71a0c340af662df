"""terrainkit view HEIGHTMAP: the cells of a height grid in one camera's
view, written as a picture or as the mask itself."""

import math
import pathlib
import sys

from .. import camera, formats, outputs
from ..formats import gdal
from ..progress import Progress
from ..terrain import heightmap_grid
from . import occlusion, shared, windows
from .info import extent
from .shared import UsageError, blamed_on, line

PICTURES = (".png", ".svg", ".pdf")
HELP = "find the cells of a height grid in a camera's view"
DESCRIPTION = (
    "Finds which cell centres, as points at their heights, lie in the view of one camera (perspective with --fov, "
    "orthographic with --ortho-size); with --occlusion, only those that the terrain does not hide from the eye. "
    "With --eyes, counts instead the eyes that see each cell. Coordinates: x the "
    "column, y the row, z the height in cells for a .png, RAW or .npy heightmap (in real units with --cell-size "
    "and --z-scale); map coordinates for a GDAL raster, with its heights converted to the map's unit (cm, mm, ft "
    "and US survey ft become m or ft; --z-scale instead gives the map units per stored height unit); for a raster "
    "in degrees, longitude, latitude and height in metres, the cells being placed in metres east, north and up "
    "of the eye. --out names a picture (.png, .svg, .pdf; drawn north up) or the mask itself (.npy: booleans; a "
    "GDAL raster such as .tif: 1 in view, 0 not, 255 no data, with the heightmap's georeferencing), and never "
    "the heightmap.")


def add_arguments(parser):
    parser.add_argument("heightmap", type=pathlib.Path, metavar="HEIGHTMAP", help="height grid to read")
    # Required unless --eyes is given (see occlusion.check_options).
    parser.add_argument("--eye", type=shared.finite, nargs=3, metavar=("X", "Y", "Z"),
                        help="camera position (longitude, latitude, height in m for a raster in degrees)")
    parser.add_argument("--target", type=shared.finite, nargs=3, metavar=("X", "Y", "Z"),
                        help="point the camera looks at (as --eye)")
    lens = parser.add_mutually_exclusive_group()
    lens.add_argument("--fov", type=shared.field_of_view, metavar="DEG",
                      help="perspective camera with this vertical field of view in degrees")
    lens.add_argument("--ortho-size", type=shared.positive, nargs=2, metavar=("W", "H"),
                      help="orthographic camera that sees W x H (in x, y units; m for a raster in degrees)")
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
    """The heightmap of view and demo.  A PNG, RAW or .npy heightmap's units
    are the options'; a GDAL raster keeps its own, and --z-scale applies
    to it when it is placed (see placement)."""
    check_units(arguments)
    is_gdal = formats.family_of(arguments.heightmap) is gdal
    with blamed_on(argument):
        return heightmap_grid(arguments.heightmap, arguments.relief, progress, shared.reading_options(arguments),
                              cell_size=arguments.cell_size, z_scale=None if is_gdal else arguments.z_scale)


def check_units(arguments):
    if arguments.relief is not None and arguments.z_scale is not None:
        raise UsageError("arguments --relief and --z-scale: give one of them; --z-scale sets the height of every "
                         "level, --relief that of the brightest")


class Geometry:
    """How the cells of a grid are placed for the cameras.

    placement: the camera.Placement.
    unit: the length unit of x, y and z for the cameras (the map's).
    note: what was converted, for the summary (None: nothing)."""

    def __init__(self, placement, unit, note=None):
        self.placement, self.unit, self.note = placement, unit, note


def placement(argument, path, grid, eye, z_scale=None):
    """The Geometry of a grid read from `path`, with the eye (in the grid's
    coordinates) as the origin of a grid in degrees.

    A GDAL raster's heights are converted to the map's unit, from the band's
    unit (or its vertical CRS's); z_scale replaces that conversion.  A unit
    that is not a known length, or heights with a unit on a map without
    one, is refused: a height is never taken in the wrong unit."""
    centres = grid.centre_transform()
    if grid.format != "gdal":
        # The options already gave a PNG, RAW or .npy grid's units.
        return Geometry(camera.Placement(centres), grid.map_unit)
    degrees = grid.crs is not None and grid.crs.is_geographic
    unit = "m" if degrees else grid.map_unit
    height_unit = grid.height_unit
    if z_scale is not None:
        factor = z_scale
        note = f"heights x {z_scale:g} (--z-scale) as {unit}"
        if height_unit != "height units":
            note += f", in place of their unit {height_unit}"
    else:
        vertical = camera.metres_per(height_unit)
        if vertical is None and height_unit != "height units":
            raise UsageError(f"argument {argument}: {path}: its heights are in '{height_unit}', which is not a "
                             f"length terrainkit knows; give --z-scale, the {unit} per height unit")
        horizontal = 1.0 if degrees else _map_metres(grid.crs)
        if vertical is None or vertical == horizontal:
            factor, note = 1.0, None
        elif horizontal is None:
            raise UsageError(f"argument {argument}: {path}: its heights are in {height_unit} but its map unit is "
                             "not known; give --z-scale, the map units per height unit")
        else:
            factor = vertical / horizontal
            note = f"heights in {height_unit}, x {factor:.10g} as {unit}"
        if degrees and vertical is None:
            note = "heights without a unit, taken as m"
    local = None
    if degrees:
        longitude, latitude, _ = eye
        if not (-90.0 <= latitude <= 90.0 and -540.0 <= longitude <= 540.0):
            raise UsageError(f"argument --eye: {path} is in degrees: give the eye as longitude, latitude and "
                             f"height in m; {shared.point_text(eye)} is not on the earth")
        with blamed_on(argument):
            local = camera.LocalFrame(grid.crs.to_wkt(), eye)
        where = (f"cell centres at longitude, latitude and height placed in metres east, north and up of the eye "
                 f"(ellipsoid {local.ellipsoid})")
        note = where if note is None else f"{note}; {where}"
    return Geometry(camera.Placement(centres, factor, local), unit, note)


def _map_metres(crs):
    """Metres in the map unit of a projected CRS; None without one."""
    if crs is None or not crs.is_projected:
        return None
    try:
        return float(crs.linear_units_factor[1])
    except Exception:
        return camera.metres_per(crs.linear_units)


def cameras_for(geometry, arguments, eye, target):
    """[(kind, frame, world_to_camera)] of the view's one camera."""
    if arguments.fov is not None:
        kind, frame = "perspective", camera.perspective_frame(arguments.fov, arguments.aspect)
    else:
        kind, frame = "ortho", camera.ortho_frame(*arguments.ortho_size)
    place = geometry.placement.place
    return [(kind, frame, camera.look_at(place(eye), place(target)))]


def no_view_hint(grid, shape, eye, target):
    """Why a camera may have no cell in view: where its eye lies against the
    grid's extent."""
    (west, east), (south, north) = extent(grid.centre_transform(), shape, centres=True)
    unit = grid.map_unit
    x, y = eye[0], eye[1]
    if west <= x <= east and south <= y <= north:
        return (f"no cell is in view: the eye is over the grid; check that the target {shared.point_text(target)} "
                "lies in front of it, towards the terrain")
    away = math.hypot(max(west - x, 0.0, x - east), max(south - y, 0.0, y - north))
    return (f"no cell is in view: the eye ({x:.10g}, {y:.10g}) lies {away:.4g} {unit} outside the grid, whose cell "
            f"centres span x {west:.10g} to {east:.10g} and y {south:.10g} to {north:.10g}; the eye and target "
            "are in the grid's coordinates")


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
    if picture:
        from .. import pictures
        with blamed_on("--out"):
            target = outputs.check_target(arguments.out, overwrite=arguments.overwrite,
                                          never_over=[arguments.heightmap])
            pictures.load_matplotlib()
    else:
        target = shared.check_output("--out", arguments.out, overwrite=arguments.overwrite,
                                     never_over=[arguments.heightmap], mask=True,
                                     options=shared.writing_options(arguments))
    shared.check_camera(arguments.eye, arguments.target)
    check_units(arguments)
    libs = shared.load_libraries(arguments.library_dir)
    plan = windows.plan("HEIGHTMAP", arguments, shared.reading_options(arguments))
    if arguments.occlusion:
        occlusion.refuse_windows(plan)
    if plan is None:
        grid = read_heightmap("HEIGHTMAP", arguments, progress)
        shape = grid.heights.shape
    else:
        grid, shape = windows.header("HEIGHTMAP", arguments), plan.shape
    geometry = placement("HEIGHTMAP", arguments.heightmap, grid, arguments.eye, arguments.z_scale)
    cameras = cameras_for(geometry, arguments, arguments.eye, arguments.target)
    kind = cameras[0][0]
    if plan is not None and picture:
        missing, seen, written = windows.view_picture(arguments, plan, target, geometry.placement, cameras, libs,
                                                      picture_drawer(arguments, target, grid, shape, geometry, kind),
                                                      progress)
    elif plan is not None:
        missing, seen, written = windows.view_mask(arguments, plan, target, geometry.placement, cameras, libs,
                                                   progress)
    else:
        heights = grid.heights
        missing = formats.count_missing(heights)
        (in_view,) = camera.cells_in_view(libs, heights, geometry.placement, cameras, arguments.threads, progress)
        in_frustum = in_view
        if arguments.occlusion:
            in_view = in_frustum & occlusion.in_sight(libs, grid, geometry, arguments.eye, arguments.target_height,
                                                      arguments.threads, progress)
        with blamed_on("--out"):
            if picture and arguments.occlusion:
                written = occlusion.draw(arguments, target, grid, geometry, kind, in_frustum, in_view)
            elif picture:
                from .. import pictures
                factor = pictures.picture_factor(shape)
                small, (small_in_view,) = pictures.shrink(heights, factor, [in_view])
                written = picture_drawer(arguments, target, grid, shape, geometry, kind)(small, small_in_view, factor,
                                                                                  missing)
            else:
                written = formats.write_mask(arguments.out, in_view, like=grid, progress=progress, target=target,
                                             options=shared.writing_options(arguments))
        seen = int(in_view.sum())
    cells = shape[0] * shape[1]
    if kind == "perspective":
        camera_name = "perspective"
        lens = f"vertical field of view {arguments.fov:g} degrees, aspect {arguments.aspect:.3g}"
    else:
        camera_name = "orthographic"
        lens = f"view {arguments.ortho_size[0]:g} x {arguments.ortho_size[1]:g} {geometry.unit}"
    rows, columns = shape
    shared.removed_partials(stream, target)
    line(stream, "heightmap", f"{arguments.heightmap}: {columns} x {rows} cells, {grid.describe()}; "
                              f"{shared.describe_missing(missing)}")
    if geometry.note:
        line(stream, "geometry", geometry.note)
    line(stream, "camera", f"{camera_name}, eye {shared.point_text(arguments.eye)}, target "
                           f"{shared.point_text(arguments.target)}, {lens}")
    if arguments.occlusion:
        line(stream, "in view", occlusion.view_summary(seen, int(in_frustum.sum()), cells, arguments, grid))
    else:
        line(stream, "in view",
             f"{seen / cells:.1%} of the cells ({seen} of {cells}); terrain occlusion not considered")
    if not seen:
        line(stream, "hint", no_view_hint(grid, shape, arguments.eye, arguments.target))
    line(stream, "written", f"{arguments.out}: {written.description}")
    return 0


def picture_drawer(arguments, target, grid, shape, geometry, kind):
    """A function that draws the picture from the grid of `shape` and its
    mask, both shrunk by a factor (see pictures.shrink), and returns the
    Written."""
    from .. import pictures
    name = "perspective" if kind == "perspective" else "orthographic"

    def draw(small, small_in_view, factor, missing):
        pictures.view_picture(target, map_frame(grid, shape, geometry), small, small_in_view, factor, missing,
                              arguments.eye, arguments.target, f"Cells in view of the {name} camera")
        return formats.Written(arguments.out, f"{arguments.out.suffix.lstrip('.').upper()} picture")
    return draw


def map_frame(grid, shape, geometry):
    """The pictures.MapFrame of a grid placed by `geometry`: the shading
    sees the cells' true size in height units."""
    from .. import pictures
    width, height = geometry.placement.spacing(shape)
    factor = geometry.placement.z_factor
    return pictures.MapFrame(shape, grid.centre_transform(), grid.map_unit, grid.height_unit,
                             spacing=(width / factor, height / factor), georeferenced=grid.georeferenced)
