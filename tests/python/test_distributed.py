"""One image over a local Dask cluster of three worker processes: the files
of ``vesk``, byte for byte, whatever the bands."""
import math
import os
import struct
import zlib

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import vesk.distributed  # noqa: E402

WIDTH, HEIGHT = 1400, 1100


def picture():
    """Gradients under a checker, a one-colour block whose segments cross
    many seams, thin stripes and noise that leaves small pieces."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    image = np.stack([x * 255 // WIDTH, y * 255 // HEIGHT, ((x // 23 + y // 19) % 2) * 180], -1)
    image[(x + y) % 9 == 0] = (250, 250, 250)
    image = image + np.random.default_rng(5).integers(-25, 26, image.shape)
    image[200:900, 300:800] = (40, 90, 160)
    return np.clip(image, 0, 255).astype(np.uint8)


def write_png(path, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + row.tobytes() for row in rgb)
    header = struct.pack(">IIBBBBB", rgb.shape[1], rgb.shape[0], 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1))
                     + chunk(b"IEND", b""))


def write_tiff(path, rgb, strip_rows):
    """An uncompressed RGB TIFF in strips of strip_rows rows."""
    strips = [rgb[r:r + strip_rows].tobytes() for r in range(0, rgb.shape[0], strip_rows)]
    count = len(strips)
    entries = 10
    bits_at = 8 + 2 + entries * 12 + 4
    offsets_at = bits_at + 6
    lengths_at = offsets_at + 4 * count
    offsets = list(np.cumsum([lengths_at + 4 * count] + [len(s) for s in strips[:-1]]))

    # A value that fits in four bytes sits in its entry (a short in the
    # first two, little-endian); a longer one is an offset.
    fields = [(256, 4, 1, rgb.shape[1]), (257, 4, 1, rgb.shape[0]), (258, 3, 3, bits_at), (259, 3, 1, 1),
              (262, 3, 1, 2), (273, 4, count, offsets_at), (277, 3, 1, 3), (278, 4, 1, strip_rows),
              (279, 4, count, lengths_at), (284, 3, 1, 1)]
    directory = struct.pack("<H", entries) + b"".join(struct.pack("<HHII", *field) for field in fields)
    path.write_bytes(b"II*\0" + struct.pack("<I", 8) + directory + struct.pack("<I", 0)
                     + struct.pack("<HHH", 8, 8, 8) + struct.pack(f"<{count}I", *offsets)
                     + struct.pack(f"<{count}I", *map(len, strips)) + b"".join(strips))


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=40) as cluster, distributed.Client(cluster) as dask_client:
        yield dask_client


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """The picture as PNG and as TIFF in strips, with the tool's outputs of each."""
    folder = tmp_path_factory.mktemp("images")
    rgb = picture()
    write_png(folder / "picture.png", rgb)
    write_tiff(folder / "picture.tif", rgb, 61)
    assert (vesk.read_image(folder / "picture.tif") == rgb).all()
    return folder


K, WEIGHT = 500, 12.0


@pytest.fixture(scope="module")
def tool_outputs(images, tool, tmp_path_factory):
    folder = tmp_path_factory.mktemp("tool")
    assert tool(folder, images / "picture.png", K, WEIGHT) == 0
    return {name: (folder / name).read_bytes() for name in ("picture_vemo.png", "picture.dat")}


# Bands far thinner than a search window (the sums continue over several
# bands), about as tall, and the size chosen from the cluster; odd sizes. A
# TIFF's bands are decoded side by side (by default in bands of 2^24 pixels,
# more than the picture holds), a PNG's in one task.
@pytest.mark.parametrize("file, band_rows, decoding_tasks", [
    ("picture.png", 37, 1),
    ("picture.tif", 149, math.ceil(HEIGHT / 149)),
    ("picture.tif", None, 1),
])
def test_the_outputs_are_the_tools_at_any_band_size(client, images, tool_outputs, tmp_path, file, band_rows,
                                                    decoding_tasks):
    with distributed.get_task_stream(client) as tasks:
        result = vesk.distributed.segment_file(images / file, K, WEIGHT, client=client, output_dir=tmp_path,
                                               band_rows=band_rows)
    keys = [task["key"] for task in tasks.data]
    assert sum(key.startswith("vesk-decode-") for key in keys) == decoding_tasks
    assert sum(key.startswith("vesk-assign-0-") for key in keys) > 1
    assert (result["width"], result["height"]) == (WIDTH, HEIGHT)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["picture.dat", "picture_vemo.png"]
    for name, expected in tool_outputs.items():
        assert (tmp_path / name).read_bytes() == expected, name
    labels = np.fromfile(tmp_path / "picture.dat", dtype=np.int32)
    assert result["segments"] == labels.max() + 1


def test_only_the_outputs_asked_for_are_written(client, images, tool_outputs, tmp_path):
    result = vesk.distributed.segment_file(images / "picture.png", K, WEIGHT, client=client, output_dir=tmp_path,
                                           outputs=("labels",), band_rows=271)
    assert result["contours"] is None
    assert [p.name for p in tmp_path.iterdir()] == ["picture.dat"]
    assert (tmp_path / "picture.dat").read_bytes() == tool_outputs["picture.dat"]


def test_relative_paths_are_the_clients(client, images, tool_outputs, tmp_path, monkeypatch):
    monkeypatch.chdir(images)
    (tmp_path / "out").mkdir()
    result = vesk.distributed.segment_file("picture.png", K, WEIGHT, client=client,
                                           output_dir=os.path.relpath(tmp_path / "out"), outputs=("contours",))
    assert result["contours"] == str(tmp_path / "out" / "picture_vemo.png")
    assert (tmp_path / "out" / "picture_vemo.png").read_bytes() == tool_outputs["picture_vemo.png"]


@pytest.mark.parametrize("arguments, error", [
    ({"outputs": ("contours", "tiff")}, ValueError),
    ({"outputs": ()}, ValueError),
    ({"band_rows": 0}, ValueError),
    ({"superpixels": 0}, ValueError),
])
def test_bad_arguments_are_refused_before_any_task(client, images, tmp_path, arguments, error):
    arguments = {"superpixels": K, **arguments}
    with pytest.raises(error):
        vesk.distributed.segment_file(images / "picture.png", client=client, output_dir=tmp_path, **arguments)
    assert list(tmp_path.iterdir()) == []


def test_a_file_that_is_no_image_fails_as_the_tool_does_and_leaves_nothing(client, tmp_path):
    broken = tmp_path / "broken.png"
    broken.write_bytes(b"not an image")
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(OSError) as raised:
        vesk.distributed.segment_file(broken, K, client=client, output_dir=out)
    with pytest.raises(OSError) as by_run_tool:
        vesk.run_tool(broken, K, output_dir=out)
    assert str(raised.value) == str(by_run_tool.value)
    assert list(out.iterdir()) == []


# Each option alone and together, on bands thinner than a search window.
@pytest.mark.parametrize("options", [
    {"iterations": 3},
    {"min_size_factor": 0.0},
    {"min_size_factor": 1.5},
    {"enforce_connectivity": False},
    {"start_label": 7},
    {"iterations": 4, "min_size_factor": 1.0, "start_label": 1000},
    {"iterations": 1, "enforce_connectivity": False, "start_label": 3},
    {"adaptive": True},
    {"adaptive": True, "iterations": 5, "enforce_connectivity": False},
])
def test_the_options_give_the_labels_of_segment(client, tmp_path, options):
    rgb = np.ascontiguousarray(picture()[150:340, 250:510])
    write_png(tmp_path / "small.png", rgb)
    out = tmp_path / "out"
    out.mkdir()
    result = vesk.distributed.segment_file(tmp_path / "small.png", 60, WEIGHT, client=client, output_dir=out,
                                           band_rows=23, **options)
    labels = vesk.segment(vesk.read_image(tmp_path / "small.png"), 60, WEIGHT, **options)
    vesk.save_labels(tmp_path / "expected.dat", labels)
    assert (out / "small.dat").read_bytes() == (tmp_path / "expected.dat").read_bytes()
    assert (vesk.read_image(out / "small_vemo.png") == vesk.draw_contours(rgb, labels)).all()
    numbers = labels[labels >= 0] - options.get("start_label", 0)
    if options.get("enforce_connectivity", True):
        assert result["segments"] == np.unique(numbers).size == numbers.max() + 1
    else:
        # The clusters, of which some may be left without a pixel.
        assert result["segments"] > numbers.max()


def shapes():
    """A U of one colour on a flat ground, whose arms cross many seams of
    thin bands and join only near the bottom, with single pixels of other
    colours on and beside the seams, left as small pieces to be absorbed."""
    height, width = 180, 240
    y, x = np.mgrid[0:height, 0:width]
    image = np.stack([np.full_like(x, 90), np.full_like(x, 100), np.full_like(x, 60)], -1)
    u = ((y >= 20) & (y < 160) & (((x >= 60) & (x < 68)) | ((x >= 140) & (x < 148)))) | \
        ((y >= 152) & (y < 160) & (x >= 60) & (x < 148))
    image[u] = (230, 20, 20)
    rng = np.random.default_rng(11)
    for row in list(range(6, height, 7)) + list(range(7, height, 7)):
        for column in rng.integers(0, width, 4):
            image[row, column] = rng.integers(0, 256, 3)
    return image.astype(np.uint8), u


def test_a_piece_joined_below_many_seams_and_pieces_absorbed_at_seams_give_the_labels_of_segment(client,
                                                                                               tmp_path):
    rgb, u = shapes()
    write_png(tmp_path / "shapes.png", rgb)
    out = tmp_path / "out"
    out.mkdir()
    vesk.distributed.segment_file(tmp_path / "shapes.png", 4, 5.0, client=client, output_dir=out, band_rows=7)
    labels = vesk.segment(rgb, 4, 5.0)
    # The fixture shows what it is for: the U is a segment of its own (with
    # a pixel or two absorbed), and many single pixels took a neighbour's label.
    assert np.unique(labels[u]).size == 1 and (labels[~u] == labels[u][0]).sum() < 10
    assert vesk.segment(rgb, 4, 5.0, min_size_factor=0.0).max() > labels.max() + 20
    vesk.save_labels(tmp_path / "expected.dat", labels)
    assert (out / "shapes.dat").read_bytes() == (tmp_path / "expected.dat").read_bytes()
    assert (vesk.read_image(out / "shapes_vemo.png") == vesk.draw_contours(rgb, labels)).all()
