"""Erosion and visibility masks on Dask: grids split into chunks, point
clouds split into row blocks, with the same bits as one native call.

    import dask.array as da
    import distributed
    import terrainkit.dask as tkd

    with tkd.local_cluster() as cluster, distributed.Client(cluster):
        heights = da.from_zarr("terrain.zarr")
        eroded = tkd.erode(heights, rate=0.25, iterations=64)     # lazy
        eroded.to_zarr("eroded.zarr")
        tkd.erode_store("terrain.zarr", "eroded-too.zarr", 0.25, 64)

This package imports dask (and, where used, distributed and zarr); a plain
`import terrainkit` does not.  Its modules, by job: arrays (erosion and masks
of dask arrays), store (erode_store, from zarr store to zarr store, with
terrainkit.outputs' file safety), cluster (a cluster on this machine).

How a grid is split.  In one pass a cell's new value depends only on the
values, at the start of the pass, of the cells within two rows and two
columns of it: its own choice reads its eight neighbours, and a neighbour
that may give to it reads one cell further.  The amounts reach a cell in the
row-major order of the cells that give them, an order that a rectangular
part of the grid keeps.  So k passes over a part that carries a halo of 2k
cells on every side where it was cut from the grid (none where it meets the
grid's own border) give its interior bit for bit the values of k passes over
the whole grid.  A halo of 2k - 1 is not enough: on horizontal stripes of
ones and zeros, cut just above a row of ones, the wrong values travel two
rows a pass.

The erosion here therefore runs in rounds of `passes_per_round` passes; each
round reads halos of twice that many cells from the neighbouring chunks,
erodes every chunk with its halo in one native call, and keeps the chunk's
own cells.
"""

from .arrays import DEFAULT_PASSES_PER_ROUND, camera_mask_ortho, camera_mask_perspective, erode
from .cluster import WORKER_MALLOC_ENVIRONMENT, local_cluster
from .store import erode_store

__all__ = [
    "DEFAULT_PASSES_PER_ROUND", "WORKER_MALLOC_ENVIRONMENT", "camera_mask_ortho",
    "camera_mask_perspective", "erode", "erode_store", "local_cluster",
]
