"""vesk over a Dask cluster: one huge image streamed over many workers
(``segment_file``), and many images each on a worker (``run_batch``).

Every worker needs the vesk package, and the images and the output directory
under the same paths (a shared file system).
"""

# ---- many images ----

import os
import time
from typing import Dict, List, Optional, Sequence, Union

from . import _count, _memory, _path, _vesk, _weight


def _share_of_worker() -> int:
    """The memory one task may use on the worker running it: the worker's
    memory limit (all that is available when it has none) shared among the
    tasks it runs at once, one a thread."""
    from distributed import get_worker

    worker = get_worker()
    limit = worker.memory_manager.memory_limit or _vesk.available_memory()
    return max(1, limit // max(1, worker.state.nthreads))


def _image_on_a_worker(path: bytes, superpixels: int, weight: float, output_dir: bytes, threads: int,
                       memory: Optional[int]):
    """One image run whole on the worker, as vesk-batch runs it; returns its
    summary row and whether it was refused as too large for the memory."""
    budget = memory if memory else _share_of_worker()
    return _vesk.batch_image(path, superpixels, weight, output_dir, threads, budget)


def _refuse_clashes(paths: Sequence[bytes]) -> None:
    """Two inputs that would write the same outputs are refused before any work starts."""
    seen: Dict[bytes, bytes] = {}
    for path in paths:
        contour_name = os.fsencode(_vesk.output_names(path)[0])
        if contour_name in seen:
            raise ValueError(f"{os.fsdecode(seen[contour_name])} and {os.fsdecode(path)} would both write "
                             f"{os.fsdecode(contour_name)}")
        seen[contour_name] = path


def _failed_row(path: bytes, superpixels: int, weight: float, error: str) -> Dict[str, str]:
    return _vesk.batch_summary_row(path, superpixels, weight, 0, 0, 0, 0.0, False, error)


def _streamed_row(path: bytes, superpixels: int, weight: float, client, output_dir: bytes,
                  band_rows: Optional[int]) -> Dict[str, str]:
    """The image streamed over the whole cluster, as its summary row."""
    start = time.monotonic()
    try:
        result = segment_file(os.fsdecode(path), superpixels, weight, client=client,
                              output_dir=os.fsdecode(output_dir), outputs=("contours", "labels"),
                              band_rows=band_rows)
    except (OSError, MemoryError, ValueError, RuntimeError) as error:
        return _failed_row(path, superpixels, weight, str(error))
    milliseconds = (time.monotonic() - start) * 1000.0
    return _vesk.batch_summary_row(path, superpixels, weight, result["width"], result["height"],
                                   result["segments"], milliseconds, True, "")


def run_batch(paths: Sequence[Union[str, bytes, "os.PathLike[str]"]], client, superpixels: int = 100,
              weight: float = 10.0, *, output_dir: Union[str, bytes, "os.PathLike[str]"] = ".",
              threads: int = 1, memory: Union[int, str, None] = None,
              band_rows: Optional[int] = None) -> List[Dict[str, str]]:
    """Segments many image files on a Dask cluster, each with vesk-batch's
    outputs ``BASE_vemo.png`` and ``BASE.dat`` in ``output_dir``, byte for
    byte as ``vesk`` writes them; returns vesk-batch's summary rows, one per
    path in the order of ``paths``.

    Each image runs whole on one worker when its run fits the memory one task
    may use there: the worker's memory limit shared among its threads (each
    thread runs an image at a time), or ``memory`` (bytes, or a size such as
    ``"2G"``) when given. The images that do not fit are streamed over the
    whole cluster by ``segment_file`` (``band_rows`` as there), one after the
    other, while the others go on. ``threads`` are each image's engine threads.

    A row is a dict of the columns of vesk-batch's summary CSV (``path``,
    ``width``, ``height``, ``superpixels``, ``weight``, ``labels``,
    ``milliseconds``, ``status``, ``error``), each field as text as the CSV
    holds it (empty where a figure is not known). An image that fails gets
    the status ``failed`` and vesk-batch's words for it in ``error``; the
    others go on. Two paths that would write the same outputs raise
    ValueError before any work starts.

    >>> rows = vesk.distributed.run_batch(paths, client, 400, output_dir="/shared/out")
    >>> [row["path"] for row in rows if row["status"] == "failed"]
    []
    """
    from distributed import as_completed

    inputs = [_path(path) for path in paths]
    count = _count(superpixels, "superpixels", 1)
    weight = _weight(weight)
    threads = _count(threads, "threads", 0)
    folder = _path(output_dir)
    budget = _memory(memory)
    _refuse_clashes(inputs)

    futures = {}
    for index, path in enumerate(inputs):
        future = client.submit(_image_on_a_worker, path, count, weight, folder, threads, budget, pure=False,
                               key=f"vesk-image-{index}-{os.urandom(8).hex()}")
        futures[future] = index
    rows: List[Optional[Dict[str, str]]] = [None] * len(inputs)
    for future in as_completed(futures):
        index = futures[future]
        path = inputs[index]
        try:
            row, too_large = future.result()
        except Exception as error:  # a lost worker, past Dask's allowed failures
            rows[index] = _failed_row(path, count, weight, f"Error : {type(error).__name__}: {error}")
            continue
        rows[index] = _streamed_row(path, count, weight, client, folder, band_rows) if too_large else row
    return rows
