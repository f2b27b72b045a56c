#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; then runs it again under
# AddressSanitizer and UndefinedBehaviorSanitizer, runs the pool's stress test
# under ThreadSanitizer, and fuzzes every fuzz target
# for a bounded time. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"

# Tests labelled "large" only measure size limits and are too slow under the
# sanitizers, "browser" ones test the page, not the C++ code, and
# "python-install" ones build and install a copy of their own; every other
# test, the driver's end-to-end runs and the Python package's tests included,
# runs here.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON \
  -DVESK_BUILD_BENCHMARKS=OFF
cmake --build build-sanitize -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --label-exclude 'large|browser|python-install' --output-on-failure -j "$(nproc)"

# The worker pool's stress test under ThreadSanitizer: many pools and engines
# on many threads at once (a few seconds on two cores).
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE_THREAD=ON \
  -DVESK_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$(nproc)" --target vesk_pool_stress_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/vesk_pool_stress_tests

if command -v clang++ >/dev/null; then
  bash scripts/fuzz.sh 60
else
  echo "clang++ not found: fuzzing skipped"
fi
