#!/usr/bin/python3
"""Segments every image of a folder with Dask and writes the vesk tool's two
outputs for each (BASE_vemo.png and BASE.dat, byte for byte as `vesk IMAGE K W`
writes them) into an output folder.

    /usr/bin/python3 examples/dask_segment_folder.py IMAGES OUT [-k 400] [-w 10]
    /usr/bin/python3 examples/dask_segment_folder.py IMAGES OUT --scheduler tcp://host:8786

Without --scheduler it starts a local cluster of --workers processes on this
machine. With one, it runs unchanged on that Dask cluster: every worker needs
the vesk package and must see IMAGES and OUT under the same paths (a shared
file system). The exit status is 1 when any image failed; each failure is
printed with the tool's line for it.
"""

import argparse
import os
import sys

from dask.distributed import Client, LocalCluster

IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".jpe", ".tif", ".tiff", ".webp", ".bmp", ".dib", ".ppm", ".pgm",
                  ".pbm", ".pnm", ".pxm", ".sr", ".ras", ".jp2", ".exr", ".hdr", ".pic"}


def segment_file(path, output_dir, superpixels, weight, threads):
    """One image on a worker: the tool's job, its failure kept as text."""
    import vesk

    try:
        vesk.run_tool(path, superpixels, weight, output_dir=output_dir, threads=threads)
        return path, None
    except (OSError, MemoryError, ValueError) as error:
        return path, str(error)


def image_paths(folder):
    names = sorted(os.listdir(folder))
    return [os.path.abspath(os.path.join(folder, name)) for name in names
            if os.path.splitext(name)[1].lower() in IMAGE_SUFFIXES and os.path.isfile(os.path.join(folder, name))]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("images", help="folder of images")
    parser.add_argument("output", help="folder for BASE_vemo.png and BASE.dat of every image")
    parser.add_argument("-k", "--superpixels", type=int, default=100)
    parser.add_argument("-w", "--weight", type=float, default=10.0)
    parser.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--threads", type=int, default=None,
                        help="engine threads per image; default: this machine's CPUs shared among the local "
                             "workers, or every CPU of a worker on a cluster (run its workers with --nthreads 1)")
    args = parser.parse_args(argv)

    paths = image_paths(args.images)
    os.makedirs(args.output, exist_ok=True)
    output = os.path.abspath(args.output)

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
        threads = args.threads if args.threads is not None else 0
    else:
        # One image at a time per worker process; each image's engine gets
        # its share of the CPUs, so the machine is not oversubscribed.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
        cpus = len(os.sched_getaffinity(0))
        threads = args.threads if args.threads is not None else max(1, cpus // args.workers)
    try:
        futures = client.map(segment_file, paths, output_dir=output, superpixels=args.superpixels,
                             weight=args.weight, threads=threads, pure=False)
        results = client.gather(futures)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    failed = [(path, error) for path, error in results if error is not None]
    for path, error in failed:
        print(f"{path}: {error}", file=sys.stderr)
    print(f"{len(results) - len(failed)} of {len(results)} images segmented into {output}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
