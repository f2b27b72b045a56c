#!/usr/bin/env bash
# End-to-end benchmark: for a real photo at several sizes and several counts,
# prints per stage the milliseconds on all allowed cores, on eight (when more
# are allowed), on two and on one (each the median of VESK_BENCH_REPEATS runs
# on fresh buffers), then the whole vesk process against the I/O floor
# program (one cv::imread of the input, one cv::imwrite of a PNG of the same
# size): both run alternately, VESK_BENCH_RUNS times (default 5) at each core
# count, and the medians of time, page faults and peak memory are printed
# with their ratio. Then the compute stages alone in rounds that alternate
# the core counts (compute ns/px and the clustering's speed-up), and the
# whole run at K = 10^6 against the run at the image's count, alternating.
#
#   scripts/bench.sh                 all sizes, K = 100 1000 20000
#   scripts/bench.sh --main          only the 3840x2160 photo at K = 1000
#   scripts/bench.sh --python        the Python package against the library calls it
#                                    wraps (bench/python_bench.py), 3840x2160, K = 1000
#   scripts/bench.sh --batch         many small images: vesk-batch -j0 against GNU
#                                    parallel and a shell loop running vesk, and
#                                    against its own -j1 rate times the cores
#   scripts/bench.sh --distributed   one gigapixel tiled TIFF made from the photos of
#                                    VESK_BENCH_PHOTOS (default /work/shared/images):
#                                    vesk.distributed.segment_file on local clusters of
#                                    1, 2 and 4 workers x 3 threads against the single-process
#                                    streamed run, all on VESK_BENCH_CPUS (default 0-11),
#                                    alternating, VESK_BENCH_RUNS rounds (default 1), K = 100000
#   scripts/bench.sh --volume        supervoxels: a 128x256x256 volume cut from the
#                                    3840x2160 photo against the photo itself, K = 1000,
#                                    by turns on every core; peak memory per element;
#                                    the volume's time per voxel from 2 to 134 million
#                                    voxels at a fixed supervoxel size
#   scripts/bench.sh --streamed      the streamed run at a 1 GiB budget against the run in
#                                    memory on 20000x15000 (the photo mirrored), K = 20000,
#                                    alternating on 8 CPUs; then vesk-batch --memory 1G on
#                                    tiled BigTIFFs of the photo mirrored to each size of
#                                    VESK_BENCH_STREAMED_SIZES (default 32768x32768), K = 20000:
#                                    time, time per pixel and peak memory. Scratch files go to
#                                    VESK_BENCH_SCRATCH (default BUILD_DIR/bench-scratch); a
#                                    65536x65536 image needs about 60 GB of disk there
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
only_streamed=0
[ "${1:-}" = "--streamed" ] && only_streamed=1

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

if [ "${1:-}" = "--distributed" ]; then
  cmake --build "$build" --target _vesk >/dev/null
  PYTHONPATH="$build/python" taskset -c "${VESK_BENCH_CPUS:-0-11}" /usr/bin/python3 bench/distributed_bench.py \
    "$cache" --rounds "${VESK_BENCH_RUNS:-1}" --photos "${VESK_BENCH_PHOTOS:-/work/shared/images}"
  exit
fi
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

if [ "$only_streamed" = 1 ]; then
  cmake --build "$build" --target vesk-batch vesk_streamed_run vesk_make_tiled_tiff >/dev/null
  scratch=${VESK_BENCH_SCRATCH:-$build/bench-scratch}
  mkdir -p "$scratch"
  cores=0-7
  [ "$(nproc)" -ge 8 ] || cores=0-$(( $(nproc) - 1 ))
  echo "streamed against in memory: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  taskset -c "$cores" "$build/bench/vesk_streamed_run" "$photo" 20000 15000 20000 \
    "${VESK_BENCH_RUNS:-5}" 1024 0 "$scratch"
  for size in ${VESK_BENCH_STREAMED_SIZES:-32768x32768}; do
    image="$cache/Elephants_mirrored_$size.tif"
    [ -f "$image" ] || "$build/bench/vesk_make_tiled_tiff" "$photo" "${size%x*}" "${size#*x}" "$image"
    out=$(mktemp -d -p "$scratch")
    echo "$size at 1 GiB, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    /usr/bin/time -f "%e s, peak %M KiB" taskset -c "$cores" "$build/vesk-batch" -k 20000 --memory 1G \
      --outputs labels -o "$out" "$image" 2>&1 | tail -n 2
    rm -rf "$out"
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
# The first CPUs of this process's affinity mask: one, two and eight (the
# last "none" unless more than eight are allowed).
read -r one_core two_cores eight_cores < <(/usr/bin/python3 -c '
import os
c = sorted(os.sched_getaffinity(0))
print(c[0], ",".join(map(str, c[:2])), ",".join(map(str, c[:8])) if len(c) > 8 else "none")')
cpu_sets=(all)
[ "$eight_cores" = none ] || cpu_sets+=("$eight_cores")
cpu_sets+=("$two_cores" "$one_core")
# The label of a CPU set and the command prefix that pins to it.
set_label() {
  case $1 in
    all) echo "$cores cores" ;;
    "$eight_cores") echo "8 cores" ;;
    "$two_cores") echo "2 cores" ;;
    *) echo "1 core" ;;
  esac
}
pinned() { if [ "$1" = all ]; then shift; "$@"; else local c=$1; shift; taskset -c "$c" "$@"; fi; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Reads "name value" lines into the associative array named by $1.
declare -A all eight two one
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

# The rows of the main figure that need their own rounds, each round
# alternating what it compares: the compute stages alone at every core count
# (vesk_stages compute), and the whole run at K = 10^6 against the run at K.
main_rows() {
  local image=$1 K=$2 pixels=$3 cpus
  : > "$scratch/compute"
  for _ in $(seq "$runs"); do
    for cpus in "${cpu_sets[@]}"; do
      pinned "$cpus" "$stages" compute "$image" "$K" "$weight" |
        awk -v c="$cpus" -v list=" $compute_list " '
          index(list, " " $1 " ") { sum += $2 } $1 == "clustering" { cl = $2 }
          END { print c, sum, cl }' >> "$scratch/compute"
    done
  done
  printf '\ncompute alone, %d rounds alternating the core counts (medians)\n' "$runs"
  printf '%-14s %9s %7s %9s %7s\n' cores "compute" ns/px clustering ns/px
  for cpus in "${cpu_sets[@]}"; do
    local c_ms k_ms
    c_ms=$(awk -v c="$cpus" '$1 == c { print $2 }' "$scratch/compute" | median)
    k_ms=$(awk -v c="$cpus" '$1 == c { print $3 }' "$scratch/compute" | median)
    awk -v l="  $(set_label "$cpus")" -v c="$c_ms" -v k="$k_ms" -v p="$pixels" \
      'BEGIN { printf "%-14s %9.1f %7.1f %9.1f %7.1f\n", l, c, c * 1e6 / p, k, k * 1e6 / p }'
  done
  local eight=$eight_cores
  [ "$eight" = none ] && eight=all
  awk -v e="$eight" -v o="$one_core" -v label="$(set_label "$eight")" '
    $1 == e { n8++; e8[n8] = $3 } $1 == o { n1++; e1[n1] = $3 }
    END { for (i = 1; i <= n8; i++) r[i] = e8[i] / e1[i]
          # The ratio of each round, then their median.
          for (i = 1; i <= n8; i++) for (j = i + 1; j <= n8; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
          m = (n8 % 2) ? r[(n8 + 1) / 2] : (r[n8 / 2] + r[n8 / 2 + 1]) / 2
          printf "clustering, %s / 1 core: %.3f (median of the rounds\x27 ratios)\n", label, m }' "$scratch/compute"

  : > "$scratch/counts"
  for _ in $(seq "$runs"); do
    echo "$K $(timed_run "$vesk" "$image" "$K" "$weight")" >> "$scratch/counts"
    echo "1000000 $(timed_run "$vesk" "$image" 1000000 "$weight")" >> "$scratch/counts"
  done
  local small large
  small=$(awk -v k="$K" '$1 == k { print $2 }' "$scratch/counts" | median)
  large=$(awk '$1 == 1000000 { print $2 }' "$scratch/counts" | median)
  awk -v s="$small" -v l="$large" -v k="$K" -v c="$cores" 'BEGIN {
    printf "whole run, %d cores: K=1000000 %d ms, K=%d %d ms, ratio %.2f (medians)\n", c, l, k, s, l / s }'
}

echo "vesk bench: $(uname -m), $cores cores allowed ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), weight $weight"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); process start $start_ms ms"
stage_list="decode load_library load_direct packing conversion seeding label_map clustering connectivity contours png_write label_write"
compute_list="packing conversion seeding label_map clustering connectivity contours"
for image in "${images[@]}"; do
  for K in $counts; do
    read_into all < <("$stages" stages "$image" "$K" "$weight" "$scratch")
    if [ "$eight_cores" != none ]; then
      read_into eight < <(taskset -c "$eight_cores" "$stages" stages "$image" "$K" "$weight" "$scratch")
    fi
    read_into two < <(taskset -c "$two_cores" "$stages" stages "$image" "$K" "$weight" "$scratch")
    read_into one < <(taskset -c "$one_core" "$stages" stages "$image" "$K" "$weight" "$scratch")
    pixels=${all[pixels]}
    printf '\n%s: %.2f MP, K=%d (%d segments)\n' "$(basename "$image")" \
      "$(awk -v p="$pixels" 'BEGIN { print p / 1e6 }')" "$K" "${all[numlabels]}"
    sets="all"; [ "$eight_cores" = none ] || sets="$sets eight"; sets="$sets two one"
    header=""
    for set in $sets; do
      case $set in all) n=$cores ;; eight) n=8 ;; two) n=2 ;; one) n=1 ;; esac
      header="$header $(printf '%9s %7s' "ms $n c" ns/px)"
    done
    printf '%-14s%s\n' stage "$header"
    # Prints a row of ms and ns/px per set; $1 the row's name, the rest its stages.
    stage_row() {
      local name=$1 line set s ms
      shift
      line=$(printf '%-14s' "$name")
      for set in $sets; do
        local -n values=$set
        ms=0
        for s in "$@"; do ms=$(awk -v a="$ms" -v b="${values[$s]}" 'BEGIN { print a + b }'); done
        line="$line $(awk -v ms="$ms" -v p="$pixels" 'BEGIN { printf "%9.1f %7.1f", ms, ms * 1e6 / p }')"
      done
      echo "$line"
    }
    for s in $stage_list; do stage_row "$s" "$s"; done
    echo "$(stage_row compute $compute_list)   (packing to contours)"

    # Whole processes, alternating vesk and the floor program at each core count.
    : > "$scratch/runs"
    for _ in $(seq "$runs"); do
      for cpus in "${cpu_sets[@]}"; do
        pin=(); [ "$cpus" = all ] || pin=(taskset -c "$cpus")
        echo "$cpus floor $(timed_run "${pin[@]}" "$stages" floor "$image" "$scratch/floor.png")" >> "$scratch/runs"
        echo "$cpus vesk $(timed_run "${pin[@]}" "$vesk" "$image" "$K" "$weight")" >> "$scratch/runs"
      done
    done
    printf '%-14s %8s %7s %9s %9s %9s %9s %8s\n' "whole run" "ms" ns/px "peak B/px" faults "floor ms" "f.faults" "x floor"
    for cpus in "${cpu_sets[@]}"; do
      col() { awk -v c="$cpus" -v w="$1" -v f="$2" '$1 == c && $2 == w { print $f }' "$scratch/runs" | median; }
      v_ms=$(col vesk 3); v_kb=$(col vesk 4); v_pf=$(col vesk 5)
      f_ms=$(col floor 3); f_pf=$(col floor 5)
      label=$(set_label "$cpus")
      awk -v l="  $label" -v ms="$v_ms" -v kb="$v_kb" -v pf="$v_pf" -v fms="$f_ms" -v fpf="$f_pf" -v p="$pixels" \
        'BEGIN { printf "%-14s %8d %7.1f %9.1f %9d %9d %9d %8.2f\n", l, ms, ms * 1e6 / p, kb * 1024 / p, pf, fms, fpf, ms / fms }'
    done
    [ "$only_main" = 1 ] && main_rows "$image" "$K" "$pixels"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
