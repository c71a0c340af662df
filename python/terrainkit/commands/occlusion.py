"""The terrain in the way for `terrainkit view`: --occlusion keeps, of the
cells in the camera's view, those in sight of its eye; --eyes FILE counts,
for every cell, the eyes that see it.

Eyes are given in map coordinates (x, y) and the heights' unit (z), as the
camera is.  The line of sight is decided in grid coordinates (x the column,
y the row, a cell's centre at whole numbers); the eye is taken there through
the exact inverse of the grid's transform, rounded once.  Nothing else
changes: the parameter t along a sight line, which the decision compares,
is the same in map and in grid coordinates for any affine transform."""

import math
import pathlib
from fractions import Fraction

import numpy as np

from .. import formats
from ..formats import arrays, gdal
from ..outputs import check_target, replacing
from . import shared
from .shared import UsageError, blamed_on, line

# A count raster marks cells without data with the largest uint32.
COUNT_NODATA = 2**32 - 1


def add_arguments(parser):
    group = parser.add_argument_group("the terrain in the way")
    group.add_argument("--occlusion", action="store_true",
                       help="keep, of the cells in the camera's view, those in sight of the eye: cells that the "
                            "terrain hides from it are not in view")
    group.add_argument("--target-height", type=shared.finite, metavar="H",
                       help="look at a point H above each cell's ground, in the heights' unit (default 0); with "
                            "--occlusion or --eyes")
    group.add_argument("--eyes", type=pathlib.Path, metavar="FILE",
                       help="count, for every cell, the eyes that see it (no camera: every direction); FILE holds "
                            "one eye per line, X Y Z as --eye takes them. --out names a picture or the counts (.npy "
                            "uint32, or a GDAL raster such as .tif)")


_CAMERA_OPTIONS = [("eye", "--eye"), ("target", "--target"), ("fov", "--fov"), ("ortho_size", "--ortho-size")]


def check_options(arguments):
    """The options of --occlusion and --eyes, and the camera that a view
    without --eyes needs."""
    if arguments.target_height is not None and not (arguments.occlusion or arguments.eyes is not None):
        raise UsageError("argument --target-height: applies with --occlusion or --eyes")
    if arguments.eyes is not None:
        given = [flag for name, flag in _CAMERA_OPTIONS if getattr(arguments, name) is not None]
        if given:
            raise UsageError(f"argument --eyes: counts the eyes that see each cell, in every direction, without "
                             f"a camera; drop {', '.join(given)}")
        return
    missing = [flag for name, flag in _CAMERA_OPTIONS[:2] if getattr(arguments, name) is None]
    if missing:
        raise UsageError(f"the following arguments are required: {', '.join(missing)} (see terrainkit view --help)")
    if arguments.fov is None and arguments.ortho_size is None:
        raise UsageError("one of the arguments --fov --ortho-size is required (see terrainkit view --help)")


def refuse_windows(plan):
    if plan is not None:
        rows, columns = plan.shape
        raise UsageError(f"argument --max-memory: the line of sight needs the whole {columns} x {rows} grid in "
                         "memory, and it does not fit; give a larger --max-memory")


def eye_in_grid(grid, point):
    """(column, row, z) of a map point: the exact inverse of the grid's
    transform, rounded once to the nearest float64 (a cell's centre lies at
    whole numbers)."""
    x, y, z = point
    if grid.georeferenced:
        t = grid.transform
        a, b, c, d, e, f = (Fraction(value) for value in (t.a, t.b, t.c, t.d, t.e, t.f))
        half = Fraction(1, 2)  # the transform places cell corners
    else:
        size = Fraction(1.0 if grid.cell_size is None else grid.cell_size)
        a, b, c, d, e, f, half = size, 0, 0, 0, size, 0, 0
    determinant = a * e - b * d
    if determinant == 0:
        raise UsageError("argument HEIGHTMAP: its geotransform maps the grid onto a line; an eye cannot be placed on "
                         "it")
    dx, dy = Fraction(x) - c, Fraction(y) - f
    column = (e * dx - b * dy) / determinant - half
    row = (a * dy - d * dx) / determinant - half
    return float(column), float(row), z


def sight_heights(grid, geometry):
    """The heights in the unit of the eye's z: as the cameras place them
    (view.placement), times the heights' factor to the map's unit."""
    factor = geometry.placement.z_factor
    return grid.heights if factor == 1.0 else grid.heights * factor


def in_sight(libs, grid, geometry, eye, target_height, threads, progress):
    """The cells in sight of `eye` (map coordinates): a bool grid."""
    with progress.phase("finding cells in sight", 1, "grids") as bar:
        visible = libs.line_of_sight(sight_heights(grid, geometry), eye_in_grid(grid, eye),
                                     target_height=target_height or 0.0, threads=threads)
        bar.update(1)
    return visible


def read_eyes(path):
    """The eyes in a text file: one per line, x y z (spaces or commas
    between them); blank lines and lines starting with # are skipped."""
    argument = "--eyes"
    try:
        text = path.read_text()
    except UnicodeDecodeError:
        raise UsageError(f"argument {argument}: {path}: not a text file of eyes") from None
    except OSError as error:
        raise UsageError(f"argument {argument}: {path}: cannot read: {error.strerror or error}") from None
    eyes = []
    for number, content in enumerate(text.splitlines(), start=1):
        content = content.strip()
        if not content or content.startswith("#"):
            continue
        fields = content.replace(",", " ").split()
        try:
            values = [float(field) for field in fields]
        except ValueError:
            values = None
        if values is None or len(values) != 3 or not all(math.isfinite(v) for v in values):
            raise UsageError(f"argument {argument}: {path} line {number}: expected three finite numbers X Y Z, "
                             f"got '{content}'")
        eyes.append(tuple(values))
    if not eyes:
        raise UsageError(f"argument {argument}: {path} holds no eye; write one per line, X Y Z")
    return eyes


def eye_counts(libs, grid, geometry, eyes, target_height, threads, progress):
    """For every cell, the number of `eyes` (map coordinates) that see it:
    uint32, one line-of-sight call per eye on every thread."""
    heights = sight_heights(grid, geometry)
    counts = np.zeros(heights.shape, dtype=np.uint32)
    with progress.phase("finding cells in sight", len(eyes), "eyes") as bar:
        for eye in eyes:
            counts += libs.line_of_sight(heights, eye_in_grid(grid, eye), target_height=target_height or 0.0,
                                         threads=threads)
            bar.update(1)
    return counts


def check_count_output(arguments, picture):
    """The --out of --eyes, before any work."""
    options = shared.writing_options(arguments)
    if picture:
        with blamed_on("--out"):
            return check_target(arguments.out, overwrite=arguments.overwrite,
                                never_over=[arguments.heightmap, arguments.eyes])
    target = shared.check_output("--out", arguments.out, overwrite=arguments.overwrite,
                                 never_over=[arguments.heightmap, arguments.eyes], mask=not picture, options=options)
    if not picture and formats.family_of(arguments.out) is gdal:
        with blamed_on("--out"):
            gdal.check_writable(arguments.out, formats.values_plan(options, np.uint32))
    return target


def write_counts(arguments, target, counts, grid, progress):
    """Counts as .npy (uint32) or as a uint32 GDAL raster with the grid's
    georeferencing and COUNT_NODATA on cells without data."""
    path = arguments.out
    with blamed_on("--out"), replacing(target, sidecars=[".aux.xml"]) as temporary:
        if formats.family_of(path) is arrays:
            return arrays.write_array(path, temporary, counts, progress, ".npy uint32 counts of eyes")
        missing = np.isnan(grid.heights)
        nodata = COUNT_NODATA if missing.any() else None
        plan = formats.values_plan(shared.writing_options(arguments), counts.dtype, nodata)
        profile = gdal.output_profile(path, None, plan, counts.shape)
        if grid.georeferenced:
            profile.update(crs=grid.crs, transform=grid.transform)

        def block(start, count):
            values = counts[start:start + count].copy()
            if nodata is not None:
                values[missing[start:start + count]] = nodata
            return values, 0, None

        gdal.write_raster(path, temporary, profile, block, progress, plan=plan)
        described = f"{gdal.driver_title(profile['driver'])} uint32 counts of eyes"
        return formats.Written(path, described + (f", nodata {COUNT_NODATA}" if nodata is not None else ""))


def run_eyes(arguments, stream, progress):
    """`terrainkit view HEIGHTMAP --eyes FILE --out OUT`."""
    from . import windows
    from .view import PICTURES, map_frame, placement, read_heightmap
    picture = arguments.out.suffix.lower() in PICTURES
    with blamed_on("HEIGHTMAP"):
        formats.family_of(arguments.heightmap)
    if picture and arguments.co:
        raise UsageError("argument --co: applies to counts written as a GDAL raster, not to a picture")
    target = check_count_output(arguments, picture)
    if picture:
        from .. import pictures
        with blamed_on("--out"):
            pictures.load_matplotlib()
    eyes = read_eyes(arguments.eyes)
    libs = shared.load_libraries(arguments.library_dir)
    refuse_windows(windows.plan("HEIGHTMAP", arguments, shared.reading_options(arguments)))
    grid = read_heightmap("HEIGHTMAP", arguments, progress)
    geometry = placement("HEIGHTMAP", arguments.heightmap, grid, eyes[0], arguments.z_scale)
    counts = eye_counts(libs, grid, geometry, eyes, arguments.target_height, arguments.threads, progress)
    if picture:
        from .. import pictures
        with blamed_on("--out"):
            pictures.count_picture(target, map_frame(grid, counts.shape, geometry), grid.heights, counts, eyes,
                                   f"Eyes that see each cell, of {shared.plural(len(eyes), 'eye')}", progress)
        written = formats.Written(arguments.out, f"{arguments.out.suffix.lstrip('.').upper()} picture")
    else:
        written = write_counts(arguments, target, counts, grid, progress)
    rows, columns = counts.shape
    seen = int(np.count_nonzero(counts))
    shared.removed_partials(stream, target)
    line(stream, "heightmap", f"{arguments.heightmap}: {columns} x {rows} cells, {grid.describe()}; "
                              f"{shared.describe_missing(formats.count_missing(grid.heights))}")
    line(stream, "eyes", f"{shared.plural(len(eyes), 'eye')} from {arguments.eyes}, looking at "
                         f"{target_height_text(arguments.target_height, grid)}")
    line(stream, "in sight", f"{seen / counts.size:.1%} of the cells seen by at least one eye ({seen} of "
                             f"{counts.size}); by all {len(eyes)}: {int(np.count_nonzero(counts == len(eyes)))}")
    line(stream, "written", f"{arguments.out}: {written.description}")
    return 0


def target_height_text(target_height, grid):
    if not target_height:
        return "the ground"
    return f"{target_height:g} {grid.height_unit} above the ground"


def draw(arguments, target, grid, geometry, kind, in_frustum, in_view):
    """The picture of view --occlusion: outside the camera's view, in it but
    hidden by the terrain, in view."""
    from .. import pictures
    from .view import map_frame
    name = "perspective" if kind == "perspective" else "orthographic"
    pictures.occlusion_picture(target, map_frame(grid, grid.heights.shape, geometry), grid.heights, in_frustum,
                               in_view, arguments.eye, arguments.target,
                               f"Cells that the {name} camera sees over the terrain")
    return formats.Written(arguments.out, f"{arguments.out.suffix.lstrip('.').upper()} picture")


def view_summary(seen, in_frustum, cells, arguments, grid):
    """The summary's 'in view' line with --occlusion."""
    hidden = in_frustum - seen
    return (f"{seen / cells:.1%} of the cells ({seen} of {cells}) in the camera's view and in sight of the eye, "
            f"looking at {target_height_text(arguments.target_height, grid)}; {hidden} more in the view but hidden "
            f"by the terrain")
