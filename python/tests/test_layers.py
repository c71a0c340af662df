"""The shape of the package holds: no module imports one of a layer above
it, takes a name from the package root, or names an option of the command
line below it (scripts/python_layers.py)."""

import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "python_layers.py"


@pytest.fixture(scope="module")
def layers():
    found = importlib.util.spec_from_file_location("python_layers", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.host
def test_no_module_reaches_above_its_layer(layers):
    assert layers.problems() == []


@pytest.mark.host
@pytest.mark.parametrize("path, source, found", [
    ("parallel.py", "def f():\n    from . import runs\n", "parallel (engine) imports runs (file runs)"),
    ("formats/raw.py", "from ..commands import shared\n", "imports commands.shared (application)"),
    ("windowed.py", "from . import default_libraries\n", "takes default_libraries from the package root"),
    ("outputs.py", "def f(path):\n    raise ValueError(f'{path}: give --band')\n", "names the option --band"),
])
def test_each_kind_of_reach_is_found(layers, tmp_path, path, source, found):
    package = tmp_path / "terrainkit"
    for name, text in [("__init__.py", "def default_libraries():\n    pass\n"), ("runs.py", ""),
                       ("libraries.py", ""), ("formats/__init__.py", ""), ("formats/raw.py", ""),
                       ("commands/__init__.py", ""),
                       ("commands/shared.py", "def add(parser):\n    parser.add_argument('--band')\n"),
                       (path, source)]:
        (package / name).parent.mkdir(parents=True, exist_ok=True)
        (package / name).write_text(text)
    problems = layers.problems(package)
    assert len(problems) == 1 and found in problems[0], problems
    # A docstring may speak of the options; only messages may not.
    (package / path).write_text('"""Takes --band."""\n')
    assert layers.problems(package) == []
