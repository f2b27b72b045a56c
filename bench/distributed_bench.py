#!/usr/bin/python3
"""One huge image over a local Dask cluster against the single-process
streamed run, on the same cores.

    taskset -c 0-11 /usr/bin/python3 bench/distributed_bench.py CACHE [--size 32768x32768]
        [--superpixels 100000] [--workers 1,2,4] [--threads 3] [--rounds 1] [--memory 4G] [--band-rows 512]

The image is a tiled TIFF (256 x 256, uncompressed) made once into CACHE from
the photos in --photos, each mirrored over and over within its own block of
the mosaic. Every round runs, in turn, the single-process streamed run
(vesk.run_tool within --memory, every allowed CPU) and segment_file on a
LocalCluster of each worker count with --threads threads a worker (started
before the timing, closed after it), in bands of --band-rows rows (each
band's task holds its band's pixels, labels and distances, so the bands in
flight together bound the cluster's memory). The processes inherit this one's CPU
affinity, so pin the whole script with taskset. Prints each run's seconds,
the medians over the rounds and each cluster's ratio to the single process,
and checks that every run wrote the single process's bytes.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

TILE = 256


def mirrored(positions, length):
    """The index into a side of length for each position along a side that
    runs 0 .. length-1 forth, then back, over and over."""
    period = np.concatenate([np.arange(length), np.arange(length - 1, -1, -1)])
    return period[positions % period.size]


def write_mosaic_tiff(path, photos, width, height, block=4096):
    """An RGB tiled TIFF of width x height: blocks of block x block pixels,
    each one photo (in turn) mirrored over it."""
    import vesk

    images = [vesk.read_image(photo)[:, :, :3] for photo in photos]
    tiles_across, tiles_down = -(-width // TILE), -(-height // TILE)
    tile_bytes = TILE * TILE * 3
    count = tiles_across * tiles_down
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, None), (259, 3, 1, 1), (262, 3, 1, 2),
               (277, 3, 1, 3), (284, 3, 1, 1), (322, 3, 1, TILE), (323, 3, 1, TILE), (324, 4, count, None),
               (325, 4, count, None)]
    ifd_size = 2 + 12 * len(entries) + 4
    bits_at = 8 + ifd_size
    offsets_at = bits_at + 8
    counts_at = offsets_at + 4 * count
    data_at = counts_at + 4 * count
    if data_at + count * tile_bytes >= 2 ** 32:
        raise ValueError("the mosaic is too large for a classic TIFF")
    pointers = {258: bits_at, 324: offsets_at, 325: counts_at}
    temporary = Path(str(path) + ".part")
    with open(temporary, "wb") as out:
        out.write(b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", len(entries)))
        for tag, kind, n, value in entries:
            field = struct.pack("<I", pointers[tag]) if value is None else (
                struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
            out.write(struct.pack("<HHI", tag, kind, n) + field)
        out.write(struct.pack("<I", 0) + struct.pack("<HHHH", 8, 8, 8, 0))
        out.write((data_at + tile_bytes * np.arange(count, dtype=np.uint64)).astype("<u4").tobytes())
        out.write(np.full(count, tile_bytes, dtype="<u4").tobytes())
        for top in range(0, tiles_down * TILE, TILE):
            band = np.zeros((TILE, tiles_across * TILE, 3), dtype=np.uint8)
            rows = np.arange(top, top + TILE)
            for left in range(0, width, block):
                which = (top // block * -(-width // block) + left // block) % len(images)
                image = images[which]
                columns = np.arange(left, min(width, left + block))
                band[:, left:left + columns.size] = image[np.ix_(mirrored(rows, image.shape[0]),
                                                                 mirrored(columns, image.shape[1]))]
            tiles = band.reshape(TILE, tiles_across, TILE, 3).transpose(1, 0, 2, 3)
            out.write(np.ascontiguousarray(tiles).tobytes())
    temporary.rename(path)


def digest(path):
    h = hashlib.blake2b(digest_size=16)
    with open(path, "rb") as file:
        while chunk := file.read(1 << 24):
            h.update(chunk)
    return h.hexdigest()


def single_process(image, superpixels, memory, out):
    import vesk

    start = time.monotonic()
    vesk.run_tool(image, superpixels, 10.0, output_dir=out, memory=memory)
    return time.monotonic() - start


def on_cluster(image, superpixels, workers, threads, band_rows, out):
    import dask
    from distributed import Client, LocalCluster

    import vesk.distributed

    with dask.config.set({"distributed.worker.memory.pause": False, "distributed.worker.memory.terminate": False}):
        with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            client.wait_for_workers(workers)
            start = time.monotonic()
            vesk.distributed.segment_file(image, superpixels, 10.0, client=client, output_dir=out,
                                          band_rows=band_rows)
            return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cache")
    parser.add_argument("--size", default="32768x32768")
    parser.add_argument("--superpixels", type=int, default=100000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--memory", default="4G", help="the single process's budget")
    parser.add_argument("--photos", default="/work/shared/images")
    parser.add_argument("--band-rows", type=int, default=512)
    args = parser.parse_args()

    width, height = map(int, args.size.split("x"))
    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    image = cache / f"mosaic_{width}x{height}.tif"
    if not image.exists():
        photos = sorted(p for p in Path(args.photos).iterdir() if p.suffix.lower() in (".jpg", ".png"))
        started = time.monotonic()
        write_mosaic_tiff(image, photos, width, height)
        print(f"made {image} from {len(photos)} photos in {time.monotonic() - started:.0f} s", flush=True)

    cpus = len(os.sched_getaffinity(0))
    counts = [int(n) for n in args.workers.split(",")]
    print(f"{width} x {height}, K = {args.superpixels}, {cpus} CPUs allowed; single process within "
          f"{args.memory}; clusters of {counts} workers x {args.threads} threads, bands of {args.band_rows} rows", flush=True)
    runs = {"single": []} | {n: [] for n in counts}
    reference = None
    for round_number in range(args.rounds):
        for name in runs:
            out = cache / f"distributed-bench-{name}"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            seconds = (single_process(image, args.superpixels, args.memory, out) if name == "single"
                       else on_cluster(image, args.superpixels, name, args.threads, args.band_rows, out))
            written = {p.name: digest(p) for p in sorted(out.iterdir())}
            if reference is None:
                reference = written
            status = "same bytes" if written == reference else f"DIFFERENT: {written} vs {reference}"
            shutil.rmtree(out, ignore_errors=True)
            runs[name].append(seconds)
            label = "single process" if name == "single" else f"{name} x {args.threads}"
            print(f"round {round_number + 1}: {label}: {seconds:.1f} s, {status}", flush=True)
    single = statistics.median(runs["single"])
    print(f"median single process: {single:.1f} s")
    for n in counts:
        median = statistics.median(runs[n])
        print(f"median {n} x {args.threads}: {median:.1f} s, {median / single:.2f} x the single process")
    return 0


if __name__ == "__main__":
    sys.exit(main())
