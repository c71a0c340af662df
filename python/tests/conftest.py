import contextlib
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


# Every wait on a test cluster is bounded.
CLUSTER_TIMEOUT = 60


@contextlib.contextmanager
def loopback_cluster():
    """A client of a two-process LocalCluster on the loopback interface,
    closed however the test ends."""
    import dask
    import distributed
    import terrainkit.dask as tkd
    with dask.config.set({"distributed.comm.timeouts.connect": "20s"}):
        cluster = tkd.local_cluster(n_workers=2, threads_per_worker=1, processes=True,
                                    memory_limit="1GiB")
        try:
            with distributed.Client(cluster, timeout=CLUSTER_TIMEOUT) as client:
                yield client
        finally:
            cluster.close(timeout=CLUSTER_TIMEOUT)
