#!/usr/bin/env bash
# Installs the Debian packages that a job needs, and only those that are
# missing, so that it is quick on a machine that already has them.
#   scripts/install-deps.sh demo    the libraries and the terrain tool
#   scripts/install-deps.sh [all]   everything: tests, sanitizers, benchmarks
set -euo pipefail

demo=(
  cmake ninja-build g++ binutils
  python3 python3-numpy python3-pil python3-matplotlib python3-tqdm
)
all=(
  "${demo[@]}"
  clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-rasterio python3-dask python3-distributed python3-zarr
  python3-pip python3-setuptools python3-wheel
  g++-aarch64-linux-gnu g++-riscv64-linux-gnu g++-s390x-linux-gnu qemu-user
  libbenchmark-dev:arm64
  g++-mingw-w64-x86-64 wine64 wine mono-devel
)

case "${1:-all}" in
  demo) packages=("${demo[@]}") ;;
  all) packages=("${all[@]}") ;;
  *) echo "install-deps: unknown group '$1' (demo or all)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # Packages built for another CPU (Google Benchmark for the aarch64 cross
  # build) come from Debian's multiarch archive of that CPU.
  for p in "${missing[@]}"; do
    case "$p" in
      *:*)
        arch=${p##*:}
        dpkg --print-foreign-architectures | grep -qx "$arch" ||
          "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
        ;;
    esac
  done
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
