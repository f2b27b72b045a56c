#!/usr/bin/python3
"""The Python package against the library calls it wraps, in one process.

    PYTHONPATH=build/python:build/bench /usr/bin/python3 bench/python_bench.py PHOTO [K] [WEIGHT] [ROUNDS]

Each round times, one after the other, vesk.segment, the same packing and
segmentation called from C++ (vesk_bench_calls), and the segmentation alone
on words packed beforehand (the tool's own call); then vesk.read_image and
the tool's decode (loadImage). Ratios are of the medians over the rounds, so
a slow moment of the shared machine falls on both sides alike. Then the
whole tool job through vesk.run_tool in ns per pixel at several counts, and
several images segmented from a pool of Python threads at once, with every
call on all CPUs and with the CPUs shared among the calls.
"""

import os
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import vesk
import vesk_bench_calls as library


def timed_ms(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1000.0


def alternating(rounds, calls):
    """Runs the calls in turn, rounds times; returns the median milliseconds of each."""
    times = {name: [] for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            times[name].append(call())
    return {name: statistics.median(values) for name, values in times.items()}


def main():
    photo = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    weight = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    cpus = len(os.sched_getaffinity(0))
    image = vesk.read_image(photo)
    height, width = image.shape[:2]
    pixels = width * height
    print(f"vesk Python bench: {os.path.basename(photo)} {width} x {height}, K={count}, weight {weight}, "
          f"{cpus} CPUs, median of {rounds} alternating rounds")

    segment = alternating(rounds, {
        "vesk.segment": lambda: timed_ms(lambda: vesk.segment(image, count, weight)),
        "library pack + segment": lambda: library.pack_and_segment_ms(image, count, weight, 0),
        "library segment (tool)": lambda: library.segment_packed_ms(image, count, weight, 0),
    })
    decode = alternating(rounds, {
        "vesk.read_image": lambda: timed_ms(lambda: vesk.read_image(photo)),
        "library loadImage (tool)": lambda: library.load_image_ms(photo),
    })
    for name, ms in {**segment, **decode}.items():
        print(f"  {name:28s} {ms:9.1f} ms")
    print(f"  segment / library pack + segment  {segment['vesk.segment'] / segment['library pack + segment']:.3f}")
    print(f"  segment / tool's segment call     {segment['vesk.segment'] / segment['library segment (tool)']:.3f}")
    print(f"  read_image / tool's decode        {decode['vesk.read_image'] / decode['library loadImage (tool)']:.3f}")

    with tempfile.TemporaryDirectory() as scratch:
        print("  vesk.run_tool (decode, segment, both files), ns per pixel:")
        for k in (100, 1000, 20000):
            ms = min(timed_ms(lambda: vesk.run_tool(photo, k, weight, output_dir=scratch)) for _ in range(3))
            print(f"    K={k:<6d} {ms * 1e6 / pixels:7.1f}")

    # Several images at once from Python threads: the calls' own threads add up.
    jobs = 4
    def pool_ms(threads):
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            return timed_ms(lambda: list(pool.map(lambda _: vesk.segment(image, count, weight, threads=threads),
                                                  range(jobs))))
    together = alternating(max(3, rounds // 2), {
        "one after the other": lambda: sum(timed_ms(lambda: vesk.segment(image, count, weight)) for _ in range(jobs)),
        "at once, threads=0 each": lambda: pool_ms(0),
        f"at once, threads={max(1, cpus // jobs)} each": lambda: pool_ms(max(1, cpus // jobs)),
    })
    print(f"  {jobs} segmentations:")
    for name, ms in together.items():
        print(f"    {name:28s} {ms:9.1f} ms")


if __name__ == "__main__":
    main()
