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


class KillWorkerOnce(SchedulerPlugin):
    """Test only: kills the process of the worker that finishes the first task
    whose key starts with prefix, as a machine that dies in the middle of a
    pass; with every_time, each worker that takes such a task."""

    def __init__(self, prefix, every_time=False):
        self.prefix = prefix
        self.every_time = every_time
        self.killed = 0

    async def start(self, scheduler):
        self.scheduler = scheduler

    def transition(self, key, start, finish, *args, **kwargs):
        if not str(key).startswith(self.prefix) or (self.killed and not self.every_time):
            return
        moment = ("processing", "memory") if not self.every_time else ("waiting", "processing")
        if (start, finish) != moment:
            return
        task = self.scheduler.tasks.get(key)
        worker = kwargs.get("worker") or (task.processing_on.address if task and task.processing_on else None)
        state = self.scheduler.workers.get(worker)
        if state is not None and state.pid:
            self.killed += 1
            os.kill(state.pid, signal.SIGKILL)


def scheduler_plugin(client, plugin, name):
    client.register_scheduler_plugin(plugin, name=name)
    return client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.plugins[name].killed)


def killed_by(client, name):
    return client.run_on_scheduler(lambda dask_scheduler, n=name: dask_scheduler.plugins[n].killed)


def remove_plugin(client, name):
    client.run_on_scheduler(lambda dask_scheduler, n=name: dask_scheduler.remove_plugin(name=n))


def test_many_images_run_whole_or_streamed_with_the_rows_of_the_batch_tool(client, streamed_image, tmp_path):
    images = tmp_path / "in"
    images.mkdir()
    paths = []
    for i in range(20):
        write_png(images / f"p{i:02}.png", picture(24 + 3 * i, 18 + 2 * i, i))
        paths.append(images / f"p{i:02}.png")
    (images / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not the rest of a PNG")
    large, expected = streamed_image
    paths[7:7] = [images / "broken.png", large]

    rows = vesk.distributed.run_batch(paths, client, 300, 10.0, output_dir=tmp_path / "out")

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
    assert rows[8]["status"] == "ok" and rows[8]["width"] == "800"

    written = sorted(p.name for p in (tmp_path / "out").iterdir() if not p.name.startswith("."))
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
