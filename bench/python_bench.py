#!/usr/bin/python3
"""The Python package against the library calls it wraps, in one process.

    PYTHONPATH=build/python:build/bench /usr/bin/python3 bench/python_bench.py PHOTO [K] [WEIGHT] [ROUNDS] [THREADS]

Each round times, one after the other, vesk.segment, the same segmentation of
the array's memory called from C++ (vesk_bench_calls), the segmentation alone
on words packed beforehand (the tool's own call), the array packed into
words and then that call, and vesk.segment of the
same colours as uint16 and as float64; then vesk.read_image and
the tool's decode (loadImage) on the same threads, and vesk.read_image on
one. Ratios are of the medians over the rounds, so
a slow moment of the shared machine falls on both sides alike. Then the
whole tool job through vesk.run_tool in ns per pixel at several counts, and
several images segmented from a pool of Python threads at once: with
threads=0 (the CPUs shared among the calls in flight), with every call asking
for all CPUs, and with a fixed share each.
"""

import os
import resource
import statistics
import subprocess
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


def alternating(rounds, calls, fastest=None):
    """Runs the calls in turn, rounds times, every other round in reverse order;
    returns the median milliseconds of each (and puts the fastest into fastest)."""
    times = {name: [] for name in calls}
    order = list(calls)
    for round_number in range(rounds):
        for name in order if round_number % 2 == 0 else reversed(order):
            times[name].append(calls[name]())
    if fastest is not None:
        fastest.update({name: min(values) for name, values in times.items()})
    return {name: statistics.median(values) for name, values in times.items()}


def main():
    photo = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    weight = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    threads = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    cpus = len(os.sched_getaffinity(0))
    image = vesk.read_image(photo)
    wide, real = image.astype("uint16") * 257, image / 255.0
    height, width = image.shape[:2]
    pixels = width * height
    print(f"vesk Python bench: {os.path.basename(photo)} {width} x {height}, K={count}, weight {weight}, "
          f"{cpus} CPUs, segmenting on {threads or cpus} threads, {rounds} alternating rounds")

    fastest = {}
    segment = alternating(rounds, {
        "vesk.segment": lambda: timed_ms(lambda: vesk.segment(image, count, weight, threads=threads)),
        "library view segment": lambda: library.view_segment_ms(image, count, weight, threads),
        "library pack + segment": lambda: library.pack_and_segment_ms(image, count, weight, threads),
        "library segment (tool)": lambda: library.segment_packed_ms(image, count, weight, threads),
        "vesk.segment uint16": lambda: timed_ms(lambda: vesk.segment(wide, count, weight, threads=threads)),
        "vesk.segment float64": lambda: timed_ms(lambda: vesk.segment(real, count, weight, threads=threads)),
    }, fastest)
    decode = alternating(rounds, {
        "vesk.read_image": lambda: timed_ms(lambda: vesk.read_image(photo, threads=threads)),
        "library loadImage (tool)": lambda: library.load_image_ms(photo, threads),
        "vesk.read_image, 1 thread": lambda: timed_ms(lambda: vesk.read_image(photo, threads=1)),
    }, fastest)
    print(f"  {'':28s} {'median':>9s} {'fastest':>9s}")
    for name, ms in {**segment, **decode}.items():
        print(f"  {name:28s} {ms:9.1f} {fastest[name]:9.1f} ms")
    for title, ours, theirs in (("segment / library view segment", "vesk.segment", "library view segment"),
                                ("segment / tool's segment call", "vesk.segment", "library segment (tool)"),
                                ("view segment / pack + segment", "library view segment", "library pack + segment"),
                                ("segment uint16 / uint8", "vesk.segment uint16", "vesk.segment"),
                                ("segment float64 / uint8", "vesk.segment float64", "vesk.segment"),
                                ("read_image / tool's decode", "vesk.read_image", "library loadImage (tool)"),
                                ("read_image / on 1 thread", "vesk.read_image", "vesk.read_image, 1 thread")):
        medians = {**segment, **decode}
        print(f"  {title:34s} {medians[ours] / medians[theirs]:.3f} {fastest[ours] / fastest[theirs]:9.3f}")
    python_path = [("vesk.read_image", "vesk.segment"), ("library loadImage (tool)", "library segment (tool)")]
    ratio = lambda times: sum(times[n] for n in python_path[0]) / sum(times[n] for n in python_path[1])
    print(f"  {'read_image + segment / tool path':34s} {ratio({**segment, **decode}):.3f} {ratio(fastest):9.3f}")

    with tempfile.TemporaryDirectory() as scratch:
        print("  vesk.run_tool (decode, segment, both files), ns per pixel:")
        for k in (100, 1000, 20000):
            ms = min(timed_ms(lambda: vesk.run_tool(photo, k, weight, output_dir=scratch)) for _ in range(3))
            print(f"    K={k:<6d} {ms * 1e6 / pixels:7.1f}")
        # Peak memory of a whole Python process that does the job once at K = 1000.
        subprocess.run([sys.executable, "-c", "import sys, vesk; vesk.run_tool(sys.argv[1], 1000, float(sys.argv[2]), "
                        "output_dir=sys.argv[3])", photo, str(weight), scratch], check=True, stderr=subprocess.DEVNULL)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        print(f"  peak resident memory of a Python process running vesk.run_tool: {peak / pixels:.1f} B/px")
    # Peak memory of a process that reads the photo, makes the array and segments it once.
    for name, convert in (("uint8", "image"), ("uint16", "image.astype('uint16') * 257"),
                          ("float64", "image / 255.0")):
        script = (f"import resource, sys, vesk; image = vesk.read_image(sys.argv[1]); array = {convert}; "
                  f"del image; vesk.segment(array, 1000, float(sys.argv[2])); "
                  f"print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)")
        run = subprocess.run([sys.executable, "-c", script, photo, str(weight)], check=True, capture_output=True)
        print(f"  peak resident memory of a Python process running vesk.segment on {name:7s}: "
              f"{int(run.stdout) / pixels:.1f} B/px")

    # Several images at once from Python threads: the calls' own threads add up.
    jobs = 4
    def pool_ms(threads):
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            return timed_ms(lambda: list(pool.map(lambda _: vesk.segment(image, count, weight, threads=threads),
                                                  range(jobs))))
    together = alternating(max(3, rounds // 2), {
        "one after the other": lambda: sum(timed_ms(lambda: vesk.segment(image, count, weight)) for _ in range(jobs)),
        "at once, threads=0 each": lambda: pool_ms(0),
        f"at once, threads={cpus} each": lambda: pool_ms(cpus),
        f"at once, threads={max(1, cpus // jobs)} each": lambda: pool_ms(max(1, cpus // jobs)),
    })
    print(f"  {jobs} segmentations:")
    for name, ms in together.items():
        print(f"    {name:28s} {ms:9.1f} ms")


if __name__ == "__main__":
    main()
