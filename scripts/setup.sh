#!/usr/bin/env bash
# Installs what vesk needs on a fresh Debian machine (run as root), then
# configures and builds it into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libopencv-core-dev libopencv-imgcodecs-dev
          zlib1g-dev libpng-dev libjpeg62-turbo-dev libtiff-dev libgtest-dev libbenchmark-dev time clang libclang-rt-14-dev
          libcli11-dev parallel python3-numpy chromium libtsan2
          # The Python package, its tests (pytest, Pillow, Dask) and its pip route.
          python3-dev pybind11-dev python3-pytest python3-pil python3-dask
          python3-distributed python3-venv python3-pip python3-setuptools python3-wheel)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The machine image brings node with its own npm; Debian's are the fallback.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The report's browser test drives the system's chromium through
# playwright-core, which never downloads a browser of its own.
if [ ! -d tests/report/node_modules/playwright-core ] || \
   [ tests/report/package-lock.json -nt tests/report/node_modules/.package-lock.json ]; then
  (cd tests/report && npm ci --no-audit --no-fund --loglevel=error)
fi

# The Python package is built and tested by default; asking for it makes a
# missing pybind11 fail the build instead of dropping its tests.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_PYTHON=ON
cmake --build build -j "$(nproc)"
