import pathlib
import sys

import pytest

# The package lives beside this folder; CTest also puts it on PYTHONPATH.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import terrainkit  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "host: host-side code whose results do not depend on the vector unit; "
        "CTest runs it against the shipped libraries only")


@pytest.fixture(scope="session")
def libs():
    """The libraries under test: the folder in NUMERIC_LIB_DIR (set by CTest
    to each library build in turn), else the default search path."""
    return terrainkit.load()
