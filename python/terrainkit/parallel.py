"""Erosion and masks spread over a pool of threads, with the same bits as one
native call."""


def erode_parallel(heights, rate, iterations, *, threads=None, passes_per_round=None,
                   band_rows=None, libraries=None):
    """Erodes `heights` in place like `erode`, bit for bit, on `threads`
    threads (default: the cores this process may use)."""
    # Placeholder until the banded version lands: one native call.
    from . import default_libraries
    libs = libraries if libraries is not None else default_libraries()
    libs.erode(heights, rate, iterations)
