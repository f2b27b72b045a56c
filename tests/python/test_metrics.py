import numpy as np
import pytest

import vesk

SQUARES = np.array([[0, 0, 1, 1], [0, 0, 1, 1], [2, 2, 3, 3], [2, 2, 3, 3]], dtype=np.int32)
COLUMNS = np.tile(np.arange(4, dtype=np.int32), (4, 1))
KEYS = ["boundary_recall", "boundary_precision", "undersegmentation_error", "undersegmentation_error_lev",
        "asa", "explained_variation", "compactness", "contour_density", "superpixels"]


def random_map(rng, shape, labels):
    """Blocks of random labels, so that maps have regions and boundaries."""
    coarse = rng.integers(0, labels, (shape[0] // 4 + 1, shape[1] // 4 + 1))
    return np.kron(coarse, np.ones((4, 4), dtype=np.int64))[:shape[0], :shape[1]].astype(np.int32)


def test_squares_against_columns_by_hand():
    figures = vesk.metrics(SQUARES, COLUMNS, tolerance=0)
    assert list(figures) == [k for k in KEYS if k != "explained_variation"]
    assert figures == pytest.approx({"boundary_recall": 0.75, "boundary_precision": 1.0,
                                     "undersegmentation_error": 1.0, "undersegmentation_error_lev": 1.0,
                                     "asa": 0.5, "compactness": np.pi / 4, "contour_density": 0.75,
                                     "superpixels": 4})
    assert isinstance(figures["superpixels"], int)
    assert vesk.metrics(SQUARES, COLUMNS)["boundary_recall"] == 1.0


def test_explained_variation_equals_numpy_and_comes_only_with_an_image():
    rng = np.random.default_rng(3)
    labels = random_map(rng, (37, 53), 9)
    image = rng.integers(0, 256, (37, 53, 3), dtype=np.uint8)
    figures = vesk.metrics(labels, labels, image=image)
    assert list(figures) == KEYS
    pixels = image.reshape(-1, 3).astype(np.float64)
    flat = labels.ravel()
    mean = pixels.mean(axis=0)
    explained = sum((flat == k).sum() * ((pixels[flat == k].mean(axis=0) - mean) ** 2).sum() for k in np.unique(flat))
    assert figures["explained_variation"] == pytest.approx(explained / ((pixels - mean) ** 2).sum(), rel=1e-12)
    grey = vesk.metrics(labels, labels, image=image[:, :, 0])["explained_variation"]
    assert grey == pytest.approx(vesk.metrics(labels, labels, image=np.repeat(image[:, :, :1], 3, axis=2))[
        "explained_variation"], rel=1e-15)


def test_several_ground_truths_give_the_mean_and_any_integer_layout_reads_alike():
    rng = np.random.default_rng(7)
    labels = random_map(rng, (48, 40), 20)
    truths = [random_map(rng, (48, 40), 3), random_map(rng, (48, 40), 6)]
    truths[1][5:9, :] = -1
    singles = [vesk.metrics(labels, truth) for truth in truths]
    both = vesk.metrics(labels, truths)
    for key in KEYS[:5]:
        assert both[key] == pytest.approx((singles[0][key] + singles[1][key]) / 2, rel=1e-15)
    assert vesk.metrics(labels, tuple(truths)) == both
    # Grey PNG labels come as uint8 or uint16, .npy ones often as int64;
    # a transposed view is read as the array it shows.
    assert vesk.metrics(labels, truths[0].astype(np.uint16)) == singles[0]
    assert vesk.metrics(labels.astype(np.int64), truths[0].astype(np.uint8)) == singles[0]
    transposed = np.ascontiguousarray(labels.T).T
    assert vesk.metrics(transposed, truths[0]) == singles[0]


def test_boundary_recall_grows_with_the_tolerance_on_a_segmentation():
    rng = np.random.default_rng(11)
    truth = random_map(rng, (96, 128), 5)
    image = np.stack([truth * 40 + 20] * 3, axis=2).astype(np.uint8)
    image = np.clip(image + rng.integers(-6, 7, image.shape), 0, 255).astype(np.uint8)
    labels = vesk.segment(image, 200)
    recalls = [vesk.metrics(labels, truth, tolerance=r)["boundary_recall"] for r in range(4)]
    assert recalls == sorted(recalls) and recalls[-1] > 0.9
    figures = vesk.metrics(labels, truth, image=image)
    assert figures["superpixels"] == labels.max() + 1
    assert figures["undersegmentation_error"] <= 2 * (1 - figures["asa"]) + 1e-12


@pytest.mark.parametrize("labels,truth,options,error", [
    (SQUARES.astype(np.float32), COLUMNS, {}, TypeError),
    (SQUARES, COLUMNS.astype(bool), {}, TypeError),
    (SQUARES, COLUMNS[:3], {}, ValueError),
    (SQUARES, COLUMNS.ravel(), {}, ValueError),
    (SQUARES - 2, COLUMNS, {}, ValueError),
    (SQUARES.astype(np.int64) + 2**31, COLUMNS, {}, ValueError),
    (SQUARES, COLUMNS, {"tolerance": -1}, ValueError),
    (SQUARES, COLUMNS, {"image": np.zeros((4, 5, 3), np.uint8)}, ValueError),
    (SQUARES, COLUMNS, {"image": np.zeros((4, 4, 3), np.float32)}, TypeError),
])
def test_refusals(labels, truth, options, error):
    with pytest.raises(error):
        vesk.metrics(labels, truth, **options)
