"""Where the libraries come from: an explicit folder, else NUMERIC_LIB_DIR,
else the search path; a folder that was named is never swapped for a guess."""
import numpy as np
import pytest

import terrainkit


def test_explicit_folder_wins_over_the_environment(libs, monkeypatch, tmp_path):
    monkeypatch.setenv(terrainkit.LIBRARY_DIR_VARIABLE, str(tmp_path))
    loaded = terrainkit.load(libs.library_dir)
    assert loaded.library_dir == libs.library_dir
    heights = np.array([[3.0, 2.0, 0.0]])
    loaded.erode(heights, 0.5, 1)
    assert heights.tolist() == [[2.5, 1.5, 1.0]]


def test_named_folder_without_the_libraries_is_an_error(monkeypatch, tmp_path):
    (tmp_path / "viewgate.so").write_bytes(b"")
    with pytest.raises(FileNotFoundError, match=f"{tmp_path}/slumpwork.so does not exist .*library_dir"):
        terrainkit.load(tmp_path)
    monkeypatch.setenv(terrainkit.LIBRARY_DIR_VARIABLE, str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError, match="does not exist .*NUMERIC_LIB_DIR"):
        terrainkit.load()


def test_module_functions_use_the_default_libraries(libs):
    assert terrainkit.default_libraries().library_dir == libs.library_dir
    assert terrainkit.get_surrounding_ind((0, 0), 10, 20, 0, 0) == (19, 9)
