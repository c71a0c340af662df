"""terrainkit: numpy access to the viewgate (camera visibility) and slumpwork
(heightmap erosion) native libraries.

    import numpy as np
    import terrainkit
    import terrainkit.dask  # only when asked for: erosion and masks on Dask and zarr

    heights = np.random.default_rng(1).random((256, 256)) * 50.0
    terrainkit.erode(heights, rate=0.25, iterations=100)      # in place

    points = np.array([[0, 0, -1], [2, 0, -2], [2.1, 0, -2]], dtype=np.float64)  # w = 1
    frame = np.array([1, 1, -1, 1, -1, -1, -1, -1, -1], dtype=np.float64)
    terrainkit.camera_mask_perspective(points, frame, np.eye(4))  # [1. 1. 0.]
    terrainkit.camera_mask_ortho(points, frame, np.eye(4))        # [1. 0. 0.]
    terrainkit.line_of_sight(heights, (128.5, 60.0, 80.0))    # bool grid: cells in sight

The module-level functions use the libraries found by `load()` with no
argument, loaded on first use: the folder named by NUMERIC_LIB_DIR, else the
source checkout's build/release/lib, else the installed <prefix>/lib.  Call
`load(library_dir)` for an object bound to a folder of your choice.

Every argument is checked before native code runs; a bad one raises
TypeError or ValueError naming it, and leaves the caller's arrays unchanged.
Native calls release the interpreter lock, so threads on distinct arrays run
in parallel.  `erode_parallel` and the masks' `threads` spread one call over
threads that tilework.so starts and joins within the call.
"""

import importlib
import threading

__all__ = [
    "LIBRARY_DIR_VARIABLE", "MAX_CELLS", "MAX_POINTS", "NumericLibraries", "camera_mask_ortho",
    "camera_mask_perspective", "erode", "erode_parallel", "find_library_dir", "get_surrounding_ind", "grid_point",
    "line_of_sight", "load", "make_copy",
]

# Names taken from their modules on first use (the binding's import numpy),
# so that importing the package is quick and the command line
# (terrainkit.__main__) handles Ctrl-C and SIGTERM before the slow imports
# begin.
_FROM_MODULES = {"LIBRARY_DIR_VARIABLE": "_native", "find_library_dir": "_native", "grid_point": "_native",
                 "MAX_CELLS": "libraries", "MAX_POINTS": "libraries", "NumericLibraries": "libraries",
                 "erode_parallel": "parallel"}
_MODULE_FUNCTIONS = ("camera_mask_perspective", "camera_mask_ortho", "erode", "make_copy", "get_surrounding_ind",
                     "line_of_sight")


def __getattr__(name):
    if name in _FROM_MODULES:
        value = getattr(importlib.import_module(f".{_FROM_MODULES[name]}", __name__), name)
    elif name in _MODULE_FUNCTIONS:
        value = _module_function(name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))


def load(library_dir=None):
    """Loads viewgate.so, slumpwork.so and tilework.so from `library_dir` (or
    the search path, when None) and returns a NumericLibraries bound to them."""
    from .libraries import NumericLibraries
    return NumericLibraries(library_dir)


_default = None
_default_lock = threading.Lock()


def default_libraries():
    """The libraries behind the module-level functions, loaded once."""
    global _default
    with _default_lock:
        if _default is None:
            _default = load()
        return _default


def _module_function(name):
    from .libraries import NumericLibraries
    method = getattr(NumericLibraries, name)

    def call(*args, **kwargs):
        return method(default_libraries(), *args, **kwargs)

    call.__name__ = call.__qualname__ = name
    call.__doc__ = method.__doc__
    return call
