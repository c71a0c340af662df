"""A Dask cluster on this machine, set up for erosion."""

import os

import dask

from .._native import LIBRARY_DIR_VARIABLE, find_library_dir

# Every pass takes a snapshot of its grid with malloc.  glibc maps blocks at
# or above its mmap threshold afresh (and faults every page in again) on
# each pass; below it they stay on the heap, unless the trim threshold hands
# freed memory straight back to the kernel.  Dask's worker processes start
# with a trim threshold of 64 KiB, which does exactly that, and a fixed
# threshold also stops glibc from raising the mmap threshold by itself.  So
# workers start with the mmap threshold at glibc's ceiling (32 MiB) and room
# for one such block and more at the top of the heap.  glibc reads these
# variables when a process starts, so they must be in place before a worker
# process is spawned.
MMAP_CEILING = 32 << 20
WORKER_MALLOC_ENVIRONMENT = {
    "MALLOC_MMAP_THRESHOLD_": str(MMAP_CEILING),
    "MALLOC_TRIM_THRESHOLD_": str(64 << 20),
}


def local_cluster(n_workers=None, threads_per_worker=None, *, env=None, **kwargs):
    """A distributed.LocalCluster for erosion: scheduler and workers listen
    on the loopback interface (127.0.0.1), the dashboard is off, and each
    worker process starts with WORKER_MALLOC_ENVIRONMENT and with
    NUMERIC_LIB_DIR naming the folder this process loads the libraries
    from.  `env` adds or replaces variables of the worker processes; the
    other arguments go to LocalCluster (memory_limit, processes, ...).  With
    processes=False the workers are threads of this process, reached
    in-process, and share its environment.

    Like every Nanny, the cluster sets the malloc variables in this
    process's environment before it spawns a worker; they take effect only
    in processes started afterwards."""
    from distributed import LocalCluster

    kwargs.setdefault("dashboard_address", None)
    # With the dashboard off the scheduler still serves a few HTTP routes
    # (health, metrics); on the loopback interface, on a free port.
    kwargs["scheduler_kwargs"] = {"dashboard_address": "127.0.0.1:0",
                                  **kwargs.get("scheduler_kwargs", {})}
    if kwargs.get("processes") is False:
        # Workers on threads of this process, reached in-process.
        return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker, **kwargs)

    kwargs.setdefault("host", "127.0.0.1")

    library_dir = find_library_dir()[0].resolve()
    environment = {**WORKER_MALLOC_ENVIRONMENT, LIBRARY_DIR_VARIABLE: str(library_dir),
                   **{key: str(value) for key, value in (env or {}).items()}}
    # Variables that a process reads as it starts must be set before a
    # worker process is spawned; the Nanny's settings for that give the
    # environment of the spawning process precedence over its configuration.
    early = {key: environment[key] for key in WORKER_MALLOC_ENVIRONMENT}
    os.environ.update(early)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": {
            **dask.config.get("distributed.nanny.pre-spawn-environ", {}), **early}}):
        return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker,
                            env=environment, **kwargs)
