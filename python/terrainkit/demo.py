"""python3 -m terrainkit.demo: the same as `terrainkit demo` (see
terrainkit.commands.demo)."""

import sys

from . import cli
from .commands.demo import run

__all__ = ["main", "parse_arguments", "run"]


def parse_arguments(argv=None):
    """The demo's arguments as `terrainkit demo` takes them; a mistake raises
    UsageError."""
    return cli.build_parser().parse_args(["demo", *(sys.argv[1:] if argv is None else argv)])


def main(argv=None):
    return cli.main(["demo", *(sys.argv[1:] if argv is None else argv)])


if __name__ == "__main__":
    sys.exit(main())
