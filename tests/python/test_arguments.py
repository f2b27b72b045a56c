"""Arguments as other code hands them over: arrays that went through pickle
(multiprocessing does that), dtypes spelled other ways, and paths with a NUL
byte, which the file system cannot hold."""

import os
import pickle
import sys

import numpy as np
import pytest

import vesk
from vesk import _vesk
from conftest import GOLDEN

IMAGE = np.random.default_rng(5).integers(0, 256, (14, 11, 3), dtype=np.uint8)
LABELS = vesk.segment(IMAGE, 6, 10)
N = int(LABELS.max()) + 1


def round_trip(array):
    return pickle.loads(pickle.dumps(array))


CALLS = [
    ("segment", lambda image, labels, path: vesk.segment(image, 6, 10)),
    ("grey segment", lambda image, labels, path: vesk.segment(np.ascontiguousarray(image[..., 0]), 6, 10)),
    ("draw_contours", lambda image, labels, path: vesk.draw_contours(image, labels)),
    ("adjacency", lambda image, labels, path: vesk.adjacency(labels)),
    ("clean_stray_pixels", lambda image, labels, path: vesk.clean_stray_pixels(labels)[0]),
    ("save_labels", lambda image, labels, path: (vesk.save_labels(path, labels), path.read_bytes())[1]),
    ("save_adjacency", lambda image, labels, path: (vesk.save_adjacency(path, labels, N), path.read_bytes())[1]),
]


@pytest.mark.parametrize("call", [call for _, call in CALLS], ids=[name for name, _ in CALLS])
def test_pickled_arrays_give_what_the_originals_give(call, tmp_path):
    image, labels = round_trip(IMAGE), round_trip(LABELS)
    assert image.dtype is not np.dtype(np.uint8) or labels.dtype is not np.dtype(np.int32)
    expected = call(IMAGE, LABELS, tmp_path / "original")
    got = call(image, labels, tmp_path / "pickled")
    assert np.array_equal(np.asarray(got), np.asarray(expected))


SWAPPED = ">i4" if sys.byteorder == "little" else "<i4"
SWAPPED_U2 = ">u2" if sys.byteorder == "little" else "<u2"


def test_every_spelling_of_the_two_dtypes_is_taken():
    assert np.array_equal(vesk.segment(IMAGE.view(np.dtype("u1")), 6, 10), LABELS)
    assert np.array_equal(vesk.adjacency(LABELS.view(np.intc)), vesk.adjacency(LABELS))
    assert np.array_equal(vesk.adjacency(LABELS.view(np.dtype("=i4"))), vesk.adjacency(LABELS))
    assert np.array_equal(vesk.adjacency(LABELS.astype(SWAPPED)), vesk.adjacency(LABELS))
    assert np.array_equal(vesk.draw_contours(IMAGE, LABELS.astype(SWAPPED)), vesk.draw_contours(IMAGE, LABELS))


REFUSED = [
    (lambda: vesk.segment(IMAGE.astype(np.int8)), "uint8, not int8"),
    (lambda: vesk.segment(IMAGE.astype(bool)), "uint8, not bool"),
    (lambda: vesk.segment(IMAGE.view(np.dtype("V1"))), "uint8, not |V1"),
    (lambda: vesk.segment(IMAGE.view(np.dtype("S1"))), "uint8, not |S1"),
    (lambda: vesk.segment(IMAGE.astype(SWAPPED_U2)), f"uint8, not {SWAPPED_U2}"),
    (lambda: vesk.adjacency(LABELS.astype(np.float32)), "int32, not float32"),
    (lambda: vesk.draw_contours(IMAGE.astype(SWAPPED_U2), LABELS), f"uint8, not {SWAPPED_U2}"),
]


@pytest.mark.parametrize("call,words", REFUSED, ids=[words for _, words in REFUSED])
def test_other_dtypes_are_still_refused(call, words):
    with pytest.raises(TypeError) as raised:
        call()
    assert words in str(raised.value)


def nul_calls(folder):
    image = str(GOLDEN / "board_64x48.png")
    return [
        ("save_labels", lambda: vesk.save_labels(f"{folder}/victim.dat\0.npy", LABELS)),
        ("save_labels bytes", lambda: vesk.save_labels(os.fsencode(f"{folder}/victim.dat\0.npy"), LABELS)),
        ("save_adjacency", lambda: vesk.save_adjacency(f"{folder}/victim.txt\0.npy", LABELS, N)),
        ("read_image", lambda: vesk.read_image(image + "\0.jpg")),
        ("load_labels", lambda: vesk.load_labels(f"{folder}/victim.dat\0.npy", 11, 14)),
        ("run_tool image", lambda: vesk.run_tool(f"{folder}/victim.png\0.jpg", 20, output_dir=folder)),
        ("run_tool output_dir", lambda: vesk.run_tool(image, 20, output_dir=f"{folder}/victim\0/x")),
        ("compiled save_labels", lambda: _vesk.save_labels(os.fsencode(f"{folder}/victim.dat\0.npy"), LABELS)),
        ("compiled read_image", lambda: _vesk.read_image(os.fsencode(image + "\0.jpg"), 1)),
        ("compiled run_tool", lambda: _vesk.run_tool(os.fsencode(image), 20, 10.0,
                                                      os.fsencode(f"{folder}/victim.png\0x"),
                                                      os.fsencode(f"{folder}/victim.dat\0x"), 1)),
    ]


def test_a_path_with_a_nul_byte_raises_value_error_and_writes_nothing(tmp_path):
    (tmp_path / "victim.png").write_bytes((GOLDEN / "board_64x48.png").read_bytes())
    (tmp_path / "victim.dat").write_bytes(b"keep")
    for name, call in nul_calls(tmp_path):
        with pytest.raises(ValueError, match="null byte") as raised:
            call()
        assert (tmp_path / "victim.dat").read_bytes() == b"keep", name
        assert sorted(os.listdir(tmp_path)) == ["victim.dat", "victim.png"], name
