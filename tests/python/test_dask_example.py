import shutil
import subprocess
import sys

from conftest import GOLDEN, REPO

EXAMPLE = REPO / "examples" / "dask_segment_folder.py"
IMAGES = [GOLDEN / "board_64x48.png", GOLDEN / "fruits.png", GOLDEN / "fruits_grey_31x17.png",
          REPO / "samples" / "aero3.jpg"]


def test_folder_on_a_local_cluster_of_two_workers_equals_the_tool(tmp_path, tool):
    images = tmp_path / "images"
    images.mkdir()
    for image in IMAGES:
        shutil.copy(image, images / image.name)
    (images / "broken.png").write_bytes(b"not an image")
    (images / "notes.txt").write_text("not an image either, and not picked up")

    result = subprocess.run([sys.executable, str(EXAMPLE), str(images), str(tmp_path / "out"), "-k", "150",
                             "-w", "12", "--workers", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, timeout=240)
    # The broken file fails with the tool's line; the others are written.
    assert result.returncode == 1, result.stderr[-3000:]
    assert f"{images / 'broken.png'}: Error while opening {images / 'broken.png'}" in result.stderr
    assert f"{len(IMAGES)} of {len(IMAGES) + 1} images segmented" in result.stdout

    by_tool = tmp_path / "tool"
    by_tool.mkdir()
    expected = []
    for image in IMAGES:
        assert tool(by_tool, images / image.name, 150, 12) == 0
        expected += [f"{image.stem}_vemo.png", f"{image.stem}.dat"]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(expected)
    for name in expected:
        assert (tmp_path / "out" / name).read_bytes() == (by_tool / name).read_bytes(), name
