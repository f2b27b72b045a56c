#!/usr/bin/env bash
# End-to-end benchmark: for a real photo at several sizes and several counts,
# prints per stage the milliseconds (on all allowed cores and on one core),
# the ns per pixel and the share of the run, then the whole vesk run's time,
# its peak memory per pixel and its ratio to the image I/O floor (decoding
# the same input and encoding a PNG of the same size, same library calls).
#
#   scripts/bench.sh                 all sizes, K = 100 1000 20000
#   scripts/bench.sh --main          only the 3840x2160 photo at K = 1000
#   scripts/bench.sh --python        the Python package against the library calls it
#                                    wraps (bench/python_bench.py), 3840x2160, K = 1000
#   scripts/bench.sh --batch         many small images: vesk-batch against GNU
#                                    parallel and a shell loop running vesk
#
# Environment: BUILD_DIR (default build), VESK_BENCH_CACHE (where the photos
# and their scaled copies are kept, default BUILD_DIR/bench-cache),
# VESK_BENCH_COUNTS, VESK_BENCH_WEIGHT (default 10).
# The photos come from Debian's mate-backgrounds package, fetched with
# apt-get download when missing. Needs GNU time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cache=${VESK_BENCH_CACHE:-$build/bench-cache}
weight=${VESK_BENCH_WEIGHT:-10}
counts=${VESK_BENCH_COUNTS:-100 1000 20000}
only_main=0
only_python=0
if [ "${1:-}" = "--python" ]; then only_python=1; fi
only_batch=0
if [ "${1:-}" = "--main" ]; then
  only_main=1
  counts=${VESK_BENCH_COUNTS:-1000}
fi
[ "${1:-}" = "--batch" ] && only_batch=1

if [ ! -x "$build/vesk" ] || [ ! -x "$build/bench/vesk_stages" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target vesk vesk_stages >/dev/null
if [ "$only_batch" = 1 ]; then
  cmake --build "$build" --target vesk-batch vesk_batch_images >/dev/null
fi
vesk=$(realpath "$build/vesk")
stages=$(realpath "$build/bench/vesk_stages")
if [ ! -x /usr/bin/time ]; then
  echo "bench.sh needs GNU time (/usr/bin/time, Debian package time)" >&2
  exit 1
fi

mkdir -p "$cache"
cache=$(realpath "$cache")
photo="$cache/Elephants_3840x2160.jpg"
large="$cache/Elephants_5640x3172.jpg"
if [ ! -f "$photo" ] || [ ! -f "$large" ]; then
  unpack=$(mktemp -d)
  (cd "$unpack" && apt-get download mate-backgrounds >/dev/null 2>&1 && dpkg -x mate-backgrounds_*.deb x)
  cp "$unpack"/x/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg "$photo"
  cp "$unpack"/x/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg "$large"
  rm -rf "$unpack"
fi

if [ "$only_python" = 1 ]; then
  cmake --build "$build" --target _vesk vesk_bench_calls >/dev/null
  PYTHONPATH="$build/python:$build/bench" /usr/bin/python3 bench/python_bench.py "$photo" 1000 "$weight"
  exit
fi

# Box-downscaled copies, kept as JPEG like the original.
scaled() {
  local out="$cache/Elephants_${1}x${2}.jpg"
  [ -f "$out" ] || "$stages" scale "$photo" "$out" "$1" "$2" >/dev/null
  echo "$out"
}

if [ "$only_batch" = 1 ]; then
  exec bash scripts/bench_batch.sh "$build" "$cache" "$photo" "$large"
fi

if [ "$only_main" = 1 ]; then
  images=("$photo")
else
  images=("$(scaled 768 432)" "$(scaled 1920 1080)" "$photo" "$large")
fi

cores=$(nproc)
one_core=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Reads "name value" lines into the associative array named by $1.
declare -A all one floor
read_into() {
  local -n into=$1
  local name value
  into=()
  while read -r name value; do into[$name]=$value; done
}

# Runs vesk in the scratch directory and prints "milliseconds peak_kilobytes";
# the fastest of $1 runs is kept.
whole_run() {
  local runs=$1; shift
  local best_ms="" best_kb=0 start end ms kb
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    (cd "$scratch" && /usr/bin/time -f %M -o "$scratch/rss" "$@" >/dev/null)
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    kb=$(cat "$scratch/rss")
    if [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
    if [ "$kb" -gt "$best_kb" ]; then best_kb=$kb; fi
  done
  echo "$best_ms $best_kb"
}

# What a process pays before it reads its image: loading the imaging
# library and everything it links. vesk without arguments stops right there.
start_ms=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  "$vesk" >/dev/null || true
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  if [ -z "$start_ms" ] || [ "$ms" -lt "$start_ms" ]; then start_ms=$ms; fi
done

echo "vesk bench: $(uname -m), $cores cores allowed ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), weight $weight"
for image in "${images[@]}"; do
  read_into floor < <("$stages" iofloor "$image" "$scratch")
  for K in $counts; do
    read_into all < <("$stages" stages "$image" "$K" "$weight" "$scratch")
    read_into one < <(taskset -c "$one_core" "$stages" stages "$image" "$K" "$weight" "$scratch")
    pixels=${all[pixels]}
    runs=1
    [ "$pixels" -lt 3000000 ] && runs=3
    read -r run_all_ms run_all_kb < <(whole_run "$runs" "$vesk" "$image" "$K" "$weight")
    read -r run_one_ms run_one_kb < <(whole_run "$runs" taskset -c "$one_core" "$vesk" "$image" "$K" "$weight")
    floor_ms=$(awk -v d="${floor[decode]}" -v e="${floor[png_write]}" 'BEGIN { print d + e }')

    awk -v name="$(basename "$image")" -v pixels="$pixels" -v K="$K" -v cores="$cores" \
        -v numlabels="${all[numlabels]}" \
        -v stage_list="decode packing conversion seeding clustering connectivity contours png_write label_write" \
        -v all_values="$(for s in decode packing conversion seeding clustering connectivity contours png_write label_write; do printf '%s ' "${all[$s]}"; done)" \
        -v one_values="$(for s in decode packing conversion seeding clustering connectivity contours png_write label_write; do printf '%s ' "${one[$s]}"; done)" \
        -v run_all_ms="$run_all_ms" -v run_all_kb="$run_all_kb" \
        -v run_one_ms="$run_one_ms" -v run_one_kb="$run_one_kb" \
        -v floor_decode="${floor[decode]}" -v floor_png="${floor[png_write]}" -v floor_ms="$floor_ms" \
        -v start_ms="$start_ms" '
      BEGIN {
        n = split(stage_list, stage, " "); split(all_values, a, " "); split(one_values, o, " ")
        sum_a = 0; sum_o = 0
        for (i = 1; i <= n; i++) { sum_a += a[i]; sum_o += o[i] }
        mp = pixels / 1e6
        printf "\n%s: %.2f MP, K=%d (%d segments)\n", name, mp, K, numlabels
        printf "%-28s %10s %8s %7s %10s %8s %7s\n", "stage", "ms", "ns/px", "share", "ms 1core", "ns/px", "share"
        for (i = 1; i <= n; i++)
          printf "%-28s %10.1f %8.1f %6.1f%% %10.1f %8.1f %6.1f%%\n", stage[i], a[i], a[i] * 1e6 / pixels, \
                 100 * a[i] / sum_a, o[i], o[i] * 1e6 / pixels, 100 * o[i] / sum_o
        printf "%-28s %10.1f %8.1f %7s %10.1f %8.1f\n", "sum of stages", sum_a, sum_a * 1e6 / pixels, "", \
               sum_o, sum_o * 1e6 / pixels
        printf "%-28s %10.1f %8.1f   (decode %.1f + PNG encode %.1f ms)\n", "I/O floor", floor_ms, \
               floor_ms * 1e6 / pixels, floor_decode, floor_png
        printf "%-28s %10.1f %8.1f   (vesk without arguments: loading the libraries)\n", "process start", \
               start_ms, start_ms * 1e6 / pixels
        printf "%-28s %10s %8s %10s %12s %14s\n", "whole vesk run", "ms", "ns/px", "peak B/px", "x I/O floor", \
               "x floor+start"
        printf "%-28s %10d %8.1f %10.1f %12.2f %14.2f\n", sprintf("  on %d cores", cores), run_all_ms, \
               run_all_ms * 1e6 / pixels, run_all_kb * 1024 / pixels, run_all_ms / floor_ms, \
               run_all_ms / (floor_ms + start_ms)
        printf "%-28s %10d %8.1f %10.1f %12.2f %14.2f\n", "  on 1 core", run_one_ms, run_one_ms * 1e6 / pixels, \
               run_one_kb * 1024 / pixels, run_one_ms / floor_ms, run_one_ms / (floor_ms + start_ms)
      }'
  done
done
