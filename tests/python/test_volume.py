"""vesk.segment_volume: one slice is the image, layouts and dtypes read in
place, the options reach the library, and the refusals name what is wrong."""
import numpy as np
import pytest

import vesk
from conftest import GOLDEN


def blob_volume(depth, height, width, channels, seed):
    z, y, x = np.meshgrid(np.arange(depth), np.arange(height), np.arange(width), indexing="ij")
    waves = [np.sin(0.4 * x + 0.9 * c + 0.3 * z) * np.cos(0.35 * y - 0.5 * c) for c in range(channels)]
    noise = np.random.default_rng(seed).integers(0, 20, (depth, height, width, channels))
    return (110 + 100 * np.stack(waves, axis=-1) + noise).astype(np.uint8)


@pytest.mark.parametrize("name,count,weight", [("board_64x48.png", 20, 10.0), ("fruits_grey_31x17.png", 200, 10.0)])
def test_one_slice_gives_the_image_labels(name, count, weight):
    image = vesk.read_image(GOLDEN / name)
    labels = vesk.segment_volume(image[np.newaxis], count, weight, spacing=(37.0, 1.0, 1.0))
    assert labels.dtype == np.int32 and labels.shape == (1,) + image.shape[:2]
    np.testing.assert_array_equal(labels[0], vesk.segment(image, count, weight))


def test_layouts_and_dtypes_give_the_same_labels():
    volume = blob_volume(5, 20, 24, 3, 1)
    expected = vesk.segment_volume(volume, 30, 10.0, spacing=(2.0, 1.0, 1.0))
    fortran = np.asfortranarray(volume)
    transposed = np.ascontiguousarray(volume.transpose(2, 1, 0, 3)).transpose(2, 1, 0, 3)
    for same in (fortran, transposed):
        np.testing.assert_array_equal(vesk.segment_volume(same, 30, 10.0, spacing=(2.0, 1.0, 1.0)), expected)
    # Values as they are, in each floating type and in 16 bits, agree with each other.
    values = volume.astype(np.float64)
    as_is = vesk.segment_volume(values, 30, 10.0, colour_space="none")
    for dtype in (np.float32, np.uint16):
        np.testing.assert_array_equal(vesk.segment_volume(values.astype(dtype), 30, 10.0, colour_space="none"),
                                      as_is)
    # Lab of 16 bits equal to 257 times the bytes gives the bytes' labels.
    np.testing.assert_array_equal(
        vesk.segment_volume(volume.astype(np.uint16) * 257, 30, 10.0, spacing=(2.0, 1.0, 1.0)), expected)
    grey = vesk.segment_volume(volume[..., 0], 30, 10.0)
    assert grey.shape == volume.shape[:3] and grey.min() == 0


def test_mask_first_label_and_no_connectivity():
    volume = blob_volume(6, 16, 16, 3, 2)
    z, y, x = np.meshgrid(np.arange(6), np.arange(16), np.arange(16), indexing="ij")
    mask = (z - 3) ** 2 + (y - 8) ** 2 + (x - 8) ** 2 < 30
    labels = vesk.segment_volume(volume, 12, 10.0, mask=mask, start_label=1)
    assert (labels[~mask] == -1).all() and labels[mask].min() == 1
    np.testing.assert_array_equal(vesk.segment_volume(volume, 12, 10.0, mask=mask.astype(np.uint8), start_label=1),
                                  labels)
    raw = vesk.segment_volume(volume, 12, 10.0, enforce_connectivity=False, iterations=2)
    assert raw.min() >= 0


@pytest.mark.parametrize("call,error", [
    (lambda v: vesk.segment_volume(v.astype(np.int64)), TypeError),
    (lambda v: vesk.segment_volume(v[0, :, :, 0]), ValueError),
    (lambda v: vesk.segment_volume(v[:0]), ValueError),
    (lambda v: vesk.segment_volume(v, spacing=(0.0, 1.0, 1.0)), ValueError),
    (lambda v: vesk.segment_volume(v, spacing=(1.0, float("nan"), 1.0)), ValueError),
    (lambda v: vesk.segment_volume(v, spacing=(1.0, 1.0)), ValueError),
    (lambda v: vesk.segment_volume(v, spacing="thick"), TypeError),
    (lambda v: vesk.segment_volume(v, mask=np.ones(v.shape[:3], np.float32)), TypeError),
    (lambda v: vesk.segment_volume(v, mask=np.ones((2, 2, 2), bool)), ValueError),
    (lambda v: vesk.segment_volume(v, colour_space="rgb"), ValueError),
    (lambda v: vesk.segment_volume(v[..., :2], colour_space="lab"), ValueError),
    (lambda v: vesk.segment_volume(v.astype(np.float64) * np.inf, colour_space="none"), ValueError),
    (lambda v: vesk.segment_volume(v, iterations=0), ValueError),
    (lambda v: vesk.segment_volume(v, superpixels=0), ValueError),
])
def test_refusals(call, error):
    with pytest.raises(error):
        call(blob_volume(3, 8, 8, 3, 3))
