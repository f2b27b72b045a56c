#!/usr/bin/env bash
# Many small images: images per second for vesk-batch -j0, for vesk-batch -j1,
# for GNU parallel running one vesk per image on all cores and for a plain
# shell loop of vesk, in rounds that alternate the four, with the peak memory
# of each; the two ratios of vesk-batch -j0 (to parallel, and to its own -j1
# rate times the cores); then one large photo through vesk-batch against vesk
# itself, alternating too.
#
#   scripts/bench.sh --batch         (fetches the photos, builds, then runs this)
#
# Arguments (given by bench.sh): BUILD_DIR CACHE_DIR PHOTO LARGE_PHOTO.
# Environment: VESK_BENCH_BATCH_COUNT (400), VESK_BENCH_BATCH_SIZE (481x321),
# VESK_BENCH_BATCH_ROUNDS (5), VESK_BENCH_LARGE_RUNS (5), VESK_BENCH_COUNT (K, 100).
# Needs GNU parallel (Debian package parallel) and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1 cache=$2 photo=$3 large=$4
count=${VESK_BENCH_BATCH_COUNT:-400}
size=${VESK_BENCH_BATCH_SIZE:-481x321}
rounds=${VESK_BENCH_BATCH_ROUNDS:-5}
large_runs=${VESK_BENCH_LARGE_RUNS:-5}
K=${VESK_BENCH_COUNT:-100}
weight=10
width=${size%x*} height=${size#*x}
vesk=$(realpath "$build/vesk")
batch=$(realpath "$build/vesk-batch")
if ! command -v parallel >/dev/null; then
  echo "bench_batch.sh needs GNU parallel (Debian package parallel)" >&2
  exit 1
fi

# Crops of both photos at several scales, downscaled to the target size.
set_dir="$cache/batch_${count}_${width}x${height}"
if [ "$(ls "$set_dir" 2>/dev/null | wc -l)" != "$count" ]; then
  rm -rf "$set_dir"
  mkdir -p "$set_dir"
  "$build/bench/vesk_batch_images" "$set_dir" "$count" "$width" "$height" "$photo" "$large"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cores=$(nproc)

# Runs "$@" in a fresh directory $scratch/$1-out; prints "milliseconds peak_kilobytes".
timed() {
  local name=$1; shift
  rm -rf "$scratch/$name-out"
  mkdir "$scratch/$name-out"
  local start end
  start=$(date +%s%N)
  (cd "$scratch/$name-out" && /usr/bin/time -f %M -o "$scratch/$name.rss" "$@" >/dev/null)
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(cat "$scratch/$name.rss")"
}

run_method() {
  case $1 in
    batch) timed batch "$batch" -j0 -k "$K" -w "$weight" "$set_dir" ;;
    batch1) timed batch1 "$batch" -j1 -k "$K" -w "$weight" "$set_dir" ;;
    parallel) timed parallel parallel -j "$cores" "$vesk {} $K $weight >/dev/null" ::: "$set_dir"/*.jpg ;;
    loop) timed loop bash -c 'for f in "$1"/*.jpg; do "$2" "$f" "$3" "$4" >/dev/null; done' _ \
            "$set_dir" "$vesk" "$K" "$weight" ;;
  esac
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
max() { sort -n | tail -1; }

declare -A ms_list kb_list
methods=(batch parallel batch1 loop)
for round in $(seq "$rounds"); do
  # Each round starts with another method, so none always runs first.
  for i in 0 1 2 3; do
    m=${methods[$(( (i + round - 1) % 4 ))]}
    read -r ms kb < <(run_method "$m")
    ms_list[$m]+="$ms "
    kb_list[$m]+="$kb "
  done
done
# Same outputs from the batch tool at both job counts and from vesk one image
# at a time; only vesk-batch keeps a record of what it wrote for each input.
records=".*.vesk-batch"
if ! diff -r -x "$records" "$scratch/batch-out" "$scratch/parallel-out" >/dev/null ||
   ! diff -r "$scratch/batch-out" "$scratch/batch1-out" >/dev/null; then
  echo "vesk-batch -j0, vesk-batch -j1 and vesk wrote different files" >&2
  exit 1
fi

large_ms_list="" large_kb_list="" single_ms_list="" single_kb_list=""
for _ in $(seq "$large_runs"); do
  read -r ms kb < <(timed vesk "$vesk" "$photo" 1000 "$weight")
  large_ms_list+="$ms " large_kb_list+="$kb "
  read -r ms kb < <(timed single "$batch" -j0 -k 1000 -w "$weight" "$photo")
  single_ms_list+="$ms " single_kb_list+="$kb "
done
cmp -s "$scratch/vesk-out/$(basename "${photo%.*}")_vemo.png" \
       "$scratch/single-out/$(basename "${photo%.*}")_vemo.png" || { echo "large outputs differ" >&2; exit 1; }

per_second() { awk -v n="$count" -v ms="$1" 'BEGIN { printf "%.1f", n * 1000 / ms }'; }
b_ms=$(tr ' ' '\n' <<<"${ms_list[batch]}" | grep . | median)
p_ms=$(tr ' ' '\n' <<<"${ms_list[parallel]}" | grep . | median)
b1_ms=$(tr ' ' '\n' <<<"${ms_list[batch1]}" | grep . | median)
l_ms=$(tr ' ' '\n' <<<"${ms_list[loop]}" | grep . | median)
b_kb=$(tr ' ' '\n' <<<"${kb_list[batch]}" | grep . | max)
b1_kb=$(tr ' ' '\n' <<<"${kb_list[batch1]}" | grep . | max)
p_kb=$(tr ' ' '\n' <<<"${kb_list[parallel]}" | grep . | max)
v_ms=$(tr ' ' '\n' <<<"$large_ms_list" | grep . | median)
s_ms=$(tr ' ' '\n' <<<"$single_ms_list" | grep . | median)
v_kb=$(tr ' ' '\n' <<<"$large_kb_list" | grep . | max)
s_kb=$(tr ' ' '\n' <<<"$single_kb_list" | grep . | max)

echo "vesk batch bench: $(uname -m), $cores cores allowed ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'))"
echo "$count images of $width x $height, K=$K, weight $weight; median of $rounds alternating rounds"
echo "(ms: ${ms_list[batch]}| ${ms_list[parallel]}| ${ms_list[batch1]}| ${ms_list[loop]}; load average now $(cut -d' ' -f1-3 /proc/loadavg))"
printf "%-34s %10s %10s %10s %12s\n" "method" "ms" "images/s" "x parallel" "peak MB"
awk -v b="$b_ms" -v p="$p_ms" -v b1="$b1_ms" -v l="$l_ms" -v n="$count" -v bkb="$b_kb" -v pkb="$p_kb" \
    -v b1kb="$b1_kb" -v cores="$cores" 'BEGIN {
  printf "%-34s %10d %10.1f %10.2f %12.1f\n", "vesk-batch -j0", b, n * 1000 / b, p / b, bkb / 1024
  printf "%-34s %10d %10.1f %10.2f %12.1f\n", sprintf("parallel -j%d, one vesk per image", cores), p, n * 1000 / p, 1, pkb / 1024
  printf "%-34s %10d %10.1f %10.2f %12.1f\n", "vesk-batch -j1", b1, n * 1000 / b1, p / b1, b1kb / 1024
  printf "%-34s %10d %10.1f %10.2f %12s\n", "shell loop of vesk", l, n * 1000 / l, p / l, "-"
  printf "vesk-batch -j0 / parallel + vesk, %d cores: %.2f\n", cores, p / b
  printf "vesk-batch -j0 / (vesk-batch -j1 x %d cores): %.2f\n", cores, b1 / (b * cores)
}'
echo
echo "$(basename "$photo"), K=1000: median of $large_runs alternating runs"
awk -v v="$v_ms" -v s="$s_ms" -v vkb="$v_kb" -v skb="$s_kb" -v bkb="$b_kb" 'BEGIN {
  printf "%-34s %10d ms %10.1f MB\n", "vesk", v, vkb / 1024
  printf "%-34s %10d ms %10.1f MB   (x vesk: %.3f time)\n", "vesk-batch, one input", s, skb / 1024, s / v
  printf "peak memory of vesk-batch -j0 on the small set: %.1f MB = %.2f x the large vesk run\n", bkb / 1024, bkb / vkb
}'
