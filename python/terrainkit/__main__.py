"""python3 -m terrainkit: the command line."""
import sys

from .cli import main

sys.exit(main())
