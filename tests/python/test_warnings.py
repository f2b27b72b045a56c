"""A damaged file read from Python: the decoder's warning comes as an
ImageWarning naming the file, the image is still returned (the same pixels
and outputs as the tool's), and nothing reaches standard error."""
import warnings

import numpy as np
import pytest

import vesk
from conftest import REPO

PHOTO = REPO / "samples" / "aero3.jpg"
CUT_WARNING = "Premature end of JPEG file"


@pytest.fixture
def cut_jpeg(tmp_path):
    """The photo cut off after 5000 bytes, as ``head -c 5000`` cuts it."""
    path = tmp_path / "cut.jpg"
    path.write_bytes(PHOTO.read_bytes()[:5000])
    return path


def _read_image(path, folder):
    vesk.read_image(path)


def _run_tool(path, folder):
    vesk.run_tool(path, 50, output_dir=folder)


@pytest.mark.parametrize("call", [_read_image, _run_tool], ids=["read_image", "run_tool"])
def test_a_cut_off_jpeg_warns_with_its_name_and_goes_on(cut_jpeg, tmp_path, capfd, call):
    with pytest.warns(vesk.ImageWarning) as caught:
        call(cut_jpeg, tmp_path)
    assert [str(w.message) for w in caught] == [f"{cut_jpeg}: {CUT_WARNING}"]
    assert capfd.readouterr().err == ""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(PHOTO, tmp_path)


def test_the_warned_image_is_the_one_the_tool_segments_and_errors_can_be_asked_for(cut_jpeg, tmp_path, tool):
    with pytest.warns(vesk.ImageWarning):
        image = vesk.read_image(cut_jpeg)
    assert tool(tmp_path, cut_jpeg, 50) == 0
    labels = vesk.segment(image, 50)
    assert labels.tobytes() == (tmp_path / "cut.dat").read_bytes()
    # Mostly grey below the part that was kept.
    assert np.all(image[-1] == image[-1, 0])
    with warnings.catch_warnings():
        warnings.simplefilter("error", vesk.ImageWarning)
        with pytest.raises(vesk.ImageWarning, match=CUT_WARNING):
            vesk.read_image(cut_jpeg)
