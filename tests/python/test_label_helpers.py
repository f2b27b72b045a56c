"""The label functions: any integer dtype, and the figures of segment_stats,
mean_colour, adjacency and boundaries against plain NumPy."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import vesk
from conftest import GOLDEN

# 6 x 8 with a mask's -1, label 4 absent, and 2 and 5 meeting only along
# a block's other diagonal (at (2, 2) and (3, 1)).
LABELS = np.array([
    [0, 0, 1, 1, 1, -1, -1, 3],
    [0, 0, 1, 1, -1, -1, 3, 3],
    [5, 0, 2, 1, 1, -1, 3, 3],
    [5, 5, 6, 2, 2, 3, 3, 3],
    [5, 5, 6, 6, 2, 2, 3, -1],
    [5, 6, 6, 6, 6, 2, 2, 2],
], dtype=np.int32)
IMAGE = np.random.default_rng(4).integers(0, 256, LABELS.shape + (3,), dtype=np.uint8)
N = int(LABELS.max()) + 1


def shifted_pairs(labels, offsets):
    """Every (a, b) where a pixel of a has one of b at one of the offsets, both labels 0 or more."""
    height, width = labels.shape
    pairs = set()
    for dy, dx in offsets:
        here = labels[max(0, -dy):height - max(0, dy), max(0, -dx):width - max(0, dx)]
        there = labels[max(0, dy):height + min(0, dy), max(0, dx):width + min(0, dx)]
        for a, b in zip(here.ravel(), there.ravel()):
            if a != b and a >= 0 and b >= 0:
                pairs.add((int(a), int(b)))
    return pairs


def matrix_of(pairs, n):
    matrix = np.zeros((n, n), bool)
    for a, b in pairs:
        if a < n and b < n:
            matrix[a, b] = matrix[b, a] = True
    return matrix


EIGHT = [(dy, dx) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dy, dx) != (0, 0)]


def plain_blocks(labels, n):
    """The 2 x 2 rule: each block's top-left label touches the block's other three."""
    matrix = np.zeros((n, n), bool)
    for y in range(labels.shape[0] - 1):
        for x in range(labels.shape[1] - 1):
            a = labels[y, x]
            for b in (labels[y, x + 1], labels[y + 1, x], labels[y + 1, x + 1]):
                if a != b and 0 <= a < n and 0 <= b < n:
                    matrix[a, b] = matrix[b, a] = True
    return matrix


def plain_lab(rgb):
    """The engine's Lab conversion written out in NumPy: 8-bit values straight into the matrix."""
    r, g, b = (rgb[..., i].astype(np.float64) for i in range(3))
    x = ((0.412453 * r + 0.357580 * g) + 0.180423 * b) / 242.36628
    y = ((0.212671 * r + 0.715160 * g) + 0.072169 * b) / 255.0
    z = ((0.019334 * r + 0.119193 * g) + 0.950227 * b) / 277.63227
    third = 0.3333333333333333
    fy = np.where(y > 0.008856000378727913, y ** third, 7.787 * y + 0.13793103448275862)
    big_l = np.where(y > 0.008856000378727913, 116.0 * fy - 16.0, 903.3 * y)
    fx = np.where(x > 0.008856, x ** third, 7.787 * x + 0.13793103448275862)
    fz = np.where(z > 0.008856, z ** third, 7.787 * z + 0.13793103448275862)
    return np.stack([big_l, 500.0 * (fx - fy) + 128.0, 200.0 * (fy - fz) + 128.0], axis=-1)


@pytest.mark.parametrize("n", [None, 5, 9])
def test_adjacency_by_either_rule_equals_plain_numpy(n):
    side = N if n is None else n
    assert np.array_equal(vesk.adjacency(LABELS, n), matrix_of(shifted_pairs(LABELS, EIGHT), side))
    assert np.array_equal(vesk.adjacency(LABELS, n, rule="8-connected"), vesk.adjacency(LABELS, n))
    assert np.array_equal(vesk.adjacency(LABELS, n, rule="blocks"), plain_blocks(LABELS, side))
    # The two rules differ on this map: 2 and 5 meet only along the other diagonal.
    assert vesk.adjacency(LABELS)[2, 5] and not vesk.adjacency(LABELS, rule="blocks")[2, 5]


def test_adjacency_of_a_segmentation_holds_the_neighbours_of_its_stats():
    image = np.random.default_rng(8).integers(0, 256, (40, 50, 3), dtype=np.uint8)
    labels = vesk.segment(image, 30, 10)
    matrix = vesk.adjacency(labels)
    assert np.array_equal(matrix, matrix_of(shifted_pairs(labels, EIGHT), int(labels.max()) + 1))
    assert np.array_equal(matrix.sum(axis=1), vesk.segment_stats(labels, image)["neighbours"])
    with pytest.raises(ValueError, match="'8-connected' or 'blocks', not 'four'"):
        vesk.adjacency(labels, rule="four")


def test_segment_stats_equal_plain_numpy_figures():
    stats = vesk.segment_stats(LABELS, IMAGE)
    assert stats.dtype.names == ("label", "pixels", "centroid_x", "centroid_y", "min_x", "min_y", "max_x",
                                 "max_y", "mean_red", "mean_green", "mean_blue", "lab_l", "lab_a", "lab_b",
                                 "neighbours")
    assert len(stats) == N and np.array_equal(stats["label"], np.arange(N))
    lab = plain_lab(IMAGE)
    touching = shifted_pairs(LABELS, EIGHT)
    for label in range(N):
        row = stats[label]
        ys, xs = np.nonzero(LABELS == label)
        assert row["pixels"] == len(ys)
        assert row["neighbours"] == len({b for a, b in touching if a == label})
        if len(ys) == 0:
            assert (row["min_x"], row["min_y"], row["max_x"], row["max_y"]) == (-1, -1, -1, -1)
            assert row["centroid_x"] == 0 and row["mean_red"] == 0 and row["lab_l"] == 0
            continue
        assert (row["min_x"], row["min_y"], row["max_x"], row["max_y"]) == (xs.min(), ys.min(), xs.max(), ys.max())
        assert row["centroid_x"] == pytest.approx(xs.mean(), rel=1e-15)
        assert row["centroid_y"] == pytest.approx(ys.mean(), rel=1e-15)
        colours = IMAGE[ys, xs].astype(np.float64)
        assert [row["mean_red"], row["mean_green"], row["mean_blue"]] == pytest.approx(colours.mean(axis=0), rel=1e-15)
        assert [row["lab_l"], row["lab_a"], row["lab_b"]] == pytest.approx(lab[ys, xs].mean(axis=0), rel=1e-12)


def test_segment_stats_are_the_rows_of_the_batch_tools_segments_csv(tmp_path):
    batch = Path(os.environ.get("VESK_BUILD_DIR", "build")) / "vesk-batch"
    subprocess.run([batch, "-k", "20", "-w", "10", "--outputs", "segments", "-o", tmp_path,
                    GOLDEN / "board_64x48.png"], check=True, stdout=subprocess.DEVNULL)
    lines = (tmp_path / "board_64x48_segments.csv").read_text().splitlines()
    image = vesk.read_image(GOLDEN / "board_64x48.png")
    stats = vesk.segment_stats(vesk.segment(image, 20, 10), image)
    assert tuple(lines[0].split(",")) == stats.dtype.names
    rows = [",".join(f"{value:.4f}" if isinstance(value, float) else str(value) for value in row.tolist())
            for row in stats]
    assert rows == lines[1:]


def test_mean_colour_rounds_each_segments_mean_and_keeps_pixels_outside():
    painted = vesk.mean_colour(LABELS, IMAGE)
    assert painted.dtype == np.uint8 and painted.shape == IMAGE.shape
    expected = IMAGE.copy()
    for label in range(N):
        inside = LABELS == label
        if inside.any():
            sums = IMAGE[inside].astype(np.int64).sum(axis=0)
            expected[inside] = (2 * sums + inside.sum()) // (2 * inside.sum())  # halves up
    assert np.array_equal(painted, expected)


def test_boundaries_are_the_pixels_draw_contours_paints():
    rng = np.random.default_rng(6)
    # Large enough to be painted in strips on several threads; blocks with stray pixels and a mask's -1.
    large = np.kron(rng.integers(0, 40, (60, 80)), np.ones((6, 7), np.int64)).astype(np.int32)
    large[rng.random(large.shape) < 0.02] = -1
    for labels in (LABELS, large, vesk.segment(IMAGE, 6, 10), np.zeros((3, 4), np.int32)):
        black = np.zeros(labels.shape + (3,), np.uint8)
        painted = vesk.draw_contours(black, labels, (255, 255, 255)).any(axis=2)
        edges = vesk.boundaries(labels)
        assert edges.dtype == np.bool_ and np.array_equal(edges, painted)
    assert vesk.boundaries(large).any() and not vesk.boundaries(np.zeros((3, 4), np.int32)).any()


INTEGER_DTYPES = [np.int8, np.uint8, np.int16, np.uint16, np.uint32, np.int64, np.uint64, ">i4", "<i8", ">u2",
                  np.intc, np.longlong]
CALLS = [
    ("draw_contours", lambda labels, path: vesk.draw_contours(IMAGE, labels)),
    ("boundaries", lambda labels, path: vesk.boundaries(labels)),
    ("adjacency", lambda labels, path: vesk.adjacency(labels)),
    ("adjacency blocks", lambda labels, path: vesk.adjacency(labels, rule="blocks")),
    ("segment_stats", lambda labels, path: vesk.segment_stats(labels, IMAGE).tobytes()),
    ("mean_colour", lambda labels, path: vesk.mean_colour(labels, IMAGE)),
    ("clean_stray_pixels", lambda labels, path: vesk.clean_stray_pixels(labels)[0]),
    ("save_labels", lambda labels, path: (vesk.save_labels(path, labels), path.read_bytes())[1]),
    ("save_adjacency", lambda labels, path: (vesk.save_adjacency(path, labels, 7), path.read_bytes())[1]),
    ("metrics", lambda labels, path: list(vesk.metrics(labels, LABELS.T.copy().T, image=IMAGE).values())),
]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES, ids=str)
@pytest.mark.parametrize("call", [call for _, call in CALLS], ids=[name for name, _ in CALLS])
def test_every_integer_label_dtype_gives_the_int32_result(call, dtype, tmp_path, capfd):
    labels = np.where(LABELS < 0, 0, LABELS) if np.dtype(dtype).kind == "u" else LABELS
    expected = call(labels, tmp_path / "int32")
    assert np.array_equal(np.asarray(call(labels.astype(dtype), tmp_path / "other")), np.asarray(expected))


REFUSED = [
    (lambda labels: vesk.boundaries(labels.astype(np.float64)), TypeError, "integer dtype such as int32, not float64"),
    (lambda labels: vesk.adjacency(labels.astype(bool)), TypeError, "int32, not bool"),
    (lambda labels: vesk.segment_stats(labels.astype(np.float32), IMAGE), TypeError, "int32, not float32"),
    (lambda labels: vesk.mean_colour(labels.astype(object), IMAGE), TypeError, "int32, not object"),
    (lambda labels: vesk.clean_stray_pixels(labels.astype(np.int64) - 2**31 - 5), ValueError, "holds -2147483654"),
    (lambda labels: vesk.boundaries(labels.astype(np.uint64) + 2**63), ValueError, "to 2147483647"),
    (lambda labels: vesk.segment_stats(labels - 1, IMAGE), ValueError, "holds -2; labels are -1 (no segment)"),
    (lambda labels: vesk.mean_colour(labels.astype(np.int8) - 3, IMAGE), ValueError, "holds -4"),
    (lambda labels: vesk.segment_stats(np.where(labels == 3, 2**31 - 1, labels), IMAGE), MemoryError,
     "for each label from 0 to 2147483647"),
    (lambda labels: vesk.mean_colour(np.where(labels == 3, 2**31 - 1, labels), IMAGE), MemoryError,
     "for each label from 0 to 2147483647"),
    (lambda labels: vesk.segment_stats(labels, IMAGE[:5]), ValueError, "the image's shape (5, 8), not (6, 8)"),
    (lambda labels: vesk.mean_colour(labels, IMAGE / 255), TypeError, "uint8"),
    (lambda labels: vesk.boundaries(labels[0]), ValueError, "labels must have shape (H, W), not (8,)"),
]


@pytest.mark.parametrize("call,exception,words", REFUSED, ids=[words for _, _, words in REFUSED])
def test_non_integer_and_out_of_range_labels_are_refused(call, exception, words):
    with pytest.raises(exception) as raised:
        call(LABELS)
    assert words in str(raised.value)


def test_all_names_exactly_the_public_functions_and_classes():
    defined = {name for name, value in vars(vesk).items()
               if not name.startswith("_") and callable(value) and getattr(value, "__module__", "") == "vesk"}
    assert set(vesk.__all__) == defined | {"__version__"}
    assert {"segment_stats", "mean_colour", "boundaries", "adjacency"} <= defined
    assert len(vesk.__all__) == len(set(vesk.__all__))
