"""Finding and loading viewgate.so, slumpwork.so and tilework.so, and the C
signatures of their exports.

The libraries are loaded by file name with ctypes.CDLL, as any host loads
them.  CDLL (unlike PyDLL) releases the interpreter lock for the duration of
every foreign call, so threads that call into the libraries on distinct arrays
run at the same time.
"""

import ctypes
import os
import pathlib
import sysconfig

# The environment variable that names the folder holding the .so files; the
# C++ test suite reads the same one.
LIBRARY_DIR_VARIABLE = "NUMERIC_LIB_DIR"

# The two numeric libraries, then the helpers that spread their work over
# threads (tilework.so computes nothing itself: it calls the other two's
# exports, whose addresses the binding passes in).
LIBRARY_FILES = ("viewgate.so", "slumpwork.so", "tilework.so")

_PACKAGE_DIR = pathlib.Path(__file__).resolve().parent
# In a source checkout the package sits at <repo>/python/terrainkit.
_REPO_BUILD_DIR = _PACKAGE_DIR.parent.parent / "build" / "release" / "lib"


class grid_point(ctypes.Structure):
    """A cell's coordinates, column first: two signed 32-bit integers passed
    by value.  Unpacks, compares and prints like the pair (x, y)."""

    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32)]

    def __iter__(self):
        yield self.x
        yield self.y

    def __eq__(self, other):
        try:
            return tuple(self) == tuple(other)
        except TypeError:
            return NotImplemented

    def __hash__(self):
        return hash(tuple(self))

    def __repr__(self):
        return f"grid_point(x={self.x}, y={self.y})"


class tilework_layout(ctypes.Structure):
    """How tilework_erode cuts a grid; a zero field takes its default."""

    _fields_ = [("passes_per_round", ctypes.c_int32), ("tile_rows", ctypes.c_int32),
                ("tile_columns", ctypes.c_int32)]


_double_p = ctypes.POINTER(ctypes.c_double)
_int32 = ctypes.c_int32
_int64 = ctypes.c_int64
_address = ctypes.c_void_p

# Every export of the three libraries: (result type, argument types).
EXPORTS = {
    "viewgate.so": {
        # mask, points, count, frame, world_to_camera
        "camera_mask_perspective": (None, [_double_p, _double_p, _int32, _double_p, _double_p]),
        "camera_mask_ortho": (None, [_double_p, _double_p, _int32, _double_p, _double_p]),
    },
    "slumpwork.so": {
        # values, count -> address of a malloc'd block that the caller frees
        "make_copy": (ctypes.c_void_p, [_double_p, _int32]),
        # previous, y, x, direction, width
        "get_surrounding_ind": (grid_point, [grid_point, _int32, _int32, _int32, _int32]),
        # heights, cell_count, rate, iterations, width, height
        "slumpwork": (None, [_double_p, _int32, ctypes.c_double, _int32, _int32, _int32]),
    },
    "tilework.so": {
        # erode export, heights, rows, columns, rate, iterations, threads, layout -> errno
        "tilework_erode": (ctypes.c_int, [_address, _address, _int64, _int64, ctypes.c_double,
                                          _int32, _int32, ctypes.POINTER(tilework_layout)]),
        # rows, columns, iterations, threads, layout -> threads the erosion runs on
        "tilework_erode_threads": (_int32, [_int64, _int64, _int32, _int32,
                                            ctypes.POINTER(tilework_layout)]),
        # mask export, out, out type, points, point type, count, columns,
        # row stride, column stride (bytes), frame, world_to_camera, threads -> errno
        "tilework_mask": (ctypes.c_int, [_address, _address, _int32, _address, _int32, _int64,
                                         _int32, _int64, _int64, _address, _address, _int32]),
        # visible (rows * columns bytes), heights, height type, rows, columns,
        # eye x (column), eye y (row), eye z, target height, threads -> errno
        "tilework_line_of_sight": (ctypes.c_int, [_address, _address, _int32, _int64, _int64, ctypes.c_double,
                                                  ctypes.c_double, ctypes.c_double, ctypes.c_double, _int32]),
    },
}


def _installed_dirs():
    """Library folders of an installed tree, nearest first:
    - the folder that `cmake --install` recorded in _install_layout.py beside
      this package, as a path relative to the package, so that a moved or
      staged (DESTDIR) prefix still holds;
    - lib/ and lib64/ of every folder above the package: <prefix>/lib for a
      package under <prefix>/lib/python3.X/site-packages, and also for the
      <prefix>/local/lib/python3.X/dist-packages that Debian's pip picks;
    - /usr/local/lib, then /usr/lib and its multiarch subfolder, where
      `cmake --install` puts libraries when the prefix is /usr."""
    dirs = []
    try:
        from . import _install_layout
    except ImportError:
        pass
    else:
        dirs.append((_PACKAGE_DIR / _install_layout.LIBRARY_DIR).resolve())
    dirs += [folder / name for folder in _PACKAGE_DIR.parents for name in ("lib", "lib64")]
    dirs += [pathlib.Path("/usr/local/lib"), pathlib.Path("/usr/lib")]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        dirs.append(pathlib.Path("/usr/lib") / multiarch)
    unique = []
    for folder in dirs:
        if folder not in unique:
            unique.append(folder)
    return unique


def _holds_all(folder):
    return all((folder / name).is_file() for name in LIBRARY_FILES)


def find_library_dir(library_dir=None):
    """The folder to load the libraries from.

    An explicit `library_dir` wins, then the environment variable
    NUMERIC_LIB_DIR; either is used as given, never replaced by a guess.
    Otherwise the first of these that holds every file: the source checkout's
    build/release/lib, then the installed tree's (see _installed_dirs)."""
    if library_dir is not None:
        return pathlib.Path(library_dir), "the library_dir argument"
    from_environment = os.environ.get(LIBRARY_DIR_VARIABLE, "")
    if from_environment:
        return pathlib.Path(from_environment), LIBRARY_DIR_VARIABLE
    candidates = [_REPO_BUILD_DIR, *_installed_dirs()]
    for folder in candidates:
        if _holds_all(folder):
            return folder, "the search path"
    searched = ", ".join(str(c) for c in candidates)
    raise FileNotFoundError(
        f"cannot find {', '.join(LIBRARY_FILES)}: pass library_dir, set "
        f"{LIBRARY_DIR_VARIABLE}, or build them (scripts/demo.sh); searched {searched}")


def load_exports(library_dir=None):
    """Loads the libraries and binds every export with its signature.
    Returns (folder, {export name: foreign function})."""
    folder, origin = find_library_dir(library_dir)
    for file_name in LIBRARY_FILES:
        if not (folder / file_name).is_file():
            raise FileNotFoundError(f"{folder / file_name} does not exist (folder from {origin})")
    functions = {}
    for file_name, exports in EXPORTS.items():
        library = ctypes.CDLL(str(folder / file_name))
        for name, (result, arguments) in exports.items():
            function = getattr(library, name)
            function.restype = result
            function.argtypes = arguments
            functions[name] = function
    return folder, functions


# The runtime library's malloc and free: free releases the blocks that
# make_copy hands over, and a block allocated and released before a native
# call that will allocate one of that size shows whether it can be had (the
# libraries take their memory from the same malloc).
_libc = ctypes.CDLL(None)
free = _libc.free
free.restype = None
free.argtypes = [ctypes.c_void_p]
_malloc = _libc.malloc
_malloc.restype = ctypes.c_void_p
_malloc.argtypes = [ctypes.c_size_t]


def can_allocate(size):
    """Whether malloc can give a block of `size` bytes now (the block is
    released at once)."""
    block = _malloc(max(size, 1))
    if not block:
        return False
    free(block)
    return True
