#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only those
# that are missing, so that it is quick on a machine that already has them.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev binutils pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-numpy python3-pytest
)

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
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
