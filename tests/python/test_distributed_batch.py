"""vesk.distributed on a local cluster of three worker processes: many images
with vesk-batch's rows, a worker killed in the middle of a streamed run, and
runs that cannot finish."""

import csv
import os
import signal
import struct
import subprocess
import zlib
from pathlib import Path

import dask
import numpy as np
import pytest
from distributed import Client, LocalCluster
from distributed.diagnostics.plugin import SchedulerPlugin

import vesk
import vesk.distributed

BATCH_TOOL = Path(os.environ.get("VESK_BUILD_DIR", "build")) / "vesk-batch"
# Each worker's memory limit: a task's share holds a small image's run in
# memory, not a run on 800 x 600 pixels (about 20 MiB), which then streams.
WORKER_MEMORY = 12 << 20


def write_png(path, rgb):
    """An 8-bit RGB PNG of the (H, W, 3) array."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    height, width, _ = rgb.shape
    rows = b"".join(b"\x00" + row.tobytes() for row in np.ascontiguousarray(rgb, dtype=np.uint8))
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                           + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def picture(width, height, seed):
    """Smooth gradients with a few discs, so that segments follow real edges."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    image = np.stack([x * 255 // max(1, width - 1), y * 255 // max(1, height - 1),
                      (x + y) * 127 // max(1, width + height)], axis=-1)
    for _ in range(6):
        cx, cy, r = rng.integers(0, width), rng.integers(0, height), rng.integers(3, max(4, width // 4))
        image[(x - cx) ** 2 + (y - cy) ** 2 < r * r] = rng.integers(0, 256, 3)
    return image.astype(np.uint8)


@pytest.fixture(scope="module")
def client():
    # Dask's own memory manager would pause or restart a worker whose process
    # passes a fraction of the limit; here the limit is only the share the
    # images are judged against.
    with dask.config.set({"distributed.worker.memory.target": False, "distributed.worker.memory.spill": False,
                          "distributed.worker.memory.pause": False, "distributed.worker.memory.terminate": False,
                          "distributed.scheduler.allowed-failures": 2}):
        with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                          memory_limit=WORKER_MEMORY) as cluster, Client(cluster) as dask_client:
            yield dask_client


@pytest.fixture(scope="module")
def streamed_image(tmp_path_factory):
    """An image too large for a task's share, with the tool's outputs for it."""
    folder = tmp_path_factory.mktemp("streamed")
    image = folder / "large.png"
    write_png(image, picture(800, 600, 21))
    expected = folder / "expected"
    expected.mkdir()
    vesk.run_tool(image, 300, 10.0, output_dir=expected)
    return image, expected


def summary_rows(path):
    with open(path, newline="") as file:
        return list(csv.DictReader(file))


class TaskWatch(SchedulerPlugin):
    """Test only, on the scheduler: counts the tasks whose key starts with
    prefix as they start, and with kill set, kills the process of the worker
    that runs one, as a machine that dies in the middle of a pass: the first
    such worker with kill="once", every one with kill="always"."""

    name = "vesk-test-task-watch"

    def __init__(self, prefix, kill=None):
        self.prefix = prefix
        self.kill = kill
        self.started = 0
        self.killed = 0

    async def start(self, scheduler):
        self.scheduler = scheduler

    def transition(self, key, start, finish, *args, **kwargs):
        if finish != "processing" or not str(key).startswith(self.prefix):
            return
        self.started += 1
        if self.kill is None or (self.kill == "once" and self.killed):
            return
        worker = self.scheduler.workers.get(kwargs.get("worker"))
        if worker is None:
            processing_on = self.scheduler.tasks[key].processing_on
            worker = self.scheduler.workers.get(processing_on.address) if processing_on else None
        if worker is not None and worker.pid:
            self.killed += 1
            os.kill(worker.pid, signal.SIGKILL)


class watching:
    """The TaskWatch on the client's scheduler for a with block; its counts
    once the block ends."""

    def __init__(self, client, prefix, kill=None):
        self.client = client
        self.plugin = TaskWatch(prefix, kill)

    def __enter__(self):
        self.client.wait_for_workers(3, timeout=60)
        self.client.register_scheduler_plugin(self.plugin, name=TaskWatch.name)
        return self

    def __exit__(self, *exc):
        counts = self.client.run_on_scheduler(
            lambda dask_scheduler: (dask_scheduler.plugins[TaskWatch.name].started,
                                    dask_scheduler.plugins[TaskWatch.name].killed))
        self.started, self.killed = counts
        self.client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.remove_plugin(name=TaskWatch.name))
        return False


def test_many_images_run_whole_or_streamed_with_the_rows_of_the_batch_tool(client, streamed_image, tmp_path):
    images = tmp_path / "in"
    images.mkdir()
    paths = []
    for i in range(20):
        write_png(images / f"p{i:02}.png", picture(24 + 3 * i, 18 + 2 * i, i))
        paths.append(images / f"p{i:02}.png")
    (images / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not the rest of a PNG")
    large, expected = streamed_image
    # The streamed image carries a damaged text chunk after its header: the
    # decoder warns and goes on with the same pixels.
    warned = large.read_bytes()
    warned = warned[:33] + struct.pack(">I", 6) + b"tEXtnote\0x" + struct.pack(">I", 0) + warned[33:]
    (images / "large.png").write_bytes(warned)
    paths[7:7] = [images / "broken.png", images / "large.png"]

    with watching(client, "vesk-decode-") as streamed:
        rows = vesk.distributed.run_batch(paths, client, 300, 10.0, output_dir=tmp_path / "out")
    assert streamed.started == 1

    batch = subprocess.run([str(BATCH_TOOL), "-q", "-k", "300", "-o", str(tmp_path / "tool"), "--summary",
                            str(tmp_path / "s.csv"), *map(str, paths)], stderr=subprocess.PIPE, text=True)
    assert batch.returncode == 1, batch.stderr
    by_tool = {row["path"]: row for row in summary_rows(tmp_path / "s.csv")}
    assert [row["path"] for row in rows] == [str(path) for path in paths]
    for row in rows:
        expected_row = by_tool[row["path"]]
        assert row["milliseconds"] != ""
        assert {**row, "milliseconds": ""} == {**expected_row, "milliseconds": ""}, row["path"]
    assert rows[7]["status"] == "failed" and rows[7]["error"] == "truncated"
    assert rows[8]["status"] == "warning" and rows[8]["width"] == "800"
    assert rows[8]["error"] == "libpng warning: tEXt: CRC error"

    # Only the outputs: the batch tool's resume records stay its own.
    written = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert written == sorted(p.name for p in (tmp_path / "tool").iterdir() if not p.name.startswith("."))
    for name in written:
        assert (tmp_path / "out" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes(), name
    for name in ("large.dat", "large_vemo.png"):
        assert (tmp_path / "out" / name).read_bytes() == (expected / name).read_bytes(), name


def test_two_paths_writing_the_same_outputs_are_refused_before_any_work(client, tmp_path):
    (tmp_path / "sub").mkdir()
    for path in (tmp_path / "a.png", tmp_path / "sub" / "a.png"):
        write_png(path, picture(20, 16, 1))
    with pytest.raises(ValueError, match="would both write a_vemo.png"):
        vesk.distributed.run_batch([tmp_path / "a.png", tmp_path / "sub" / "a.png"], client,
                                   output_dir=tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_a_worker_killed_in_the_third_pass_changes_no_byte(client, streamed_image, tmp_path):
    large, expected = streamed_image
    (tmp_path / "out").mkdir()
    # The third pass is the clustering's first assignment of pixels, band by band.
    with watching(client, "vesk-assign-0-", kill="once") as watch:
        vesk.distributed.segment_file(large, 300, 10.0, client=client, output_dir=tmp_path / "out", band_rows=37)
    assert watch.killed == 1 and watch.started > 600 // 37 + 1
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["large.dat", "large_vemo.png"]
    for name in ("large.dat", "large_vemo.png"):
        assert (tmp_path / "out" / name).read_bytes() == (expected / name).read_bytes(), name


@pytest.mark.parametrize("route, killing, error", [
    ("whole", "vesk-image-1-", "Error : KilledWorker: "),
    ("streamed", "vesk-assign-0-", "the cluster could not finish the run: "),
])
def test_an_image_the_cluster_cannot_finish_fails_alone_in_a_batch(client, streamed_image, tmp_path, route,
                                                                    killing, error):
    images = tmp_path / "in"
    images.mkdir()
    for i in (0, 2):
        write_png(images / f"p{i}.png", picture(30, 20, i))
    if route == "whole":
        write_png(images / "p1.png", picture(30, 20, 1))
    else:
        (images / "p1.png").write_bytes(streamed_image[0].read_bytes())
    # Every worker that takes a task of the second image dies, past Dask's allowed failures.
    with watching(client, killing, kill="always") as watch:
        rows = vesk.distributed.run_batch(sorted(images.iterdir()), client, 300, output_dir=tmp_path / "out",
                                          band_rows=150)
    assert watch.killed >= 3
    assert [row["status"] for row in rows] == ["ok", "failed", "ok"]
    assert rows[1]["error"].startswith(error) and rows[1]["width"] == rows[1]["labels"] == ""
    names = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert [name for name in names if not name.startswith(".")] == ["p0.dat", "p0_vemo.png", "p2.dat",
                                                                       "p2_vemo.png"]
    assert not [name for name in names if name.startswith(".vesk-dist")]


@pytest.mark.parametrize("case", ["workers lost past the allowed failures", "output directory is a file"])
def test_a_run_that_cannot_finish_raises_and_leaves_no_file(client, streamed_image, tmp_path, case):
    large, _ = streamed_image
    out = tmp_path / "out"
    out.mkdir()
    earlier = {"large.dat": b"an earlier run's labels", "large_vemo.png": b"an earlier run's contours"}
    for name, content in earlier.items():
        (out / name).write_bytes(content)
    if case == "output directory is a file":
        with pytest.raises(NotADirectoryError) as raised:
            vesk.distributed.segment_file(large, 300, client=client, output_dir=out / "large.dat")
        assert raised.value.filename is not None and "large.dat" in str(raised.value.filename)
    else:
        with watching(client, "vesk-assign-0-", kill="always") as watch:
            with pytest.raises(vesk.distributed.ClusterError, match="could not finish the run") as raised:
                vesk.distributed.segment_file(large, 300, client=client, output_dir=out, band_rows=150)
        # Tasks of the pass in flight together on several workers each cost one.
        assert watch.killed >= 3
        # Dask names the loss: the task's own workers, or those that held its inputs.
        assert type(raised.value.__cause__).__name__ in ("KilledWorker", "CancelledError")
    assert {p.name: p.read_bytes() for p in out.iterdir()} == earlier
