"""Pictures of height grids, drawn with matplotlib's Agg renderer (no display
needed): shaded relief, the height change of an erosion, and which cells a
camera has in view, each with a title, a colour bar or legend in the grid's
units, and the camera's eye and view direction marked.

Large grids are averaged down to the picture's resolution before drawing; an
overview of several panels is at most OVERVIEW_MAX_WIDTH pixels wide.
matplotlib is imported on first use; without it, MissingPackage is raised.
"""

import math

import numpy as np

from .errors import MissingPackage
from .outputs import Target, replacing
from .progress import QUIET

DPI = 100
# Longest side of the map in a single picture; the size to which a small
# grid's cells are enlarged (by whole pixels); the width of an overview.
PICTURE_MAP_PIXELS = 1400
MIN_MAP_PIXELS = 480
OVERVIEW_MAX_WIDTH = 4096

IN_VIEW_TITLE = "in view of the camera (terrain occlusion not considered)"
SIGHT_TITLE = "in view of the camera, over the terrain"

# Height tint from low to high: valley green, grass, earth, rock, snow.
_TINT = [(0.0, (64, 110, 70)), (0.25, (120, 150, 80)), (0.5, (170, 150, 100)), (0.75, (150, 130, 120)),
         (1.0, (245, 245, 245))]
PERSPECTIVE_COLOUR = np.array([255, 140, 0]) / 255.0
ORTHO_COLOUR = np.array([0, 150, 255]) / 255.0
BOTH_COLOUR = np.array([190, 50, 210]) / 255.0
IN_VIEW_COLOUR = PERSPECTIVE_COLOUR
NO_DATA_COLOUR = np.array([72, 72, 84]) / 255.0
HIDDEN_COLOUR = np.array([40, 60, 150]) / 255.0
SIGHT_COLOUR = "#d7191c"


def load_matplotlib():
    """(matplotlib, Figure), or MissingPackage naming the Debian package."""
    try:
        import matplotlib
        from matplotlib.figure import Figure
    except ImportError:
        raise MissingPackage("pictures need matplotlib (Debian package python3-matplotlib)") from None
    return matplotlib, Figure


class MapFrame:
    """How a grid lies on the page: its extent in map coordinates, the units
    of the axes and of the heights, and the size of a cell.

    A plain grid is drawn as an image, row 0 at the top and y down the
    rows.  A georeferenced grid whose rows and columns follow the map's
    axes is drawn north up and east to the right, whichever way its rows
    run (a north-down raster has its rows turned over); one that is rotated
    or sheared is drawn in cell coordinates, with an arrow that points
    north.  A grid in degrees is stretched along y by 1 / cos(latitude), so
    that a kilometre is as long either way at its middle.

    centre_transform: (a, b, c, d, e, f) as Grid.centre_transform.
    spacing: width and height of a cell in height units, for the shading
    (default: from the transform)."""

    def __init__(self, shape, centre_transform=(1.0, 0.0, 0.0, 0.0, 1.0, 0.0), map_unit="cells",
                 height_unit="cells", spacing=None, georeferenced=False):
        self.shape = shape
        a, b, c, d, e, f = centre_transform
        self._transform = centre_transform
        self.on_cells = not (b == 0 and d == 0 and a != 0 and e != 0)
        # Where north points on the page of a rotated grid, as (right, up).
        self.north = None
        if self.on_cells and georeferenced:
            determinant = a * e - b * d
            right, up = -b / determinant, -a / determinant
            length = math.hypot(right, up)
            self.north = (right / length, up / length) if length > 0 else None
        if spacing is None:
            spacing = (math.hypot(a, d), math.hypot(b, e))
        self.cell = tuple(float(value) for value in spacing)
        if self.on_cells:
            a, b, c, d, e, f = 1.0, 0.0, 0.0, 0.0, 1.0, 0.0
            map_unit = "cells" if map_unit == "cells" else "cells of the grid"
        rows, columns = shape
        # Turned so that the page's first row is the top of the map: north
        # for a georeferenced grid, row 0 for a plain one.
        self.flip_rows = georeferenced and not self.on_cells and e > 0
        self.flip_columns = georeferenced and not self.on_cells and a < 0
        x0, x1 = sorted((c - 0.5 * a, c + (columns - 0.5) * a))
        y_low, y_high = sorted((f - 0.5 * e, f + (rows - 0.5) * e))
        top_first = georeferenced and not self.on_cells
        self.extent = (x0, x1, y_low, y_high) if top_first else (x0, x1, y_high, y_low)
        self.map_unit = map_unit
        self.height_unit = height_unit
        self.y_stretch = 1.0
        if map_unit == "degrees":
            self.y_stretch = 1.0 / max(math.cos(math.radians((y_low + y_high) / 2.0)), 0.01)

    def page_point(self, x, y):
        """Where the map point (x, y) is drawn."""
        if not self.on_cells:
            return float(x), float(y)
        a, b, c, d, e, f = self._transform
        determinant = a * e - b * d
        column = (e * (x - c) - b * (y - f)) / determinant
        row = (a * (y - f) - d * (x - c)) / determinant
        return float(column), float(row)

    @property
    def box(self):
        left, right, bottom, top = self.extent
        return min(left, right), max(left, right), min(bottom, top), max(bottom, top)

    @property
    def span(self):
        x0, x1, y0, y1 = self.box
        return max(x1 - x0, y1 - y0)


def _block_sums(values, factor, dtype=np.float64):
    """Sums over factor x factor blocks (smaller at the far edges): rows
    first, which adds whole rows, then columns on a grid factor times
    smaller."""
    rows, columns = values.shape
    by_rows = np.add.reduceat(values, np.arange(0, rows, factor), axis=0, dtype=dtype)
    return np.add.reduceat(by_rows, np.arange(0, columns, factor), axis=1)


def _reduce(values, factor):
    """Averages factor x factor blocks, ignoring NaN cells (a block of NaN
    stays NaN); a boolean grid gives the share of True cells."""
    values = np.asarray(values)
    if factor == 1:
        return values.astype(np.float32 if values.dtype == bool else np.float64)
    rows, columns = values.shape
    present = None if values.dtype == bool else ~np.isnan(values)
    if present is not None and not present.all():
        counts = _block_sums(present, factor, np.float32)
        values = np.where(present, values, 0.0)
    else:
        # Every cell counts: a block holds its rows times its columns.
        tall = np.minimum(factor, rows - np.arange(0, rows, factor))
        wide = np.minimum(factor, columns - np.arange(0, columns, factor))
        counts = np.multiply.outer(tall, wide).astype(np.float32)
    sums = _block_sums(values, factor, np.float32 if values.dtype == bool else np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        return sums / counts


def hillshade(heights, spacing=(1.0, 1.0), exaggeration=2.0):
    """Lambert shading in [0, 1] (float32) with light from the upper left,
    45 degrees up; spacing is the cell size (along x, along y) in height
    units.  NaN cells shade as flat."""
    finite = np.isfinite(heights)
    filled = np.where(finite, heights, heights[finite].mean() if finite.any() else 0.0)
    gradients = [np.gradient(filled * exaggeration, step, axis=axis) if filled.shape[axis] > 1
                 else np.zeros_like(filled) for axis, step in ((0, spacing[1]), (1, spacing[0]))]
    dz_drow, dz_dcolumn = gradients
    light = (-0.5, -0.5, math.sqrt(0.5))
    with np.errstate(invalid="ignore", over="ignore"):
        shade = (light[0] * -dz_dcolumn + light[1] * -dz_drow + light[2]) / np.sqrt(
            dz_dcolumn * dz_dcolumn + dz_drow * dz_drow + 1.0)
    return np.nan_to_num(np.clip(shade, 0.0, 1.0), nan=0.5).astype(np.float32)


def _tint_colormap():
    matplotlib, _ = load_matplotlib()
    from matplotlib.colors import LinearSegmentedColormap
    return LinearSegmentedColormap.from_list("terrainkit-tint", [(s, np.array(c) / 255.0) for s, c in _TINT])


def picture_factor(shape, pixels=PICTURE_MAP_PIXELS):
    """The side of the blocks of cells that one picture cell stands for."""
    return max(1, math.ceil(max(shape) / pixels))


def shrink(heights, factor, masks=()):
    """The heights averaged over factor x factor blocks (NaN cells left
    out), and each mask at the middle cell of each block: averaging would
    cost far more and blur no more than the block does.

    A grid taken in bands of rows that start at multiples of `factor` gives,
    band after band, the same as the whole grid at once."""
    rows, columns = (np.minimum(np.arange(0, n, factor) + factor // 2, n - 1) for n in heights.shape)
    return _reduce(heights, factor), [np.asarray(mask)[np.ix_(rows, columns)] for mask in masks]


class _Layer:
    """A grid prepared for drawing from its shrunk heights and masks (see
    shrink), turned as the frame draws it, shown with each cell `scale`
    pixels wide (a whole number, so that small grids are enlarged without
    blurring)."""

    def __init__(self, frame, heights, factor, masks=(), pixels=PICTURE_MAP_PIXELS):
        self.frame = frame
        self.factor = factor
        turn = (slice(None, None, -1 if frame.flip_rows else 1), slice(None, None, -1 if frame.flip_columns else 1))
        self.heights = heights[turn]
        self.masks = [mask[turn] for mask in masks]
        self.missing = np.isnan(self.heights)
        longest = max(self.heights.shape)
        self.scale = max(1, min(-(-MIN_MAP_PIXELS // longest), pixels // longest))
        self.shade = hillshade(self.heights, (frame.cell[0] * factor, frame.cell[1] * factor))

    @classmethod
    def of(cls, frame, heights, pixels, masks=()):
        """The layer of a whole grid, shrunk to at most `pixels` cells on
        its longer side."""
        factor = picture_factor(heights.shape, pixels)
        small, small_masks = shrink(heights, factor, masks)
        return cls(frame, small, factor, small_masks, pixels)

    def map_inches(self):
        """Width and height of the map: one picture pixel per shown cell
        pixel along x, and the extent's proportions."""
        x0, x1, y0, y1 = self.frame.box
        width = self.heights.shape[1] * self.scale
        height = round(width * (y1 - y0) * self.frame.y_stretch / (x1 - x0))
        return width / DPI, max(height, 120) / DPI


def _rgba(rgb, missing):
    """uint8 RGBA pixels from RGB in [0, 1], no-data cells painted."""
    pixels = np.empty(rgb.shape[:2] + (4,), dtype=np.uint8)
    np.multiply(rgb, 255.0, out=rgb)
    np.add(rgb, 0.5, out=rgb)
    np.clip(rgb, 0.0, 255.0, out=rgb)
    pixels[..., :3] = rgb
    pixels[..., 3] = 255
    pixels[missing, :3] = np.round(NO_DATA_COLOUR * 255.0).astype(np.uint8)
    return pixels


# -- panels ---------------------------------------------------------------


def _image(ax, frame, pixels):
    ax.imshow(pixels, extent=frame.extent, origin="upper", interpolation="nearest",
              aspect=frame.y_stretch if _ratio(frame) <= 12 else "auto")
    left, right, bottom, top = frame.extent
    ax.set_xlim(left, right)
    ax.set_ylim(bottom, top)
    ax.set_autoscale_on(False)
    unit = frame.map_unit
    ax.set_xlabel(f"x ({unit})" if unit != "degrees" else "longitude (degrees)")
    ax.set_ylabel(f"y ({unit})" if unit != "degrees" else "latitude (degrees)")
    ax.tick_params(labelsize="small")
    # Map coordinates in full (no offset or powers of ten), as a map shows them.
    ax.ticklabel_format(axis="both", style="plain", useOffset=False)
    if frame.north is not None:
        _north_arrow(ax, frame.north)


def _north_arrow(ax, north):
    """An arrow in the map's upper right corner that points north, for a
    grid drawn in its own rows and columns (page points, so that the
    arrow's angle does not depend on the map's proportions)."""
    right, up = north
    tip = (0.88, 0.86)
    ax.annotate("", xy=tip, xycoords="axes fraction", xytext=(-34 * right, -34 * up), textcoords="offset points",
                arrowprops=dict(arrowstyle="-|>,head_length=0.8,head_width=0.4", color="black", linewidth=2.0))
    ax.annotate("N", tip, xycoords="axes fraction", xytext=(10 * right, 10 * up), textcoords="offset points",
                ha="center", va="center", fontsize="medium", fontweight="bold",
                bbox=dict(boxstyle="circle,pad=0.15", facecolor="white", alpha=0.85, linewidth=0))


def _ratio(frame):
    x0, x1, y0, y1 = frame.box
    width, height = x1 - x0, y1 - y0
    return max(width, height) / max(min(width, height), 1e-300)


class _Slot:
    """A map's axes on a page, and the strip below it for its colour bar or
    legend (inches converted to figure fractions)."""

    def __init__(self, figure, left, bottom, map_width, map_height, footer):
        width, height = figure.get_size_inches()
        self.figure = figure
        self.ax = figure.add_axes([left / width, bottom / height, map_width / width, map_height / height])
        # Below the map: its tick labels and axis label, then the footer.
        self.footer_top = (bottom - _BELOW_MAP) / height
        self.footer_height = footer / height
        self.centre = (left + map_width / 2) / width
        self.map_width = map_width / width


def _colour_bar(slot, cmap, norm, label, extend="neither"):
    from matplotlib.cm import ScalarMappable
    page_width, page_height = slot.figure.get_size_inches()
    bar_height = _COLOUR_BAR / page_height
    # At least wide enough for its tick labels under a narrow map.
    width = max(0.8 * slot.map_width, 3.2 / page_width)
    cax = slot.figure.add_axes([slot.centre - width / 2, slot.footer_top - bar_height, width, bar_height])
    bar = slot.figure.colorbar(ScalarMappable(norm=norm, cmap=cmap), cax=cax, orientation="horizontal",
                               extend=extend)
    bar.set_label(label)
    bar.ax.tick_params(labelsize="small")
    return bar


def _no_data_note(ax, count):
    if count:
        from matplotlib.patches import Patch
        ax.legend(handles=[Patch(color=NO_DATA_COLOUR, label=f"no data ({count} cells)")], loc="upper right",
                  fontsize="small", framealpha=0.85)


def relief_panel(slot, layer, low, high, title, missing_count):
    """Height tint over the hillshade; the colour bar spans low..high."""
    from matplotlib.colors import Normalize
    cmap = _tint_colormap()
    norm = Normalize(low, high if high > low else low + 1.0)
    with np.errstate(invalid="ignore"):
        rgb = cmap(norm(np.nan_to_num(layer.heights, nan=low)), bytes=True)[..., :3] * np.float32(1 / 255)
    rgb *= (0.3 + 0.7 * layer.shade)[..., None]
    _image(slot.ax, layer.frame, _rgba(rgb, layer.missing))
    slot.ax.set_title(title)
    _colour_bar(slot, cmap, norm, f"height ({layer.frame.height_unit})")
    _no_data_note(slot.ax, missing_count)


def difference_panel(slot, layer, change, title, missing_count):
    """Change in height on a symmetric scale: loss red, gain blue, white
    unchanged; the scale ends at the 99.5th percentile of the change's size
    so that a few large moves do not wash the rest out."""
    import matplotlib
    from matplotlib.colors import Normalize
    finite = np.abs(change[np.isfinite(change)])
    scale = float(np.percentile(finite, 99.5)) if finite.size else 0.0
    largest = float(finite.max()) if finite.size else 0.0
    if not scale > 0:
        scale = largest if largest > 0 else 1.0
    norm = Normalize(-scale, scale)
    cmap = matplotlib.colormaps["RdBu"]
    rgb = cmap(norm(np.nan_to_num(change, nan=0.0)), bytes=True)[..., :3] * np.float32(1 / 255)
    rgb *= (0.8 + 0.2 * layer.shade)[..., None]
    _image(slot.ax, layer.frame, _rgba(rgb, np.isnan(change)))
    slot.ax.set_title(title)
    extend = "both" if largest > scale else "neither"
    _colour_bar(slot, cmap, norm, f"height change ({layer.frame.height_unit}): loss < 0 < gain", extend=extend)
    _no_data_note(slot.ax, missing_count)


def visibility_panel(slot, layer, classes, eye, target, title, missing_count, legend_title=IN_VIEW_TITLE,
                     rest_label="not in view"):
    """Grey relief with the cells in view tinted.

    classes: (label, colour, mask) in drawing order; the masks are in the
    layer's resolution.  rest_label: the legend's name for the cells that no
    class holds."""
    from matplotlib.patches import Patch
    grey = 0.25 + 0.75 * layer.shade
    rgb = np.repeat(grey[..., None], 3, axis=-1)
    for _, colour, mask in classes:
        rgb[mask] = 0.4 * rgb[mask] + (0.6 * colour).astype(np.float32)
    _image(slot.ax, layer.frame, _rgba(rgb, layer.missing))
    slot.ax.set_title(title)
    handles = [Patch(color=colour, label=label) for label, colour, _ in classes]
    handles.append(Patch(color=(0.62, 0.62, 0.62), label=rest_label))
    if missing_count:
        handles.append(Patch(color=NO_DATA_COLOUR, label=f"no data ({missing_count} cells)"))
    handles += mark_camera(slot.ax, layer.frame, eye, target)
    slot.figure.legend(handles=handles, title=legend_title, loc="upper center",
                       bbox_to_anchor=(slot.centre, slot.footer_top + 0.1 / slot.figure.get_size_inches()[1]),
                       ncol=2, fontsize="small", title_fontsize="small", frameon=False, borderaxespad=0.0,
                       columnspacing=1.5, handlelength=1.6)


def _entry_point(box, start, end):
    """Where the segment start -> end enters the box (x0, x1, y0, y1), or
    None when it misses the box (Liang-Barsky clipping)."""
    x0, x1, y0, y1 = box
    (sx, sy), (ex, ey) = start, end
    dx, dy = ex - sx, ey - sy
    low, high = 0.0, 1.0
    for p, q in ((-dx, sx - x0), (dx, x1 - sx), (-dy, sy - y0), (dy, y1 - sy)):
        if p == 0:
            if q < 0:
                return None
            continue
        t = q / p
        if p < 0:
            low = max(low, t)
        else:
            high = min(high, t)
    if low > high:
        return None
    return sx + low * dx, sy + low * dy


def mark_camera(ax, frame, eye, target):
    """Draws the eye, the line of sight to the target and the target; when
    the eye is off the map, an arrow at the map's edge points towards it.
    Returns legend handles."""
    from matplotlib.lines import Line2D
    x0, x1, y0, y1 = frame.box
    (ex, ey), (tx, ty) = frame.page_point(*eye[:2]), frame.page_point(*target[:2])
    span = frame.span
    inside = x0 <= ex <= x1 and y0 <= ey <= y1
    halo = dict(path_effects=_halo())
    ax.plot([ex, tx], [ey, ty], color=SIGHT_COLOUR, linewidth=1.6, linestyle=(0, (5, 3)), **halo)
    ax.plot([tx], [ty], marker="o", markersize=11, markerfacecolor="none", markeredgecolor=SIGHT_COLOUR,
            markeredgewidth=2.2, linestyle="none", **halo)
    distance = math.hypot(tx - ex, ty - ey)
    if distance > 1e-9 * max(span, 1.0):
        # The view direction: an arrowhead on the line of sight, short of
        # the target.
        along = min(0.15 * span, 0.5 * distance) / distance
        start = (tx - (tx - ex) * along * 2.0, ty - (ty - ey) * along * 2.0)
        tip = (tx - (tx - ex) * along, ty - (ty - ey) * along)
        ax.annotate("", xy=tip, xytext=start, arrowprops=dict(arrowstyle="-|>,head_length=0.9,head_width=0.45",
                                                               color=SIGHT_COLOUR, linewidth=2.0))
    height = f"{round(eye[2], 2):.12g}"
    if inside:
        ax.plot([ex], [ey], marker="o", markersize=9, color=SIGHT_COLOUR, markeredgecolor="white",
                markeredgewidth=1.5, linestyle="none")
        looking_down = distance <= 1e-9 * max(span, 1.0)
        ax.annotate(f"eye, {height} high" + (", looking down" if looking_down else ""), (ex, ey),
                    xytext=(8, 8), textcoords="offset points", fontsize="small", color="black",
                    bbox=dict(boxstyle="round,pad=0.25", facecolor="white", alpha=0.85, linewidth=0))
    else:
        edge = _entry_point(frame.box, (ex, ey), (tx, ty))
        if edge is None:
            edge = (min(max(ex, x0), x1), min(max(ey, y0), y1))
        towards = np.array([ex - edge[0], ey - edge[1]])
        towards /= np.linalg.norm(towards)
        # Pull the arrow just inside the map, so that its head sits on the
        # edge and points out towards the eye.
        tip = np.array(edge) - towards * 0.01 * span
        tail = tip - towards * 0.09 * span
        ax.annotate("", xy=tuple(tip), xytext=tuple(tail),
                    arrowprops=dict(arrowstyle="simple,head_length=1.1,head_width=1.1,tail_width=0.45",
                                    facecolor=SIGHT_COLOUR, edgecolor="white", linewidth=1.0))
        # The label sits beside the arrow's tail, on the side towards the
        # middle of the map, so that it stays on the map.
        inwards_x = "left" if (x0 + x1) / 2 > tail[0] else "right"
        inwards_y = "bottom" if (y0 + y1) / 2 > tail[1] else "top"
        if ax.yaxis_inverted():
            inwards_y = "top" if inwards_y == "bottom" else "bottom"
        offset = (6 if inwards_x == "left" else -6, 6 if inwards_y == "bottom" else -6)
        ax.annotate(f"eye off the map\nat {_coordinates(eye)}", tuple(tail), xytext=offset,
                    textcoords="offset points", fontsize="small", ha=inwards_x, va=inwards_y, color="black",
                    bbox=dict(boxstyle="round,pad=0.3", facecolor="white", alpha=0.9, linewidth=0))
    return [Line2D([], [], color=SIGHT_COLOUR, linestyle=(0, (5, 3)), marker="o", markersize=6,
                   label="eye and line of sight"),
            Line2D([], [], color=SIGHT_COLOUR, marker="o", markersize=9, markerfacecolor="none",
                   markeredgewidth=2, linestyle="none", label="target")]


def _halo():
    from matplotlib import patheffects
    return [patheffects.Stroke(linewidth=3.5, foreground="white", alpha=0.7), patheffects.Normal()]


def _coordinates(point):
    return "(" + ", ".join(f"{round(value, 2):.12g}" for value in point) + ")"


# -- figures ------------------------------------------------------------

# Page layout in inches: around each map, room for the tick labels and axis
# labels, the title above, and a footer below for a colour bar or legend.
_LEFT, _RIGHT, _TITLE, _SUPTITLE, _BELOW_MAP = 0.85, 0.3, 0.45, 0.55, 0.55
_COLOUR_BAR = 0.17
_MIN_PANEL = 5.6
_FOOTERS = {"colour bar": 0.8, "legend": 1.05}


def _left_margin(frame):
    """Room for the y axis: its label and tick labels, which are long for
    map coordinates such as northings."""
    return _LEFT if frame.map_unit.startswith("cells") else _LEFT + 0.3


def _page(frame, map_width, map_height, footers, suptitle=None):
    """A figure with one map beside the other, each with its footer height;
    returns (figure, slots)."""
    _, Figure = load_matplotlib()
    footer = max(footers)
    top = _TITLE + (_SUPTITLE if suptitle else 0.0)
    left = _left_margin(frame)
    # A narrow map still leaves room for the legend below it.
    panel = max(left + map_width + _RIGHT, _MIN_PANEL)
    left += (panel - left - map_width - _RIGHT) / 2
    figure = Figure(figsize=(panel * len(footers), top + map_height + _BELOW_MAP + footer + 0.1), dpi=DPI)
    bottom = 0.1 + footer + _BELOW_MAP
    slots = [_Slot(figure, i * panel + left, bottom, map_width, map_height, footer) for i in range(len(footers))]
    if suptitle:
        figure.suptitle(suptitle, fontsize="x-large", y=1.0 - 0.18 / figure.get_size_inches()[1], va="top")
    return figure, slots


def _save(figure, target):
    """Saves the figure through outputs.replacing; `target` is a path or an
    outputs.Target."""
    path = target.path if isinstance(target, Target) else target
    kind = path.suffix.lstrip(".").lower()
    # The fastest zlib level: pictures of terrain hardly compress further.
    options = {"pil_kwargs": {"compress_level": 1}} if kind == "png" else {}
    with replacing(target) as temporary:
        figure.savefig(temporary, dpi=DPI, format=kind, facecolor="white", **options)


def view_picture(output, frame, heights, in_view, factor, missing, eye, target, title, progress=QUIET):
    """One camera's view: the cells in view tinted over the grey relief.
    heights, in_view: the grid and its mask shrunk by `factor` (see
    shrink and picture_factor); missing: the cells without data in the
    whole grid.  output: a path, or the outputs.Target checked before the
    work; its extension (.png, .svg, .pdf) names the kind of picture."""
    name = output.path.name if isinstance(output, Target) else output.name
    with progress.phase(f"drawing {name}", 2, "steps") as bar:
        layer = _Layer(frame, heights, factor, [in_view])
        figure, (slot,) = _page(frame, *layer.map_inches(), [_FOOTERS["legend"]])
        classes = [("in view", IN_VIEW_COLOUR, layer.masks[0])]
        visibility_panel(slot, layer, classes, eye, target, title, missing)
        bar.update(1)
        _save(figure, output)
        bar.update(1)


def sight_classes(in_frustum, in_view):
    """The three states of a view over the terrain, as visibility_panel
    classes (the cells of neither mask are outside the camera's view)."""
    return [("in the camera's view, hidden by the terrain", HIDDEN_COLOUR, in_frustum & ~in_view),
            ("in view: in the camera's view and in sight", IN_VIEW_COLOUR, in_view)]


def occlusion_picture(output, frame, heights, in_frustum, in_view, eye, target, title, progress=QUIET):
    """One camera's view over the terrain in three states: outside the
    camera's view (grey relief), in it but hidden by the terrain, in view.
    in_view: the cells of in_frustum that the eye sees."""
    name = output.path.name if isinstance(output, Target) else output.name
    with progress.phase(f"drawing {name}", 2, "steps") as bar:
        layer = _Layer.of(frame, heights, PICTURE_MAP_PIXELS, [in_frustum, in_view])
        figure, (slot,) = _page(frame, *layer.map_inches(), [_FOOTERS["legend"]])
        visibility_panel(slot, layer, sight_classes(*layer.masks), eye, target, title, int(np.isnan(heights).sum()),
                         legend_title=SIGHT_TITLE, rest_label="outside the camera's view")
        bar.update(1)
        _save(figure, output)
        bar.update(1)


def count_picture(output, frame, heights, counts, eyes, title, progress=QUIET):
    """How many eyes see each cell, tinted over the grey relief (cells that
    no eye sees stay grey), with the eyes marked."""
    import matplotlib
    from matplotlib.colors import Normalize
    from matplotlib.lines import Line2D
    name = output.path.name if isinstance(output, Target) else output.name
    with progress.phase(f"drawing {name}", 2, "steps") as bar:
        layer = _Layer.of(frame, heights, PICTURE_MAP_PIXELS, [counts])
        figure, (slot,) = _page(frame, *layer.map_inches(), [_FOOTERS["colour bar"]])
        (shown,) = layer.masks
        most = max(len(eyes), 1)
        cmap = matplotlib.colormaps["viridis"]
        norm = Normalize(0.5, most + 0.5)
        grey = 0.25 + 0.75 * layer.shade
        rgb = np.repeat(grey[..., None], 3, axis=-1)
        seen = shown > 0
        tint = cmap(norm(shown[seen].astype(np.float64)))[:, :3].astype(np.float32)
        rgb[seen] = 0.3 * rgb[seen] + 0.7 * tint
        _image(slot.ax, frame, _rgba(rgb, layer.missing))
        slot.ax.set_title(title)
        points = np.array([frame.page_point(x, y) for x, y, _ in eyes])
        slot.ax.plot(points[:, 0], points[:, 1], linestyle="none", marker="o", markersize=6, color=SIGHT_COLOUR,
                     markeredgecolor="white", markeredgewidth=1.0)
        slot.ax.legend(handles=[Line2D([], [], linestyle="none", marker="o", color=SIGHT_COLOUR,
                                       markeredgecolor="white", label="eyes")],
                       loc="upper right", fontsize="small", framealpha=0.85)
        scale = _colour_bar(slot, cmap, norm, "eyes that see the cell (grey: none)")
        from matplotlib.ticker import MaxNLocator
        scale.ax.xaxis.set_major_locator(MaxNLocator(integer=True, nbins=min(most, 10)))
        bar.update(1)
        _save(figure, output)
        bar.update(1)


_PANELS = ["relief_before", "relief_after", "difference", "visibility"]
DEMO_PICTURES = [*_PANELS, "overview", "occlusion"]
_PANEL_FOOTERS = [_FOOTERS["colour bar"]] * 3 + [_FOOTERS["legend"]]


def demo_pictures(folder, frame, before, after, seen_perspective, seen_ortho, eye, target, titles,
                  progress=QUIET, suffix=".png"):
    """The demo's pictures: relief before and after, the change, what the
    cameras have in view, and an overview of all four side by side.

    titles: dict with "before", "after", "difference", "visibility" and
    "overview".  Returns the names of the files written."""
    missing_before, missing = int(np.isnan(before).sum()), int(np.isnan(after).sum())
    finite = before[np.isfinite(before)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)

    def layers(pixels):
        # The mean of a block's change is the change of its mean height.
        before_layer = _Layer.of(frame, before, pixels)
        after_layer = _Layer.of(frame, after, pixels, [seen_perspective, seen_ortho])
        return before_layer, after_layer, after_layer.heights - before_layer.heights

    def draw(kind, slot, layer_before, layer_after, layer_change):
        if kind == "relief_before":
            relief_panel(slot, layer_before, low, high, titles["before"], missing_before)
        elif kind == "relief_after":
            relief_panel(slot, layer_after, low, high, titles["after"], missing)
        elif kind == "difference":
            difference_panel(slot, layer_after, layer_change, titles["difference"], missing)
        else:
            perspective, ortho = layer_after.masks
            classes = [("perspective camera only", PERSPECTIVE_COLOUR, perspective & ~ortho),
                       ("orthographic camera only", ORTHO_COLOUR, ortho & ~perspective),
                       ("both cameras", BOTH_COLOUR, perspective & ortho)]
            visibility_panel(slot, layer_after, classes, eye, target, titles["visibility"], missing)

    written = []
    with progress.phase("drawing pictures", len(_PANELS) + 1, "pictures") as bar:
        single = layers(PICTURE_MAP_PIXELS)
        for kind, footer in zip(_PANELS, _PANEL_FOOTERS):
            figure, (slot,) = _page(frame, *single[1].map_inches(), [footer])
            draw(kind, slot, *single)
            _save(figure, folder / f"{kind}{suffix}")
            written.append(f"{kind}{suffix}")
            bar.update(1)

        # Four maps side by side in at most OVERVIEW_MAX_WIDTH pixels.
        room = OVERVIEW_MAX_WIDTH // len(_PANELS) - round((_left_margin(frame) + _RIGHT) * DPI)
        small = layers(room) if single[1].factor > 1 or max(before.shape) > room else single
        figure, slots = _page(frame, *small[1].map_inches(), _PANEL_FOOTERS, titles["overview"])
        for kind, slot in zip(_PANELS, slots):
            draw(kind, slot, *small)
        for slot in slots[1:]:
            slot.ax.set_ylabel("")
        _save(figure, folder / f"overview{suffix}")
        written.append(f"overview{suffix}")
        bar.update(1)
    return written
