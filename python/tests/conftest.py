import pathlib
import sys

import pytest

# The package lives beside this folder; CTest also puts it on PYTHONPATH.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import terrainkit  # noqa: E402


@pytest.fixture(scope="session")
def libs():
    """The libraries under test: the folder in NUMERIC_LIB_DIR (set by CTest
    to each library build in turn), else the default search path."""
    return terrainkit.load()
