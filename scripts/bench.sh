#!/usr/bin/env bash
# End-to-end benchmark: for a real photo at several sizes and several counts,
# prints per stage the milliseconds on all allowed cores, on two and on one
# (each the median of VESK_BENCH_REPEATS runs on fresh buffers), then the
# whole vesk process against the I/O floor program (one cv::imread of the
# input, one cv::imwrite of a PNG of the same size): both run alternately,
# VESK_BENCH_RUNS times (default 5) at each core count, and the medians of
# time, page faults and peak memory are printed with their ratio.
#
#   scripts/bench.sh                 all sizes, K = 100 1000 20000
#   scripts/bench.sh --main          only the 3840x2160 photo at K = 1000
#   scripts/bench.sh --python        the Python package against the library calls it
#                                    wraps (bench/python_bench.py), 3840x2160, K = 1000
#   scripts/bench.sh --batch         many small images: vesk-batch -j0 against GNU
#                                    parallel and a shell loop running vesk, and
#                                    against its own -j1 rate times the cores
#   scripts/bench.sh --volume        supervoxels: a 128x256x256 volume cut from the
#                                    3840x2160 photo against the photo itself, K = 1000,
#                                    by turns on every core; peak memory per element;
#                                    the volume's time per voxel from 2 to 134 million
#                                    voxels at a fixed supervoxel size
#
# Environment: BUILD_DIR (default build), VESK_BENCH_CACHE (where the photos
# and their scaled copies are kept, default BUILD_DIR/bench-cache),
# VESK_BENCH_COUNTS, VESK_BENCH_WEIGHT (default 10), VESK_BENCH_RUNS,
# VESK_BENCH_REPEATS (default 5).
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
only_volume=0
[ "${1:-}" = "--volume" ] && only_volume=1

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

if [ "$only_volume" = 1 ]; then
  cmake --build "$build" --target vesk_volume_bench >/dev/null
  volume_bench=$(realpath "$build/bench/vesk_volume_bench")
  echo "supervoxels against superpixels: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$volume_bench" compare "$photo" 1000 "$weight" 128 256 256
  "$volume_bench" peak "$photo" 1000 "$weight" 128 256 256 image
  "$volume_bench" peak "$photo" 1000 "$weight" 128 256 256 volume
  # About 8389 voxels a supervoxel at every size, as K = 1000 at 128x256x256.
  for size in "32 256 256" "128 256 256" "128 512 512" "512 512 512"; do
    read -r d h w <<< "$size"
    VESK_BENCH_REPEATS=${VESK_BENCH_REPEATS:-3} "$volume_bench" time "$photo" $(( d * h * w / 8389 )) "$weight" $d $h $w
  done
  exit
fi

if [ "$only_batch" = 1 ]; then
  exec bash scripts/bench_batch.sh "$build" "$cache" "$photo" "$large"
fi

if [ "$only_main" = 1 ]; then
  images=("$photo")
else
  images=("$(scaled 768 432)" "$(scaled 1920 1080)" "$photo" "$large")
fi

runs=${VESK_BENCH_RUNS:-5}
cores=$(nproc)
# The first CPUs of this process's affinity mask.
read -r one_core two_cores < <(/usr/bin/python3 -c '
import os
c = sorted(os.sched_getaffinity(0))
print(c[0], ",".join(map(str, c[:2])))')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Reads "name value" lines into the associative array named by $1.
declare -A all two one
read_into() {
  local -n into=$1
  local name value
  into=()
  while read -r name value; do into[$name]=$value; done
}

# Runs a command in the scratch directory; prints "milliseconds peak_kB faults".
timed_run() {
  local start end
  start=$(date +%s%N)
  (cd "$scratch" && /usr/bin/time -f '%M %R %F' -o "$scratch/usage" "$@" >/dev/null)
  end=$(date +%s%N)
  read -r kb minor major < "$scratch/usage"
  echo "$(( (end - start) / 1000000 )) $kb $((minor + major))"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# What a process pays before it reads its image: loading the imaging
# library and everything it links. vesk without arguments stops right there.
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  "$vesk" >/dev/null || true
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
done > "$scratch/start"
start_ms=$(median < "$scratch/start")

echo "vesk bench: $(uname -m), $cores cores allowed ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), weight $weight"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); process start $start_ms ms"
stage_list="decode load_library load_direct packing conversion seeding label_map clustering connectivity contours png_write label_write"
compute_list="packing conversion seeding label_map clustering connectivity contours"
for image in "${images[@]}"; do
  for K in $counts; do
    read_into all < <("$stages" stages "$image" "$K" "$weight" "$scratch")
    read_into two < <(taskset -c "$two_cores" "$stages" stages "$image" "$K" "$weight" "$scratch")
    read_into one < <(taskset -c "$one_core" "$stages" stages "$image" "$K" "$weight" "$scratch")
    pixels=${all[pixels]}
    printf '\n%s: %.2f MP, K=%d (%d segments)\n' "$(basename "$image")" \
      "$(awk -v p="$pixels" 'BEGIN { print p / 1e6 }')" "$K" "${all[numlabels]}"
    printf '%-14s %9s %7s %9s %7s %9s %7s\n' stage "ms $cores c" ns/px "ms 2 c" ns/px "ms 1 c" ns/px
    for s in $stage_list; do
      awk -v s="$s" -v a="${all[$s]}" -v t="${two[$s]}" -v o="${one[$s]}" -v p="$pixels" \
        'BEGIN { printf "%-14s %9.1f %7.1f %9.1f %7.1f %9.1f %7.1f\n", s, a, a * 1e6 / p, t, t * 1e6 / p, o, o * 1e6 / p }'
    done
    awk -v p="$pixels" -v a="$(for s in $compute_list; do printf '%s ' "${all[$s]}"; done)" \
        -v t="$(for s in $compute_list; do printf '%s ' "${two[$s]}"; done)" \
        -v o="$(for s in $compute_list; do printf '%s ' "${one[$s]}"; done)" '
      BEGIN { n = split(a, A, " "); split(t, T, " "); split(o, O, " ")
              for (i = 1; i <= n; i++) { sa += A[i]; st += T[i]; so += O[i] }
              printf "%-14s %9.1f %7.1f %9.1f %7.1f %9.1f %7.1f   (packing to contours)\n", "compute", sa, sa * 1e6 / p, st, st * 1e6 / p, so, so * 1e6 / p }'

    # Whole processes, alternating vesk and the floor program at each core count.
    : > "$scratch/runs"
    for _ in $(seq "$runs"); do
      for cpus in all "$two_cores" "$one_core"; do
        pin=(); [ "$cpus" = all ] || pin=(taskset -c "$cpus")
        echo "$cpus floor $(timed_run "${pin[@]}" "$stages" floor "$image" "$scratch/floor.png")" >> "$scratch/runs"
        echo "$cpus vesk $(timed_run "${pin[@]}" "$vesk" "$image" "$K" "$weight")" >> "$scratch/runs"
      done
    done
    printf '%-14s %8s %7s %9s %9s %9s %9s %8s\n' "whole run" "ms" ns/px "peak B/px" faults "floor ms" "f.faults" "x floor"
    for cpus in all "$two_cores" "$one_core"; do
      col() { awk -v c="$cpus" -v w="$1" -v f="$2" '$1 == c && $2 == w { print $f }' "$scratch/runs" | median; }
      v_ms=$(col vesk 3); v_kb=$(col vesk 4); v_pf=$(col vesk 5)
      f_ms=$(col floor 3); f_pf=$(col floor 5)
      label="$cores cores"; [ "$cpus" = "$two_cores" ] && label="2 cores"; [ "$cpus" = "$one_core" ] && label="1 core"
      awk -v l="  $label" -v ms="$v_ms" -v kb="$v_kb" -v pf="$v_pf" -v fms="$f_ms" -v fpf="$f_pf" -v p="$pixels" \
        'BEGIN { printf "%-14s %8d %7.1f %9.1f %9d %9d %9d %8.2f\n", l, ms, ms * 1e6 / p, kb * 1024 / p, pf, fms, fpf, ms / fms }'
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
