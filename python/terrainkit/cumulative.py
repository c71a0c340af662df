"""Cumulative viewshed on Dask: for many eyes over one height grid, how many
of them see each cell (the count that siting studies rank places by).

    import distributed
    import terrainkit.cumulative as tkc

    with distributed.Client(cluster) as client:
        counts = tkc.cumulative_viewshed(heights, [(10.5, 20.0, 130.0), (200.0, 45.5, 98.0)],
                                         target_height=1.8)

Every eye is one task that runs terrainkit.line_of_sight on the whole grid,
so its answer is exactly the one call's; the grid is sent to the cluster
once and shared by the tasks, and the masks are added up on the workers in
small groups, so that no more than a few of them are in flight at a time.
The count is a sum of whole numbers: it does not depend on which worker
ran which eye, nor in what order the masks were added.

This module imports dask (and, with a cluster, distributed); a plain
`import terrainkit` does not.
"""

import numpy as np

import dask

from . import _checks

__all__ = ["cumulative_viewshed"]

# Masks added up by one task: few enough that a worker holds them at once.
_MASKS_PER_SUM = 8
_MOST_EYES = 2**32 - 1


def cumulative_viewshed(heights, eyes, *, target_height=0.0, client=None):
    """The number of `eyes` that see each cell of `heights`: a uint32 array
    shaped like `heights` (0 on cells without data, which no eye sees).

    heights: 2-D grid as terrainkit.line_of_sight takes it.
    eyes: (N, 3) eyes x, y, z in grid coordinates (x the column, y the row,
        z an absolute height), as an array or a sequence of triples; each
        is checked as line_of_sight's eye, here, before any task runs.
    target_height: as for line_of_sight, the same for every eye.
    client: the distributed.Client to run the tasks on; None takes the
        client that Dask computes on now, else Dask's local threads.
    One task per eye, each on one thread; the result equals the sum of the
    eyes' line_of_sight masks, bit for bit."""
    heights = _checks.height_grid("heights", heights)
    eyes = _eye_list(eyes)
    target_height = _checks.finite_real("target_height", target_height)
    if client is None:
        client = _current_client()
    elif not _is_client(client):
        raise TypeError(f"client must be a distributed.Client or None, got {type(client).__name__}")
    if not eyes:
        return np.zeros(heights.shape, dtype=np.uint32)
    if client is not None:
        # One copy of the grid on the cluster, which every task reads.
        grid = client.scatter(heights, hash=False)
        return client.compute(_count(grid, eyes, target_height)).result()
    return _count(dask.delayed(heights), eyes, target_height).compute()


def _eye_list(eyes):
    if issubclass(type(eyes), np.ndarray):
        eyes = _checks.base_array("eyes", eyes, "eyes")
        if eyes.ndim != 2 or eyes.shape[1] != 3:
            raise ValueError(f"eyes must have shape (N, 3), got {eyes.shape}")
    elif isinstance(eyes, (str, bytes)) or not hasattr(eyes, "__iter__"):
        raise TypeError(f"eyes must be an (N, 3) array or a sequence of (x, y, z), got {type(eyes).__name__}")
    checked = [_checks.finite_point(f"eyes[{number}]", eye) for number, eye in enumerate(eyes)]
    if len(checked) > _MOST_EYES:
        raise ValueError(f"eyes holds {len(checked)} eyes; a count holds at most {_MOST_EYES}")
    return checked


def _count(grid, eyes, target_height):
    """The delayed sum of one task's mask per eye, added in groups."""
    sight = dask.delayed(_sight, pure=True)
    add = dask.delayed(_add, pure=True)
    parts = [sight(grid, eye, target_height) for eye in eyes]
    while True:
        parts = [add(*parts[start:start + _MASKS_PER_SUM]) for start in range(0, len(parts), _MASKS_PER_SUM)]
        if len(parts) == 1:
            return parts[0]


def _sight(heights, eye, target_height):
    import terrainkit

    return terrainkit.line_of_sight(heights, eye, target_height=target_height, threads=1)


def _add(*masks):
    total = np.zeros(masks[0].shape, dtype=np.uint32)
    for mask in masks:
        total += mask
    return total


def _is_client(value):
    try:
        import distributed
    except ImportError:
        return False
    return isinstance(value, distributed.Client)


def _current_client():
    """The distributed.Client that Dask computes on now, if any."""
    try:
        import distributed
    except ImportError:
        return None
    try:
        return distributed.default_client()
    except ValueError:
        return None
