"""Images segmented over a Dask cluster, with the bytes of ``vesk``: one huge
image streamed over many workers (``segment_file``), many images each on a
worker (``run_batch``).

The streamed run's passes (decoding, seeds, the clustering's iterations, the
connectivity pass and the outputs) are each a set of Dask tasks over bands of
rows. The library does the work in each task; this module only submits the
passes and hands each one's small results to the next. Every task reads what
earlier passes wrote into a hidden run directory inside ``output_dir`` and
writes only its band's share of its own pass's file, so a task that Dask runs
again (a worker lost) writes the same bytes. The run directory must be on a
file system that every worker and the client see at the same path.

Needs ``dask.distributed``; ``import vesk`` alone does not.
"""

import math
import os
import shutil
import tempfile
import threading
import time
import uuid
import warnings
from typing import Dict, Iterable, List, Optional, Sequence, Union

import numpy as np

from . import ImageWarning, PathLike, _count, _factor, _flag, _memory, _path, _vesk, _weight

__all__ = ["segment_file", "run_batch", "ClusterError"]

OUTPUTS = ("contours", "labels")

# Pixels a band holds at the least by default: a task's fixed costs stay small
# beside its work.
_LEAST_BAND_PIXELS = 1 << 20
_BAND_BYTES_PER_PIXEL = 64
# Bands per thread of the cluster by default, so that a slow task holds the
# others up little.
_BANDS_PER_THREAD = 2


class ClusterError(RuntimeError):
    """The cluster could not finish the run (workers lost past what Dask
    retries, a task that could not be scheduled); ``__cause__`` holds Dask's
    exception. The library's own refusals are raised as by ``vesk.run_tool``."""


# ---- The tasks: each calls one pass of the library on a worker ----

def _worker_threads() -> int:
    try:
        from distributed import get_worker
        return int(get_worker().state.nthreads)
    except (ImportError, ValueError, AttributeError):
        return 0


# The first decoding task and the last task run alone on the cluster, so
# they take every CPU of their machine.
_ALONE = 0


def _decode(image, run_dir, first_row, rows, alone):
    return _vesk.dist_decode(image, run_dir, first_row, rows, _ALONE if alone else _worker_threads())


# The colour indexes of the runs this worker process has tasks of, by run
# directory: the Lab values of each of the image's colours, converted once
# and looked up by every band's task from then on (the bits a conversion
# gives). The runs of the last few are kept.
_colour_indexes: Dict[bytes, object] = {}
_colour_lock = threading.Lock()
_KEPT_INDEXES = 2
# An index takes 28 bytes a colour; at most this share of the worker's memory.
_INDEX_SHARE = 8


def _most_colours() -> int:
    try:
        from distributed import get_worker
        limit = get_worker().memory_manager.memory_limit
    except (ImportError, ValueError, AttributeError):
        limit = None
    return 1 << 24 if not limit else int(limit) // _INDEX_SHARE // 28


def _colours(run_dir, width, height):
    """The run's colour index in this process (None when the image holds too
    many colours), made by the first task that asks for it."""
    with _colour_lock:
        if run_dir not in _colour_indexes:
            while len(_colour_indexes) >= _KEPT_INDEXES:
                _colour_indexes.pop(next(iter(_colour_indexes)))
            _colour_indexes[run_dir] = _vesk.dist_colours(run_dir, width, height, _worker_threads(),
                                                          _most_colours())
        return _colour_indexes[run_dir]


def _forget_colours(run_dir):
    with _colour_lock:
        _colour_indexes.pop(run_dir, None)


def _seeds(run_dir, width, height, superpixels, first, count):
    return _vesk.dist_seeds(run_dir, width, height, superpixels, first, count)


def _assign(run_dir, width, height, superpixels, weight, seeds, normalisers, iteration, iterations, first_row,
            rows, threads):
    return _vesk.dist_assign(run_dir, width, height, superpixels, weight, seeds, iteration, iterations, first_row,
                             rows, threads, _colours(run_dir, width, height), normalisers)


def _continue(run_dir, width, height, superpixels, iteration, first_row, reach, labels, incoming, sources):
    """The sums of the clusters with pixels above the band (labels),
    continued over it from their running sums above: ``incoming``, whose rows
    that are still being summed come from ``sources`` (the sums of a band
    above, the rows wanted there, the rows they fill)."""
    incoming = incoming.copy()
    for sums, at, into in sources:
        incoming[into] = sums[at]
    return _vesk.dist_continue(run_dir, width, height, superpixels, iteration, first_row, reach, labels,
                               incoming, _colours(run_dir, width, height))


def _pieces(run_dir, width, height, options, rows):
    return _vesk.dist_pieces(run_dir, width, height, *options, rows)


def _label_band(run_dir, final_labels, width, height, options, first_row, rows, above, first_candidate,
                end_candidate, threads):
    _vesk.dist_label_band(run_dir, width, height, *options, final_labels, first_row, rows, above,
                          first_candidate, end_candidate, threads)


def _settle_marks(run_dir, final_labels, width, height, band_starts):
    return _vesk.dist_settle_marks(run_dir, final_labels, width, height, band_starts)


def _paint_band(run_dir, width, height, first_row, rows, settled_rows, threads):
    return _vesk.dist_paint_band(run_dir, width, height, first_row, rows, settled_rows, threads)


def _place_band(run_dir, contour_temporary, width, height, png_bands, index, first_row):
    _vesk.dist_place_band(run_dir, contour_temporary, width, height, png_bands, index, first_row)


# ---- The driver ----

def _gather(client, futures):
    from concurrent.futures import CancelledError
    from distributed.scheduler import KilledWorker
    try:
        return client.gather(futures)
    except (KilledWorker, CancelledError) as error:
        raise ClusterError(f"the cluster could not finish the run: {error}") from error


def _default_band_rows(client, width: int, height: int, step: int) -> int:
    workers = client.scheduler_info()["workers"].values()
    threads = max(1, sum(worker["nthreads"] for worker in workers))
    rows = math.ceil(height / (threads * _BANDS_PER_THREAD))
    # A band well taller than a window keeps the sums' continuation short.
    rows = max(rows, 4 * step, math.ceil(_LEAST_BAND_PIXELS / width))
    # Every thread of a worker may hold a band (about 64 bytes a pixel)
    # within the worker's memory limit.
    limits = [worker["memory_limit"] / max(1, worker["nthreads"]) for worker in workers
              if worker.get("memory_limit")]
    if limits:
        rows = min(rows, max(1, int(min(limits) // (_BAND_BYTES_PER_PIXEL * width))))
    return min(height, rows)


class _Removals:
    """Files of the run directory removed on threads of their own once no
    task reads them any more, while the passes after go on: freeing a large
    file takes the file system about a second a gigabyte."""

    def __init__(self):
        self.threads: List[threading.Thread] = []

    def remove(self, path: bytes) -> None:
        thread = threading.Thread(target=self._unlink, args=(path,), daemon=True)
        thread.start()
        self.threads.append(thread)

    @staticmethod
    def _unlink(path: bytes) -> None:
        try:
            os.unlink(path)
        except OSError:
            pass

    def wait(self) -> None:
        for thread in self.threads:
            thread.join()


class _Run:
    def __init__(self, client, image: bytes, options: tuple, weight: float, adaptive: bool, run_dir: bytes,
                 band_rows: Optional[int], threads: int):
        self.client = client
        self.image = image
        # superpixels, iterations, min_size_factor, enforce_connectivity, start_label
        self.options = options
        self.superpixels = options[0]
        self.weight = weight
        self.adaptive = adaptive
        self.run_dir = run_dir
        self.band_rows = band_rows
        self.threads = threads
        self.token = uuid.uuid4().hex
        self.removals = _Removals()

    def submit(self, function, *args, name: str):
        return self.client.submit(function, *args, key=f"vesk-{name}-{self.token}", pure=False)

    def decode(self):
        # The first task decodes the whole file, or only its first band when
        # its bands decode apart; then the others are decoded side by side.
        rows = self.band_rows or 0
        future = self.submit(_decode, self.image, self.run_dir, 0, rows, True, name="decode-0")
        self.width, self.height, lines, decoded = _gather(self.client, future)
        if decoded < self.height:
            _gather(self.client, [self.submit(_decode, self.image, self.run_dir, r0, decoded, False,
                                              name=f"decode-{r0}")
                                  for r0 in range(decoded, self.height, decoded)])
        self.warnings = list(lines)
        self.step, self.grid_rows, self.numk, self.iterations = _vesk.dist_plan(
            self.width, self.height, *self.options)
        rows = self.band_rows or _default_band_rows(self.client, self.width, self.height, self.step)
        self.bands = [(r0, min(rows, self.height - r0)) for r0 in range(0, self.height, rows)]

    def seed(self):
        threads = max(1, sum(self.client.nthreads().values()))
        group = max(1, math.ceil(self.grid_rows / (threads * _BANDS_PER_THREAD)))
        futures = [self.submit(_seeds, self.run_dir, self.width, self.height, self.superpixels, first,
                               min(group, self.grid_rows - first), name=f"seeds-{first}")
                   for first in range(0, self.grid_rows, group)]
        self.seeds = np.concatenate(_gather(self.client, futures), axis=1)

    def cluster(self):
        # The adaptive distance's normalisers: each cluster's largest colour
        # distance of the round before over every band (the same whatever
        # band finds it), starting at weight squared.
        normalisers = np.full(self.numk, self.weight * self.weight) if self.adaptive else None
        for iteration in range(self.iterations):
            seeds = self.client.scatter(self.seeds, broadcast=True, hash=False)
            futures = [self.submit(_assign, self.run_dir, self.width, self.height, self.superpixels, self.weight,
                                   seeds, normalisers, iteration, self.iterations, r0, rows, self.threads,
                                   name=f"assign-{iteration}-{r0}")
                       for r0, rows in self.bands]
            bands = _gather(self.client, futures)
            del futures, seeds
            if iteration + 1 == self.iterations and iteration > 0:
                # The labels of the iteration before the last are read no more.
                self.removals.remove(_vesk.dist_labels_path(self.run_dir, iteration - 1))
            if iteration + 1 < self.iterations:
                self.seeds = _vesk.dist_centres(self.seeds, self.total_sums(iteration, bands))
                if normalisers is not None:
                    largest = np.zeros(self.numk)
                    for labels, _, _, band_largest in bands:
                        np.maximum.at(largest, labels, band_largest)
                    # A flat cluster keeps its normaliser.
                    normalisers = np.where(largest > 0.0, largest, normalisers)

    def total_sums(self, iteration: int, bands):
        """Every cluster's sums over the image, each added in raster order: a
        band's sums of the clusters that begin in it are its own; those of the
        clusters that began above are continued over the band from their
        running sums, in a task that waits only for the tasks still summing
        them (none, unless a cluster spans more than two bands)."""
        totals = np.zeros((self.numk, 6))
        # The band each cluster was last met in, and the band whose task
        # continues its sums (-1: its running sums are in totals).
        last_band = np.full(self.numk, -1, dtype=np.int64)
        summing = np.full(self.numk, -1, dtype=np.int64)
        continued_of, tasks = {}, {}
        for b, ((r0, _), (labels, sums, last_rows, _)) in enumerate(zip(self.bands, bands)):
            met = last_band[labels] >= 0
            new = labels[~met]
            totals[new] = sums[~met]
            summing[new] = -1
            last_band[labels] = b
            continued = labels[met]
            if continued.size == 0:
                continue
            reach = int(last_rows[met].max()) - r0 + 1
            sources = []
            for source in np.unique(summing[continued]):
                if source < 0:
                    continue
                into = np.flatnonzero(summing[continued] == source)
                at = np.searchsorted(continued_of[source], continued[into])
                sources.append((tasks[source], at, into))
            tasks[b] = self.submit(_continue, self.run_dir, self.width, self.height, self.superpixels, iteration,
                                   r0, reach, continued, totals[continued], sources,
                                   name=f"sums-{iteration}-{r0}")
            continued_of[b] = continued
            summing[continued] = b
        # In band order, so that a cluster's last band's sums stay.
        for b, sums in zip(tasks, _gather(self.client, list(tasks.values()))):
            totals[continued_of[b]] = sums
        return totals

    def finish(self, contour_file: bytes, label_file: bytes) -> int:
        """The connectivity pass and the outputs, written by the tasks into
        the outputs' temporary files, which this process holds and commits.
        One task finds the pieces over the whole image and numbers them; then
        every band's final labels and contour marks are made side by side,
        one task carries the marks over the seams, the bands of whole PNG
        pieces are painted and deflated side by side and copied into place."""
        outputs = _vesk.DistributedOutputs(contour_file, label_file)
        try:
            return self.write_outputs(outputs)
        finally:
            # Nothing but the committed pair is left, whatever failed.
            outputs.discard()

    def write_outputs(self, outputs) -> int:
        contour_file = outputs.contour_temporary
        final_labels = _vesk.dist_final_path(self.run_dir, outputs.label_temporary)
        starts = [r0 for r0, _ in self.bands]
        enforce = self.options[3]
        segments = self.numk
        if enforce:
            opened, above, segments = _gather(self.client, self.submit(
                _pieces, self.run_dir, self.width, self.height, self.options, [r0 - 1 for r0 in starts[1:]],
                name="pieces"))
        nothing = np.empty(0, dtype=np.int64)
        futures = []
        for b, (r0, rows) in enumerate(self.bands):
            first = int(opened[r0]) if enforce else 0
            end = int(opened[min(self.height, r0 + rows + 1)]) if enforce else 0
            futures.append(self.submit(_label_band, self.run_dir, final_labels, self.width, self.height,
                                       self.options, r0, rows, above[b - 1] if enforce and b > 0 else nothing,
                                       first, end, self.threads, name=f"labels-{r0}"))
        _gather(self.client, futures)
        self.removals.remove(_vesk.dist_labels_path(self.run_dir, self.iterations - 1))
        if contour_file:
            settled = _gather(self.client, self.submit(_settle_marks, self.run_dir, final_labels, self.width,
                                                       self.height, starts, name="marks"))
            piece = _vesk.dist_png_rows(self.width, self.height)
            threads = max(1, sum(self.client.nthreads().values()))
            pieces = math.ceil(self.height / piece)
            rows = piece * max(1, math.ceil(pieces / (threads * _BANDS_PER_THREAD)))
            png_starts = list(range(0, self.height, rows))
            png_bands = _gather(self.client, [
                self.submit(_paint_band, self.run_dir, self.width, self.height, r0, min(rows, self.height - r0),
                            settled[(settled >= r0) & (settled < r0 + rows)].tolist(), self.threads,
                            name=f"paint-{r0}") for r0 in png_starts])
            self.removals.remove(_vesk.dist_words_path(self.run_dir))
            _gather(self.client, [
                self.submit(_place_band, self.run_dir, outputs.contour_temporary, self.width, self.height,
                            png_bands, b, r0, name=f"place-{r0}") for b, r0 in enumerate(png_starts)])
        outputs.commit()
        return segments


def _forget_everywhere(client, run_dir: bytes) -> None:
    # The workers' indexes of the run's colours go; a worker that cannot be
    # reached has no run to keep them for.
    try:
        client.run(_forget_colours, run_dir)
    except Exception:  # noqa: BLE001 - the run's own outcome is what the caller gets
        pass


def segment_file(path: PathLike, superpixels: int = 100, weight: float = 10.0, *, client,
                 output_dir: PathLike = ".", outputs: Iterable[str] = OUTPUTS,
                 band_rows: Optional[int] = None, threads_per_task: int = 1, iterations: int = 10,
                 min_size_factor: float = 0.25, enforce_connectivity: bool = True, adaptive: bool = False,
                 start_label: int = 0) -> Dict[str, object]:
    """Segments one image over the Dask cluster of ``client`` into the files
    ``vesk`` writes, byte for byte: ``BASE_vemo.png`` ("contours") and
    ``BASE.dat`` ("labels") in ``output_dir``, both complete before either
    replaces an earlier file.

    The run's state lives in a hidden directory inside ``output_dir``
    (4 bytes a pixel for the pixels and 8 for the labels), removed at the
    end whether the run succeeds or fails; ``output_dir`` must be a directory
    every worker sees at the same path. The image is decoded by one task;
    the seeds, the clustering's iterations (one task per band of
    ``band_rows`` rows, None: chosen from the cluster's threads and the
    image) and the outputs follow. ``threads_per_task`` is the library's
    threads in each band's task (0: every CPU), beside the worker's own
    threads that run several tasks at once.

    ``iterations``, ``min_size_factor``, ``enforce_connectivity``,
    ``adaptive`` and ``start_label`` mean what they mean for ``vesk.segment``: the label file
    holds the labels ``vesk.segment`` gives the decoded image with them, and
    the contour image is drawn from those labels.

    Returns the image's ``width`` and ``height``, the number of ``segments``
    (the number of clusters without ``enforce_connectivity``)
    and the paths written (``contours``, ``labels``; None for one not asked
    for). The library's refusals are raised as by ``vesk.run_tool``; a
    cluster that cannot finish raises ClusterError.

    >>> from distributed import Client, LocalCluster
    >>> client = Client(LocalCluster(n_workers=4, threads_per_worker=3))
    >>> vesk.distributed.segment_file("slide.tif", 100000, client=client, output_dir="out")
    {'width': 100000, 'height': 80000, 'segments': 99861, 'contours': 'out/slide_vemo.png', ...}
    """
    result, lines = _segment_file(path, superpixels, weight, client, output_dir, outputs, band_rows,
                                  threads_per_task, iterations, min_size_factor, enforce_connectivity, adaptive,
                                  start_label)
    for line in lines:
        warnings.warn(f"{os.fsdecode(os.path.abspath(_path(path)))}: {line}", ImageWarning, stacklevel=2)
    return result


def _segment_file(path, superpixels, weight, client, output_dir, outputs, band_rows, threads_per_task,
                  iterations, min_size_factor, enforce_connectivity, adaptive, start_label):
    """segment_file's run; returns its result and the decoder's warnings."""
    # The workers may run in other directories.
    image = os.path.abspath(_path(path))
    options = (_count(superpixels, "superpixels", 1), _count(iterations, "iterations", 1),
               _factor(min_size_factor), _flag(enforce_connectivity, "enforce_connectivity"),
               _count(start_label, "start_label", 0))
    weight = _weight(weight)
    adaptive = _flag(adaptive, "adaptive")
    wanted = tuple(outputs)
    unknown = [name for name in wanted if name not in OUTPUTS]
    if unknown or not wanted:
        raise ValueError(f"outputs must name some of {OUTPUTS}, not {wanted}")
    if band_rows is not None:
        band_rows = _count(band_rows, "band_rows", 1)
    threads = _count(threads_per_task, "threads_per_task", 0)
    folder = os.path.abspath(os.fsdecode(_path(output_dir)))
    contour_name, label_name = _vesk.output_names(image)
    contour_file = os.path.join(folder, contour_name) if "contours" in wanted else None
    label_file = os.path.join(folder, label_name) if "labels" in wanted else None

    run_dir = tempfile.mkdtemp(prefix=".vesk-dist-", dir=folder)
    run = None
    try:
        run = _Run(client, image, options, weight, adaptive, os.fsencode(run_dir), band_rows, threads)
        run.decode()
        run.seed()
        run.cluster()
        segments = run.finish(os.fsencode(contour_file or ""), os.fsencode(label_file or ""))
    finally:
        if run is not None:
            run.removals.wait()
        shutil.rmtree(run_dir, ignore_errors=True)
        _forget_everywhere(client, os.fsencode(run_dir))
        # A finishing task on a worker that was lost leaves its unfinished
        # outputs, which no live writer holds.
        _vesk.remove_stale_temporaries(os.fsencode(folder))
    return {"width": run.width, "height": run.height, "segments": segments, "contours": contour_file,
            "labels": label_file}, run.warnings


# ---- many images ----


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
        result, lines = _segment_file(os.fsdecode(path), superpixels, weight, client, os.fsdecode(output_dir),
                                      OUTPUTS, band_rows, 1, 10, 0.25, True, False, 0)
    except (OSError, MemoryError, ValueError, RuntimeError) as error:
        # An OSError of the library holds the tool's line as its strerror.
        line = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        return _failed_row(path, superpixels, weight, line)
    milliseconds = (time.monotonic() - start) * 1000.0
    return _vesk.batch_summary_row(path, superpixels, weight, result["width"], result["height"],
                                   result["segments"], milliseconds, True, "", lines)


def run_batch(paths: Sequence[PathLike], client, superpixels: int = 100, weight: float = 10.0, *,
              output_dir: PathLike = ".",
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
