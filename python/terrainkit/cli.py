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
file and the old one as it was.  SIGTERM and SIGHUP stop a run as Ctrl-C
does, with status 128 + the signal.  Progress is shown on standard error when
it is a terminal.
"""

import argparse
import os
import signal
import sys
import threading

from .commands import demo, erode, info, shared, view
from .commands.shared import PROG, Stopped, UsageError
from .errors import MissingPackage

COMMANDS = {"erode": erode, "view": view, "demo": demo, "info": info}
STOPPING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)
GDAL_CACHE_MB = 64


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line instead of printing the usage
    and exiting."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


def version():
    """The package's version and the native libraries' folder, as found."""
    try:
        from importlib.metadata import PackageNotFoundError, version as installed
        number = installed("terrainkit")
    except (ImportError, PackageNotFoundError):
        number = _source_version()
    return f"{PROG} {number}"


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
                                            "the viewgate and slumpwork libraries.",
                     epilog="Formats by extension: any raster GDAL reads (.tif, .vrt, .asc, .hgt, .img, ...), "
                            ".png (8- or 16-bit grayscale), .r16/.r32/.raw game heightmaps, .npy. Run "
                            "'terrainkit COMMAND --help' for a command's options.")
    parser.add_argument("--version", action="version", version=version())
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name, module in COMMANDS.items():
        command = commands.add_parser(name, help=module.HELP, description=module.DESCRIPTION)
        module.add_arguments(command)
        command.set_defaults(handler=module.run)
    return parser


def _stop(signum, frame):
    raise Stopped(signum)


def main(argv=None):
    """Runs the command line; returns the exit status."""
    # GDAL's block cache takes 5% of the machine's memory by default, outside
    # any budget the run is given; rows are written in order, so a small one
    # does.  A GDAL_CACHEMAX the user set is kept.
    os.environ.setdefault("GDAL_CACHEMAX", str(GDAL_CACHE_MB))
    previous = {}
    if threading.current_thread() is threading.main_thread():
        # Signal handlers can be set from the main thread alone.
        previous = {number: signal.signal(number, _stop) for number in STOPPING_SIGNALS}
    try:
        arguments = build_parser().parse_args(argv)
        if arguments.command is None:
            raise UsageError(f"name a command: {', '.join(COMMANDS)} (see {PROG} --help)")
        return arguments.handler(arguments)
    except UsageError as error:
        return shared.fail(error, sys.stderr, error.status)
    except MissingPackage as error:
        return shared.fail(error, sys.stderr)
    except MemoryError:
        return shared.fail("not enough memory for this grid", sys.stderr, 1)
    except KeyboardInterrupt as error:
        number = getattr(error, "signum", signal.SIGINT)
        print(f"{PROG}: stopped by {signal.Signals(number).name}", file=sys.stderr)
        return 128 + number
    except BrokenPipeError:
        # The reader of the summary went away: nothing is left to report,
        # and nothing more may be written to the closed pipe at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
