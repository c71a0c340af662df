"""Progress bars for the slow phases of the command line and the demo.

A bar is drawn with tqdm on standard error when standard error is a terminal;
a run whose output goes to a file or a pipe stays quiet.  Without tqdm
installed, every run is quiet.
"""

import contextlib
import sys


class _Quiet:
    """Stands in for a bar that is not drawn."""

    def update(self, count=1):
        pass


class Progress:
    """Hands out one bar per phase.

    enabled: None to draw bars exactly when `stream` is a terminal.
    stream: where the bars go (default: standard error)."""

    def __init__(self, enabled=None, stream=None):
        self.stream = sys.stderr if stream is None else stream
        if enabled is None:
            enabled = _is_terminal(self.stream)
        self._tqdm = _load_tqdm() if enabled else None
        self.enabled = self._tqdm is not None

    @contextlib.contextmanager
    def phase(self, description, total, unit="it", unit_scale=False):
        """A bar for `total` steps of `unit`; the caller calls update(n) on
        what it yields.  The bar disappears when the phase ends, so that only
        the summary remains on the screen."""
        if not self.enabled:
            yield _Quiet()
            return
        bar = self._tqdm(total=total, desc=description, unit=unit, unit_scale=unit_scale, leave=False,
                         file=self.stream, dynamic_ncols=True, mininterval=0.2)
        try:
            yield bar
        finally:
            bar.close()


QUIET = Progress(enabled=False)


def _is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _load_tqdm():
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm
