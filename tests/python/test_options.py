"""segment's pixel types, shapes and options, and what each of them changes."""

from collections import deque

import numpy as np
import pytest

import vesk
from conftest import GOLDEN

RNG = np.random.default_rng(19)
RGB = RNG.integers(0, 256, (24, 30, 3), dtype=np.uint8)
RGBA = RNG.integers(0, 256, (17, 21, 4), dtype=np.uint8)
GREY = RNG.integers(0, 256, (19, 23), dtype=np.uint8)


def pixels(dtype, shape, seed=3):
    """Values spread over the range the dtype's Lab conversion reads."""
    values = np.random.default_rng(seed).random(shape)
    if np.issubdtype(dtype, np.integer):
        return (values * np.iinfo(dtype).max).astype(dtype)
    return values.astype(dtype)


def pieces(labels):
    """The 8-connected pieces of equal labels (-1 left out), found breadth first."""
    height, width = labels.shape
    seen = np.zeros(labels.shape, bool)
    found = []
    for start in zip(*np.nonzero(labels >= 0)):
        if seen[start]:
            continue
        seen[start] = True
        queue, piece = deque([start]), []
        while queue:
            y, x = queue.popleft()
            piece.append((y, x))
            for ny in range(max(0, y - 1), min(height, y + 2)):
                for nx in range(max(0, x - 1), min(width, x + 2)):
                    if not seen[ny, nx] and labels[ny, nx] == labels[y, x]:
                        seen[ny, nx] = True
                        queue.append((ny, nx))
        found.append((labels[start], piece))
    return found


ACCEPTED = [
    ("uint8 grey", np.uint8, (13, 17)),
    ("uint8 one channel", np.uint8, (13, 17, 1)),
    ("uint8 two channels", np.uint8, (13, 17, 2)),
    ("uint8 rgb", np.uint8, (13, 17, 3)),
    ("uint8 rgba", np.uint8, (13, 17, 4)),
    ("uint8 sixteen channels", np.uint8, (13, 17, 16)),
    ("uint16 rgb", np.uint16, (11, 9, 3)),
    ("uint16 five channels", np.uint16, (11, 9, 5)),
    ("float32 grey", np.float32, (12, 15)),
    ("float32 rgba", np.float32, (12, 15, 4)),
    ("float64 rgb", np.float64, (10, 14, 3)),
    ("float64 seven channels", np.float64, (10, 14, 7)),
]


@pytest.mark.parametrize("name,dtype,shape", ACCEPTED, ids=[name for name, _, _ in ACCEPTED])
def test_every_pixel_type_and_channel_count_is_segmented_in_any_layout(name, dtype, shape):
    image = pixels(dtype, shape)
    labels = vesk.segment(image, 6, 5.0)
    assert labels.dtype == np.int32 and labels.shape == shape[:2]
    assert np.array_equal(np.unique(labels), np.arange(labels.max() + 1))
    found = pieces(labels)
    assert len(found) == len({label for label, _ in found})
    # Read in place through the strides: a reversed Fortran-ordered view gives its copy's labels.
    view = np.asfortranarray(image)[::-1, ::-1]
    assert np.array_equal(vesk.segment(view, 6, 5.0), vesk.segment(np.ascontiguousarray(view), 6, 5.0))


REFUSED = [
    # (call, exception, words of the message)
    (lambda: vesk.segment(RGB.astype(np.int16)), TypeError, "float32, float64, uint16 or uint8, not int16"),
    (lambda: vesk.segment(RGB.astype(np.int32)), TypeError, "float32, float64, uint16 or uint8, not int32"),
    (lambda: vesk.segment(RGB.astype(np.float16)), TypeError, "or uint8, not float16"),
    (lambda: vesk.segment(RGB.astype(np.complex64)), TypeError, "or uint8, not complex64"),
    (lambda: vesk.segment(RGB.astype(bool)), TypeError, "or uint8, not bool"),
    (lambda: vesk.segment(RGB.astype(object)), TypeError, "or uint8, not object"),
    (lambda: vesk.segment(RGB[0, 0]), ValueError, "(H, W) or (H, W, C), not (3,)"),
    (lambda: vesk.segment(RGB[None]), ValueError, "(H, W) or (H, W, C), not (1, 24, 30, 3)"),
    (lambda: vesk.segment(np.zeros((5, 5, 17))), ValueError, "1 to 16 channels, not 17"),
    (lambda: vesk.segment(RGB[..., :0]), ValueError, "1 to 16 channels, not 0"),
    (lambda: vesk.segment(np.zeros((5, 5, 2), np.uint16), colour_space="lab"), ValueError,
     "'lab' takes 1 (grey), 3 (RGB) or 4 (RGBA) channels, not 2"),
    (lambda: vesk.segment(np.zeros((5, 5, 5)), colour_space="lab"), ValueError, "channels, not 5"),
    (lambda: vesk.segment(np.full((5, 5), np.nan)), ValueError, "finite"),
    (lambda: vesk.segment(np.full((5, 5, 3), np.inf, np.float32), colour_space="none"), ValueError, "finite"),
    (lambda: vesk.segment(RGB, colour_space="rgb"), ValueError, "None, 'lab' or 'none', not 'rgb'"),
    (lambda: vesk.segment(RGB, colour_space=3), TypeError, "None, 'lab' or 'none', not int"),
    (lambda: vesk.segment(RGB, mask=np.ones((24, 30), np.int64)), TypeError, "bool or uint8, not int64"),
    (lambda: vesk.segment(RGB, mask=np.ones((30, 24), bool)), ValueError, "image's shape (24, 30), not (30, 24)"),
    (lambda: vesk.segment(RGB, mask=np.ones(720, bool)), ValueError, "image's shape (24, 30), not (720,)"),
    (lambda: vesk.segment(RGB, iterations=0), ValueError, "iterations must be at least 1"),
    (lambda: vesk.segment(RGB, iterations=2.0), TypeError, "iterations must be an integer"),
    (lambda: vesk.segment(RGB, min_size_factor=-0.5), ValueError, "finite and at least 0, not -0.5"),
    (lambda: vesk.segment(RGB, min_size_factor=float("nan")), ValueError, "finite and at least 0, not nan"),
    (lambda: vesk.segment(RGB, min_size_factor="a"), TypeError, "min_size_factor must be a real number"),
    (lambda: vesk.segment(RGB, enforce_connectivity=1), TypeError, "enforce_connectivity must be True or False"),
    (lambda: vesk.segment(RGB, adaptive="yes"), TypeError, "adaptive must be True or False, not str"),
    (lambda: vesk.segment(RGB, start_label=-1), ValueError, "start_label must be at least 0"),
    (lambda: vesk.segment(RGB, start_label=2**31 - 720), ValueError, "start_label"),
    (lambda: vesk.segment(RGB, 10, 0.0, iterations=5), ValueError, "weight must be finite and above 0, not 0.0"),
    (lambda: vesk.segment(RGB.astype(np.uint16), 10, float("nan")), ValueError, "finite and above 0, not nan"),
]


@pytest.mark.parametrize("call,exception,words", REFUSED, ids=[words for _, _, words in REFUSED])
def test_other_types_shapes_and_options_are_refused_naming_what_is_taken(call, exception, words):
    with pytest.raises(exception) as raised:
        call()
    assert words in str(raised.value)


@pytest.mark.parametrize("image", [RGB, RGBA, GREY, np.asfortranarray(RGB)[::2]],
                         ids=["rgb", "rgba", "grey", "strided"])
def test_uint16_and_float_images_of_the_same_colours_give_the_uint8_labels(image):
    expected = vesk.segment(image, 12, 10.0)
    assert vesk.segment(image.astype(np.uint16) * 257, 12, 10.0).tobytes() == expected.tobytes()
    as_float = image / 255.0
    assert vesk.segment(as_float, 12, 10.0).tobytes() == expected.tobytes()
    # Floats are clamped to [0, 1] for Lab.
    beyond = np.where(as_float == 1.0, 3.5, np.where(as_float == 0.0, -2.0, as_float))
    assert (beyond != as_float).any()
    assert vesk.segment(beyond, 12, 10.0).tobytes() == expected.tobytes()


def test_the_identities_hold_on_a_golden_case_with_a_mask():
    image = vesk.read_image(GOLDEN / "board_64x48.png")
    expected = (GOLDEN / "board_64x48_K20_w10" / "board_64x48.dat").read_bytes()
    yy, xx = np.mgrid[:48, :64]
    disc = (yy - 24) ** 2 + (xx - 30) ** 2 < 20 ** 2
    for same in (image, image.astype(np.uint16) * 257, image / 255.0):
        assert vesk.segment(same, 20, 10).tobytes() == expected
        assert np.array_equal(vesk.segment(same, 20, 10, mask=disc), vesk.segment(image, 20, 10, mask=disc))


def disc(shape):
    yy, xx = np.mgrid[:shape[0], :shape[1]]
    return (yy - shape[0] / 2) ** 2 + (xx - shape[1] / 2) ** 2 < (min(shape) / 2.5) ** 2


def two_islands(shape):
    mask = np.zeros(shape, np.uint8)
    mask[2:9, 3:12] = 7
    mask[14:, 18:] = 1
    return mask


def thin_line(shape):
    mask = np.zeros(shape, bool)
    mask[shape[0] // 2, 1:-1] = True
    return mask


def one_pixel(shape):
    mask = np.zeros(shape, bool)
    mask[5, 6] = True
    return mask


MASKS = [("disc", disc), ("two islands", two_islands), ("thin line", thin_line), ("one pixel", one_pixel),
         ("strided", lambda shape: np.asfortranarray(disc((shape[0], shape[1] * 2)))[:, ::2])]


@pytest.mark.parametrize("make", [make for _, make in MASKS], ids=[name for name, _ in MASKS])
def test_a_mask_gives_minus_one_outside_and_one_connected_region_per_label_inside(make):
    mask = make(RGB.shape[:2])
    inside = np.asarray(mask) != 0
    labels = vesk.segment(RGB, 8, 10, mask=mask, start_label=3)
    assert np.array_equal(labels == -1, ~inside)
    found = pieces(labels)
    assert len(found) == len({label for label, _ in found})
    assert sorted(label for label, _ in found) == list(range(3, 3 + len(found)))


def test_a_full_mask_is_no_mask_and_an_empty_one_labels_nothing():
    assert vesk.segment(RGB, 9, 4, mask=np.ones(RGB.shape[:2], bool)).tobytes() == vesk.segment(RGB, 9, 4).tobytes()
    assert (vesk.segment(RGB, 9, 4, mask=np.zeros(RGB.shape[:2], np.uint8)) == -1).all()


def test_start_label_is_added_to_every_label():
    assert np.array_equal(vesk.segment(RGB, 9, 4, start_label=100), vesk.segment(RGB, 9, 4) + 100)
    highest = 2**31 - 1 - RGB.shape[0] * RGB.shape[1]  # the largest start that no label can pass
    assert np.array_equal(vesk.segment(RGB, 9, 4, start_label=highest), vesk.segment(RGB, 9, 4) + highest)


def test_each_option_reaches_the_engine():
    default = vesk.segment(RGB, 10, 3.0)
    assert np.array_equal(vesk.segment(RGB, 10, 3.0, iterations=10, min_size_factor=0.25, colour_space="lab"), default)
    for changed in [dict(iterations=1), dict(adaptive=True), dict(colour_space="none"), dict(min_size_factor=0.0)]:
        assert not np.array_equal(vesk.segment(RGB, 10, 3.0, **changed), default), changed
    # Without absorption the small pieces stay segments of their own.
    assert vesk.segment(RGB, 10, 3.0, min_size_factor=0.0).max() > default.max()


def test_without_the_connectivity_pass_a_cluster_number_can_cover_several_pieces():
    labels = vesk.segment(RGB, 10, 3.0, enforce_connectivity=False)
    found = pieces(labels)
    assert len(found) > len({label for label, _ in found})
