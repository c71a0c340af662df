#!/usr/bin/env bash
# Installs a build into a scratch prefix, then runs the `terrainkit` command
# from outside the checkout, with no NUMERIC_LIB_DIR, on a small GeoTIFF:
#   1. the command that `cmake --install` writes, with no environment at all;
#   2. the console script of `pip install --prefix` into the same prefix, beside
#      the cmake install (only PYTHONPATH names pip's folder).
# Each must erode the heights and keep the grid, the georeferencing and the
# nodata cells.
#   check_python_install.sh BUILD_DIR CONFIG WORK_DIR PYTHON PACKAGE_SOURCE_DIR
set -euo pipefail
build_dir=$1 config=$2 work=$3 python=$4 package_source=$5

prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work/data"
trap 'rm -rf "$work"' EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  trap - EXIT
  exit 1
}
# A clean environment: nothing that could point at the checkout or its build.
clean_env=(env -i "HOME=$work" "PATH=/usr/bin:/bin" "LANG=C.UTF-8")

step "install into $prefix"
cmake --install "$build_dir" --config "$config" --prefix "$prefix" >"$work/install.log"
[ -x "$prefix/bin/terrainkit" ] || fail "cmake --install wrote no bin/terrainkit"

step "a 40 x 30 GeoTIFF with a CRS, a transform and nodata cells"
"$python" - "$work/data/in.tif" <<'EOF' || fail "cannot write the GeoTIFF"
import sys
import numpy as np
import rasterio
from rasterio.transform import from_origin

rows, cols = np.mgrid[0:30, 0:40]
heights = (np.sin(cols / 4.0) * 20.0 + rows * 1.5 + 100.0).astype(np.float32)
heights[3, 5] = heights[17, 22] = -9999.0
with rasterio.open(sys.argv[1], "w", driver="GTiff", width=40, height=30, count=1,
                   dtype="float32", crs="EPSG:32633", nodata=-9999.0,
                   transform=from_origin(500000.0, 4600000.0, 30.0, 30.0)) as out:
    out.write(heights, 1)
EOF

# The output must hold new heights on the same grid with the same
# georeferencing, and nodata exactly where the input has it.
check_output() {
  "$python" - "$work/data/in.tif" "$1" <<'EOF'
import sys
import numpy as np
import rasterio

with rasterio.open(sys.argv[1]) as before, rasterio.open(sys.argv[2]) as after:
    for name in ("crs", "transform", "nodata", "width", "height", "count"):
        if getattr(before, name) != getattr(after, name):
            sys.exit(f"{name}: {getattr(before, name)} became {getattr(after, name)}")
    old, new = before.read(1, masked=True), after.read(1, masked=True)
if not np.array_equal(np.ma.getmaskarray(old), np.ma.getmaskarray(new)):
    sys.exit("the nodata cells moved")
if np.ma.allequal(old, new):
    sys.exit("the heights did not change")
EOF
}

step "cmake --install's terrainkit --version"
expected=$(sed -n 's/^version *= *"\([^"]*\)".*/\1/p' "$package_source/pyproject.toml")
got=$("${clean_env[@]}" "$prefix/bin/terrainkit" --version) || fail "terrainkit --version exited with $?"
[ "$got" = "terrainkit $expected" ] || fail "terrainkit --version said '$got', not 'terrainkit $expected'"

step "cmake --install's terrainkit, run from $work/data"
(cd "$work/data" && "${clean_env[@]}" "$prefix/bin/terrainkit" erode in.tif cmake.tif \
  --passes 5 --rate 0.25) || fail "terrainkit erode exited with $?"
check_output "$work/data/cmake.tif" || fail "the output of cmake --install's terrainkit"

step "pip install --prefix $prefix beside it"
# A copy, since pip builds in the source folder.
mkdir -p "$work/source"
cp -r "$package_source/pyproject.toml" "$package_source/terrainkit" "$work/source/"
"${clean_env[@]}" "$python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
  --disable-pip-version-check --root-user-action=ignore --prefix "$prefix" "$work/source" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install"; }
dist_info=$(find "$prefix" -type d -name 'terrainkit-*.dist-info')
[ -n "$dist_info" ] || fail "pip installed no terrainkit metadata"
pip_site=$(dirname "$dist_info")
script=$(find "$prefix" -path "$prefix/bin" -prune -o -type f -name terrainkit -print)
[ -n "$script" ] || fail "pip installed no terrainkit command"
(cd "$work/data" && "${clean_env[@]}" PYTHONPATH="$pip_site" "$script" erode in.tif pip.tif \
  --passes 5 --rate 0.25) || fail "pip's terrainkit erode exited with $?"
check_output "$work/data/pip.tif" || fail "the output of pip's terrainkit"

echo "ok: both installed commands erode a GeoTIFF and keep its georeferencing"
