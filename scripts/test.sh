#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; then runs it again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and fuzzes every fuzz target
# for a bounded time. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"

# Tests labelled "large" only measure size limits and are too slow under the
# sanitizers; those labelled "python-install" build and install a copy of
# their own. Every other test, the driver's end-to-end runs and the Python
# package's tests included, runs here.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON \
  -DVESK_BUILD_BENCHMARKS=OFF
cmake --build build-sanitize -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --label-exclude "large|python-install" --output-on-failure -j "$(nproc)"

if command -v clang++ >/dev/null; then
  bash scripts/fuzz.sh 60
else
  echo "clang++ not found: fuzzing skipped"
fi
