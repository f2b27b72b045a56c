#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) into build-fuzz/ and fuzzes each one in turn for
# SECONDS seconds (default 60). Fails on any crash, leak, sanitizer report,
# broken invariant or hang. Inputs found are kept in build-fuzz/corpus/<target>,
# so the seed corpus in fuzz/corpus/ stays as committed; a crashing input is
# saved as build-fuzz/crash-<target>-*. The targets' own standard output is closed.
#   bash scripts/fuzz.sh [SECONDS [TARGET...]]     TARGET: pipeline labels decode
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pipeline labels decode)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  log=build-fuzz/fuzz-$target.log
  mkdir -p "$corpus"
  # A decoder may allocate for its format's largest image (about 3 GB) before
  # it finds the data missing; such an allocation is not a fault of its own.
  if ! build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=20 -seed=1 \
       -malloc_limit_mb=4096 -close_fd_mask=1 -print_final_stats=1 \
       -artifact_prefix=build-fuzz/crash-"$target"- "$corpus" fuzz/corpus/"$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $target failed; see $log and build-fuzz/crash-$target-*"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "fuzz target $target: $runs executions in ${seconds}s ($rate per second), no finding"
done
