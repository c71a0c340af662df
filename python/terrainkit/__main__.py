"""The terrainkit command line: `python3 -m terrainkit`, and the `terrainkit`
command that pip and cmake --install write, which call run().

The stop signals (Ctrl-C, SIGTERM, SIGHUP) are handled from the first
moment, before the modules that take a while to import (numpy, the
formats), so that one that comes at start-up ends the run as one that comes
later does: with one line and status 128 + the signal, never a traceback."""

import signal
import sys


def run():
    """Runs the command line on sys.argv; returns the exit status."""
    from . import outputs  # the standard library alone: quick to import
    for number in outputs.STOP_SIGNALS:
        signal.signal(number, outputs.stop)
    try:
        from .cli import main
        status = main()
    except KeyboardInterrupt as error:
        number = getattr(error, "signum", signal.SIGINT)
        print(f"terrainkit: {outputs.stop_report(number)}", file=sys.stderr)
        status = 128 + number
    # The run is over and its report written: a signal now changes nothing.
    for number in outputs.STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    return status


if __name__ == "__main__":
    sys.exit(run())
