#!/usr/bin/env bash
# Installs what vesk needs on a fresh Debian machine (run as root), then
# configures and builds it into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libopencv-core-dev libopencv-imgcodecs-dev
          libgtest-dev libbenchmark-dev time clang libclang-rt-14-dev
          # The Python package, its tests (pytest, Pillow, Dask) and its pip route.
          python3-dev pybind11-dev python3-numpy python3-pytest python3-pil python3-dask
          python3-distributed python3-venv python3-pip python3-setuptools python3-wheel)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Python package is built and tested by default; asking for it makes a
# missing pybind11 fail the build instead of dropping its tests.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_PYTHON=ON
cmake --build build -j "$(nproc)"
