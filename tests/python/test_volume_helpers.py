"""vesk.boundaries and vesk.segment_stats on (D, H, W) volumes, against
figures computed here voxel by voxel."""
import itertools

import numpy as np
import pytest

import vesk

NEIGHBOURS_2D = [(dy, dx) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dy, dx) != (0, 0)]


def block_labels(depth, height, width, seed):
    """Blocks that shift from slice to slice, a few stray voxels and some -1."""
    rng = np.random.default_rng(seed)
    z, y, x = np.indices((depth, height, width))
    labels = (y // 3) * 3 + ((x + z) // 4) % 3
    stray = rng.random(labels.shape) < 0.08
    labels[stray] = rng.integers(0, 9, int(stray.sum()))
    labels[rng.random(labels.shape) < 0.05] = -1
    return labels.astype(np.int32)


def painted_by_hand(labels):
    """The contour rule in one raster pass: a pixel is painted when two or
    more of its 8 neighbours carry another label and are not painted yet."""
    height, width = labels.shape
    painted = np.zeros(labels.shape, dtype=bool)
    for y, x in itertools.product(range(height), range(width)):
        others = 0
        for dy, dx in NEIGHBOURS_2D:
            ny, nx = y + dy, x + dx
            if 0 <= ny < height and 0 <= nx < width and not painted[ny, nx] and labels[ny, nx] != labels[y, x]:
                others += 1
        painted[y, x] = others >= 2
    return painted


def test_boundaries_of_a_volume_are_each_slices_own():
    labels = block_labels(3, 9, 11, 4)
    marks = vesk.boundaries(labels)
    assert marks.dtype == np.bool_ and marks.shape == labels.shape
    for z in range(labels.shape[0]):
        np.testing.assert_array_equal(marks[z], painted_by_hand(labels[z]), err_msg=f"slice {z}")
    # A volume of one label has no boundary, even where slices differ in nothing else.
    assert not vesk.boundaries(np.zeros((2, 4, 5), dtype=np.int64)).any()


def figures_by_hand(labels, image):
    """Every field of segment_stats over a volume, voxel by voxel."""
    depth, height, width = labels.shape
    count = int(labels.max()) + 1
    rows = {k: {"voxels": [], "touching": set()} for k in range(count)}
    for z, y, x in itertools.product(range(depth), range(height), range(width)):
        k = int(labels[z, y, x])
        if k < 0:
            continue
        rows[k]["voxels"].append((z, y, x))
        for dz, dy, dx in itertools.product((-1, 0, 1), repeat=3):
            nz, ny, nx = z + dz, y + dy, x + dx
            if 0 <= nz < depth and 0 <= ny < height and 0 <= nx < width:
                other = int(labels[nz, ny, nx])
                if other >= 0 and other != k:
                    rows[k]["touching"].add(other)
    figures = []
    for k in range(count):
        voxels = np.array(rows[k]["voxels"]).reshape(-1, 3)
        colours = np.array([image[tuple(v)] for v in voxels]).reshape(-1, 3).astype(np.float64)
        empty = len(voxels) == 0
        figures.append({
            "label": k, "pixels": len(voxels),
            "centroid_z": 0.0 if empty else voxels[:, 0].sum() / len(voxels),
            "centroid_y": 0.0 if empty else voxels[:, 1].sum() / len(voxels),
            "centroid_x": 0.0 if empty else voxels[:, 2].sum() / len(voxels),
            "min_z": -1 if empty else voxels[:, 0].min(), "max_z": -1 if empty else voxels[:, 0].max(),
            "min_y": -1 if empty else voxels[:, 1].min(), "max_y": -1 if empty else voxels[:, 1].max(),
            "min_x": -1 if empty else voxels[:, 2].min(), "max_x": -1 if empty else voxels[:, 2].max(),
            "mean_red": 0.0 if empty else colours[:, 0].mean(),
            "mean_green": 0.0 if empty else colours[:, 1].mean(),
            "mean_blue": 0.0 if empty else colours[:, 2].mean(),
            "neighbours": len(rows[k]["touching"]),
        })
    return figures


def test_segment_stats_of_a_volume_count_voxels_in_three_dimensions():
    labels = block_labels(4, 8, 10, 7)
    labels[labels == 5] = 2  # label 5 carried by no voxel
    image = np.random.default_rng(3).integers(0, 256, labels.shape + (3,), dtype=np.uint8)
    stats = vesk.segment_stats(labels, image)
    assert stats.dtype.names == (
        "label", "pixels", "centroid_x", "centroid_y", "centroid_z", "min_x", "min_y", "min_z", "max_x",
        "max_y", "max_z", "mean_red", "mean_green", "mean_blue", "lab_l", "lab_a", "lab_b", "neighbours")
    expected = figures_by_hand(labels, image)
    assert len(stats) == len(expected)
    for row, figures in zip(stats, expected):
        for name, value in figures.items():
            assert row[name] == pytest.approx(value, rel=1e-12, abs=1e-12), (figures["label"], name)
    # The Lab means are those of the same voxels seen as one image.
    flat = vesk.segment_stats(labels.reshape(-1, 10), image.reshape(-1, 10, 3))
    for name in ("lab_l", "lab_a", "lab_b"):
        np.testing.assert_array_equal(stats[name], flat[name])


def test_segment_stats_of_a_volume_refuses_an_image_of_another_shape():
    with pytest.raises(ValueError, match=r"image must have shape \(2, 3, 4\)"):
        vesk.segment_stats(np.zeros((2, 3, 4), dtype=np.int32), np.zeros((2, 3, 5, 3), dtype=np.uint8))
