"""Argument checks that stand between Python callers and the native code.

The libraries trust every length and relation that they are given, so each
check here runs before any native call, and a failed check raises a TypeError
(wrong kind of value) or ValueError (right kind, wrong value) that names the
argument.  Nothing is converted behind the caller's back: an array of the
wrong dtype or layout is refused, never copied, so that a call that writes in
place always writes into the caller's own array.
"""

import ctypes
import numbers
import operator

import numpy as np

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

_double_p = ctypes.POINTER(ctypes.c_double)


def float64_array(name, value, shapes, *, writes=False, max_rows=None, max_size=None):
    """Checks that `value` is a float64 ndarray that the native code may use
    as it is.

    shapes: allowed shapes, with None standing for any length in that place.
    max_rows, max_size: the most rows or elements that one call can address.
    writes: the call writes into the array, so it must be writeable."""
    if not isinstance(value, np.ndarray):
        raise TypeError(f"{name} must be a numpy.ndarray of float64, got {type(value).__name__}")
    if value.dtype != np.float64:
        raise TypeError(f"{name} must have dtype float64 in native byte order, got {value.dtype.str}")
    if not any(_shape_matches(value.shape, shape) for shape in shapes):
        allowed = " or ".join(_describe(shape) for shape in shapes)
        raise ValueError(f"{name} must have shape {allowed}, got {value.shape}")
    if max_rows is not None and value.shape[0] > max_rows:
        raise ValueError(f"{name} has {value.shape[0]} rows; one call takes at most {max_rows}")
    if max_size is not None and value.size > max_size:
        raise ValueError(f"{name} has {value.size} elements; one call takes at most {max_size}")
    if not value.flags.c_contiguous:
        hint = ("the call works in place, so it must be the caller's own array, "
                "not a strided view" if writes else "use numpy.ascontiguousarray")
        raise ValueError(f"{name} must be C-contiguous ({hint})")
    if not value.flags.aligned:
        raise ValueError(f"{name} must be aligned to 8 bytes")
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


def int32(name, value, *, low=INT32_MIN, high=INT32_MAX):
    """A Python or numpy integer in [low, high]; bool is refused."""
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
    """A real number, passed on as a double; NaN and infinities are valid."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    return float(value)


def no_overlap(name, written, others):
    """The native loops read the inputs while they write `written`; an output
    that shares memory with an input would read its own results."""
    for other_name, other in others:
        if np.may_share_memory(written, other):
            raise ValueError(f"{name} must not share memory with {other_name}")
