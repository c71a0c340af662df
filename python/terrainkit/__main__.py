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
    try:
        from . import outputs  # the standard library alone: quick to import
    except KeyboardInterrupt:
        # Ctrl-C while it loads, before its handlers are set: Python's own.
        print("terrainkit: stopped by SIGINT", file=sys.stderr)
        return 128 + signal.SIGINT
    outputs.catch_stop_signals()
    outputs.quiet_swallowed_stops()
    try:
        try:
            from .cli import main
        except (ImportError, MemoryError) as error:
            if outputs.raised_stop() is not None:
                # numpy turns a stop signal's exception, raised while it
                # loads its compiled modules, into an ImportError.
                raise outputs.Stopped(outputs.raised_stop()) from None
            # numpy or another installed package could not be loaded, as
            # under an address-space limit too small to map its libraries.
            status = _cannot_start(error)
        else:
            status = main()
    except KeyboardInterrupt as error:
        number = getattr(error, "signum", signal.SIGINT)
        print(f"terrainkit: {outputs.stop_report(number)}", file=sys.stderr)
        status = 128 + number
    # The run is over and its report written: a signal now changes nothing.
    for number in outputs.STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    return status


def _cannot_start(error):
    # numpy's message is a page of advice ending with the cause.
    cause = ([line for line in str(error).splitlines() if line.strip()] or ["out of memory"])[-1].strip()
    hint = ""
    if isinstance(error, MemoryError) or "failed to map segment" in cause:
        hint = " (not enough memory: is the address-space limit, ulimit -v, too small?)"
    print(f"terrainkit: error: cannot start: {cause}{hint}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(run())
