"""Argument checks that stand between Python callers and the native code.

The libraries trust every length and relation that they are given, so each
check here runs before any native call, and a failed check raises a TypeError
(wrong kind of value) or ValueError (right kind, wrong value) that names the
argument.  Nothing is converted behind the caller's back: an array of a
dtype or layout that the call does not take is refused, never copied, so that
a call that writes in place always writes into the caller's own array.  (The
masks take points and masks in several layouts and convert them chunk by
chunk into small buffers of their own; that is the call's own work, not a
copy of the caller's array.)

Every array is judged by the plain ndarray behind it (base_array): shape,
strides, dtype, flags and address come from numpy's own record of the memory,
never from attributes that a subclass could override.
"""

import ctypes
import math
import numbers
import operator

import numpy as np

from ._native import can_allocate

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

_double_p = ctypes.POINTER(ctypes.c_double)


def base_array(name, value, kind="float64"):
    """The plain ndarray behind `value`: the same memory, shape, strides and
    dtype, read from the array itself rather than from attributes that a
    subclass may override."""
    if not issubclass(type(value), np.ndarray):
        raise TypeError(f"{name} must be a numpy.ndarray of {kind}, got {type(value).__name__}")
    if issubclass(type(value), np.ma.MaskedArray):
        raise TypeError(f"{name} is a numpy.ma masked array, whose mask the call would ignore: "
                        "fill it (numpy.ma.filled) or compress it first")
    return np.ndarray.view(value, np.ndarray)


def float64_array(name, value, shapes, *, writes=False, max_rows=None, max_size=None):
    """Checks that `value` is a float64 ndarray that the native code may use
    as it is, and returns it as a plain ndarray.

    shapes: allowed shapes, with None standing for any length in that place.
    max_rows, max_size: the most rows or elements that one call can address.
    writes: the call writes into the array, so it must be writeable."""
    return checked_array(name, value, shapes, writes=writes, max_rows=max_rows, max_size=max_size)


_FLOAT64 = np.dtype(np.float64)


def checked_array(name, value, shapes, *, dtypes=(_FLOAT64,), fortran=False, writes=False,
                  max_rows=None, max_size=None):
    """As float64_array, for arrays that may also have one of `dtypes` (the
    first is the one the native code reads) and, with `fortran`, be stored
    column by column."""
    kind = " or ".join(str(dtype) for dtype in dtypes)
    value = base_array(name, value, kind)
    if value.dtype not in dtypes:
        raise TypeError(f"{name} must have dtype {kind} in native byte order, got {value.dtype.str}")
    if not any(_shape_matches(value.shape, shape) for shape in shapes):
        allowed = " or ".join(_describe(shape) for shape in shapes)
        raise ValueError(f"{name} must have shape {allowed}, got {value.shape}")
    if max_rows is not None and value.shape[0] > max_rows:
        raise ValueError(f"{name} has {value.shape[0]} rows; one call takes at most {max_rows}")
    if max_size is not None and value.size > max_size:
        raise ValueError(f"{name} has {value.size} elements; one call takes at most {max_size}")
    if fortran and not (value.flags.c_contiguous or value.flags.f_contiguous):
        raise ValueError(f"{name} must be C- or Fortran-contiguous (use numpy.ascontiguousarray)")
    if not fortran and not value.flags.c_contiguous:
        hint = ("the call works in place, so it must be the caller's own array, "
                "not a strided view" if writes else "use numpy.ascontiguousarray")
        raise ValueError(f"{name} must be C-contiguous ({hint})")
    if not value.flags.aligned:
        raise ValueError(f"{name} must be aligned to {value.dtype.alignment} bytes")
    if writes and not value.flags.writeable:
        raise ValueError(f"{name} is read-only, but the call writes into it")
    return value


def _shape_matches(actual, wanted):
    return len(actual) == len(wanted) and all(w is None or a == w for a, w in zip(actual, wanted))


def _describe(shape):
    free_lengths = iter("NM")
    parts = [next(free_lengths) if n is None else str(n) for n in shape]
    return "(" + ", ".join(parts) + ("," if len(parts) == 1 else "") + ")"


def pointer(array):
    return array.ctypes.data_as(_double_p)


def _scalar(name, value):
    """A 0-d array stands for the scalar that it holds, as numpy itself
    treats it; any other array is not a scalar."""
    if issubclass(type(value), np.ndarray):
        array = base_array(name, value, "a scalar")
        if array.ndim != 0:
            raise TypeError(f"{name} must be a scalar, got an array of shape {array.shape}")
        return array[()]
    return value


def int32(name, value, *, low=INT32_MIN, high=INT32_MAX):
    """A Python or numpy integer (or 0-d integer array) in [low, high]; bool
    is refused."""
    value = _scalar(name, value)
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} must lie in {low}..{high}, got {number}")
    return number


def real(name, value):
    """A real number (or 0-d real array), passed on as a double; NaN and
    infinities are valid, a finite value beyond the double range is not."""
    value = _scalar(name, value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:
        number = None
    # A wider float (numpy.longdouble) turns into infinity without an error.
    if number is None or (math.isinf(number) and not value == number):
        raise ValueError(f"{name} must lie within the float64 range (magnitude below 2**1024), "
                         f"got a {type(value).__name__} beyond it")
    return number


def no_overlap(name, written, others):
    """The native loops read the inputs while they write `written`; an output
    that shares memory with an input would read its own results."""
    for other_name, other in others:
        if np.may_share_memory(written, other):
            raise ValueError(f"{name} must not share memory with {other_name}")


def allocatable(name, size, purpose):
    """Raises MemoryError unless a block of `size` bytes can be had now (it is
    allocated and released at once).  A native call that allocates such a
    block ends the process when it cannot, as the libraries' contract states;
    a limit already reached is found here instead."""
    if not can_allocate(size):
        raise MemoryError(f"{name}: {purpose} needs a block of {size} bytes ({size / 2**20:.1f} MiB), "
                          "which cannot be allocated")


# Integers that float64 holds exactly: every one of magnitude up to 2**53.
_EXACT_INTEGER_LIMIT = 2**53
_FLOAT32 = np.dtype(np.float32)


def height_grid(name, value):
    """A 2-D grid of heights for a call that only reads it, as a C-contiguous
    aligned float64 or float32 array: the caller's own array when it is one,
    otherwise an exact copy (a copy is harmless, since nothing is written
    into it).  Integers and float16 are widened; values that float64 cannot
    hold exactly (integers beyond 2**53, a wider float's extra digits) and
    types that are not heights (bool, complex, objects) are refused, as are
    infinite heights (NaN stands for a cell without data) and a grid
    without cells."""
    value = base_array(name, value, "heights")
    if value.ndim != 2:
        raise ValueError(f"{name} must have 2 dimensions (rows, columns), got shape {value.shape}")
    if value.size == 0:
        raise ValueError(f"{name} has no cells (shape {value.shape})")
    kind = value.dtype.kind
    if kind == "f" and value.dtype.itemsize in (4, 8):
        wanted = _FLOAT32 if value.dtype.itemsize == 4 else _FLOAT64
    elif kind == "f" and value.dtype.itemsize == 2:
        wanted = _FLOAT32
    elif kind == "f":
        wanted = _FLOAT64
        widened = value.astype(wanted)
        same = (widened.astype(value.dtype) == value) | np.isnan(value)
        if not same.all():
            raise TypeError(f"{name} has dtype {value.dtype} with values that float64 cannot hold exactly; "
                            "convert them to float64 first")
        value = widened
    elif kind in "iu":
        wanted = _FLOAT64
        if value.dtype.itemsize >= 8 and value.size and (
                value.max() > _EXACT_INTEGER_LIMIT or (kind == "i" and value.min() < -_EXACT_INTEGER_LIMIT)):
            raise TypeError(f"{name} has dtype {value.dtype} with integers beyond 2**53, which float64 cannot "
                            "hold exactly; convert them to float64 first")
    else:
        raise TypeError(f"{name} must hold real heights (float64 or float32; integers are widened), got dtype "
                        f"{value.dtype}")
    if value.dtype != wanted or not value.flags.c_contiguous or not value.flags.aligned:
        value = np.array(value, dtype=wanted, order="C")
    # A block of rows at a time: the test's mask of a large grid would be
    # as large as the answer.
    rows_per_block = max(1, (1 << 20) // value.shape[1])
    for start in range(0, value.shape[0], rows_per_block):
        if np.isinf(value[start:start + rows_per_block]).any():
            raise ValueError(f"{name} holds infinite heights; a height is a finite number, NaN marks a cell "
                             "without data")
    return value


def finite_point(name, value, length=3):
    """`length` finite real numbers (a sequence or a 1-D array), as floats."""
    if issubclass(type(value), np.ndarray):
        value = base_array(name, value, "a point")
        if value.shape != (length,):
            raise ValueError(f"{name} must have shape ({length},), got {value.shape}")
        value = list(value)
    elif isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise TypeError(f"{name} must be a sequence of {length} numbers, got {type(value).__name__}")
    if len(value) != length:
        raise ValueError(f"{name} must have {length} values, got {len(value)}")
    axes = "xyz" if length == 3 else "xy"
    return tuple(finite_real(f"{name} {axis}", item) for axis, item in zip(axes, value))


def finite_real(name, value):
    """As real, refusing NaN and infinities."""
    number = real(name, value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, got {number}")
    return number
