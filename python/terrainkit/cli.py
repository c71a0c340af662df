"""The terrainkit command line.

    terrainkit erode IN OUT [--passes N] [--rate R] [--overwrite] ...
    terrainkit view HEIGHTMAP --eye X Y Z --target X Y Z
                    (--fov DEG | --ortho-size W H) --out FILE ...
    terrainkit demo [options]
    terrainkit info FILE
    terrainkit --version

One module per command in terrainkit.commands, over commands.shared.  Height
grids are read and written in the format that the extension names (see
terrainkit.formats).  A mistake in the arguments or a file that cannot be
used ends the run with one line, "terrainkit: error: ...", and exit status 2
(1 for a write that failed on the way, such as on a full disk).  An existing
output is replaced only with --overwrite; outputs are written through
outputs.replacing, so that a failed or interrupted run leaves no half-written
file and the old one as it was.  Ctrl-C, SIGTERM and SIGHUP stop a run with
one line and status 128 + the signal; one that comes once the run's output
is in place ends nothing, since the run's work is done.  Progress is shown
on standard error when it is a terminal.
"""

import argparse
import os
import signal
import sys
import threading

from . import outputs
from .commands import demo, erode, info, shared, view
from .commands.shared import PROG, UsageError

COMMANDS = {"erode": erode, "view": view, "demo": demo, "info": info}
GDAL_CACHE_MB = 64


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line instead of printing the usage
    and exiting."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


class _VersionAction(argparse.Action):
    """--version, looked up only when asked for."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest, nargs=0, default=default,
                         help=help or "show the version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        print(version())
        parser.exit()


def version():
    """The package's version: as `cmake --install` recorded it, as the
    installed package's metadata gives it, or as the source tree's
    pyproject.toml says."""
    return f"{PROG} {_recorded_version() or _installed_version() or _source_version()}"


def _recorded_version():
    try:
        from . import _install_layout
    except ImportError:
        return None
    return getattr(_install_layout, "VERSION", None)


def _installed_version():
    try:
        from importlib import metadata
    except ImportError:
        return None
    try:
        return metadata.version("terrainkit")
    except metadata.PackageNotFoundError:
        return None


def _source_version():
    import pathlib
    import re
    pyproject = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"
    try:
        match = re.search(r'^version\s*=\s*"([^"]+)"', pyproject.read_text(), re.M)
    except OSError:
        match = None
    return match.group(1) if match else "(version unknown)"


def build_parser():
    parser = _Parser(prog=PROG, description="Erode height grids and find the cells in a camera's view, with "
                                            "the viewgate, slumpwork and tilework libraries.",
                     epilog="Formats by extension: any raster GDAL reads (.tif, .vrt, .asc, .hgt, .img, ...), "
                            ".png (8- or 16-bit grayscale), .r16/.r32/.raw game heightmaps, .npy. Run "
                            "'terrainkit COMMAND --help' for a command's options.")
    parser.add_argument("--version", action=_VersionAction)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name, module in COMMANDS.items():
        command = commands.add_parser(name, help=module.HELP, description=module.DESCRIPTION)
        module.add_arguments(command)
        command.set_defaults(handler=module.run)
    return parser


def stopped(signum, stream=None):
    """Reports a run stopped by signal `signum` in one line; returns the exit
    status, 128 + the signal."""
    print(f"{PROG}: {outputs.stop_report(signum)}", file=stream or sys.stderr)
    return 128 + signum


def main(argv=None):
    """Runs the command line; returns the exit status."""
    # GDAL's block cache takes 5% of the machine's memory by default, outside
    # any budget the run is given; rows are written in order, so a small one
    # does.  A GDAL_CACHEMAX the user set is kept.
    os.environ.setdefault("GDAL_CACHEMAX", str(GDAL_CACHE_MB))
    previous = {}
    if threading.current_thread() is threading.main_thread():
        # Signal handlers can be set from the main thread alone.
        previous = outputs.catch_stop_signals()
    try:
        with outputs.watching() as run:
            try:
                status = _run(argv)
            except KeyboardInterrupt as error:
                if not run.complete:
                    return stopped(getattr(error, "signum", signal.SIGINT))
                # Every output was in place when the signal came: the run's
                # work is done, only its report was cut short.
                run.late_signal = getattr(error, "signum", signal.SIGINT)
                status = 0
        if run.late_signal is not None:
            written = ", ".join(str(target.path) for target in run.targets)
            print(f"{PROG}: {signal.Signals(run.late_signal).name} came after {written} was written in full; "
                  f"kept", file=sys.stderr)
        return status
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _run(argv):
    try:
        arguments = build_parser().parse_args(argv)
        if arguments.command is None:
            raise UsageError(f"name a command: {', '.join(COMMANDS)} (see {PROG} --help)")
        return arguments.handler(arguments)
    except UsageError as error:
        return shared.fail(error, sys.stderr, error.status)
    except ImportError as error:
        message, status = shared.package_failure(error)
        return shared.fail(message, sys.stderr, status)
    except MemoryError:
        return shared.fail("not enough memory for this grid", sys.stderr, 1)
    except BrokenPipeError:
        # The reader of the summary went away: nothing is left to report,
        # and nothing more may be written to the closed pipe at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
