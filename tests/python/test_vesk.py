import errno
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import dask
import numpy as np
import pytest
from PIL import Image

import vesk
from vesk import _vesk
from conftest import GOLDEN, REPO, golden_cases

CORPUS = REPO / "fuzz" / "corpus" / "decode"
HOSTILE = REPO / "tests" / "data" / "hostile"


def decoded_pixels(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB"))


def random_image(height, width, channels, seed):
    shape = (height, width) if channels == 1 else (height, width, channels)
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


@pytest.mark.parametrize("name,count,weight,folder", golden_cases())
def test_golden_cases_equal_the_tool_files(name, count, weight, folder):
    image = vesk.read_image(GOLDEN / name)
    labels = vesk.segment(image, count, weight)
    base = Path(name).stem
    assert labels.dtype == np.int32 and labels.shape == image.shape[:2]
    assert labels.tobytes() == (GOLDEN / folder / f"{base}.dat").read_bytes()
    assert np.array_equal(vesk.draw_contours(image, labels), decoded_pixels(GOLDEN / folder / f"{base}_vemo.png"))
    assert labels.min() == 0 and np.array_equal(np.unique(labels), np.arange(labels.max() + 1))


def test_sample_photo_and_run_tool_equal_the_tool(tmp_path, tool):
    photo = REPO / "samples" / "aero3.jpg"
    by_tool = tmp_path / "tool"
    by_python = tmp_path / "python"
    by_tool.mkdir()
    by_python.mkdir()
    assert tool(by_tool, photo, 400, 10) == 0
    image = vesk.read_image(photo)
    labels = vesk.segment(image, 400, 10)
    assert labels.tobytes() == (by_tool / "aero3.dat").read_bytes()
    assert np.array_equal(vesk.draw_contours(image, labels), decoded_pixels(by_tool / "aero3_vemo.png"))

    written = vesk.run_tool(photo, 400, 10, output_dir=by_python)
    assert written == (str(by_python / "aero3_vemo.png"), str(by_python / "aero3.dat"))
    for name in ("aero3_vemo.png", "aero3.dat"):
        assert (by_python / name).read_bytes() == (by_tool / name).read_bytes()


@pytest.fixture(scope="module")
def smooth_photo(tmp_path_factory):
    # 1000 x 800: its run in memory needs about 42 MiB, a streamed one far less.
    y, x = np.mgrid[0:800, 0:1000]
    noise = random_image(800, 1000, 3, 5) // 16
    image = np.stack([x * 255 // 1000, y * 255 // 800, (x + y) // 9 % 256], axis=2).astype(np.uint8) + noise
    path = tmp_path_factory.mktemp("smooth") / "smooth.png"
    Image.fromarray(image).save(path)
    return path


@pytest.mark.parametrize("memory", [32 << 20, "32M", "32MiB", "4G"])
def test_run_tool_within_a_memory_budget_writes_the_files_of_a_free_run(tmp_path, smooth_photo, memory):
    free, capped = tmp_path / "free", tmp_path / "capped"
    free.mkdir()
    capped.mkdir()
    vesk.run_tool(smooth_photo, 400, 20, output_dir=free)
    vesk.run_tool(smooth_photo, 400, 20, output_dir=capped, memory=memory)
    for name in ("smooth_vemo.png", "smooth.dat"):
        assert (capped / name).read_bytes() == (free / name).read_bytes()


@pytest.mark.parametrize("memory, error, message", [
    ("4X", ValueError, 'memory must be a size such as "4G", "512M" or a number of bytes, not "4X"'),
    ("", ValueError, "not \"\""),
    (0, ValueError, "between 1 and 2**64 - 1 bytes, not 0"),
    (-5, ValueError, "not -5"),
    (2 ** 64, ValueError, "not 18446744073709551616"),
    (True, TypeError, "not bool"),
    (4.0, TypeError, "not float"),
])
def test_run_tool_refuses_a_memory_that_is_no_size(tmp_path, memory, error, message):
    with pytest.raises(error) as raised:
        vesk.run_tool(GOLDEN / "board_64x48.png", 20, output_dir=tmp_path, memory=memory)
    assert message in str(raised.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("weight", ["nan", "inf", "-inf"])
def test_nan_and_infinite_weights_are_taken_as_the_tool_takes_them(tmp_path, tool, weight):
    assert tool(tmp_path, GOLDEN / "board_64x48.png", 20, weight) == 0
    labels = vesk.segment(vesk.read_image(GOLDEN / "board_64x48.png"), 20, float(weight))
    assert labels.tobytes() == (tmp_path / "board_64x48.dat").read_bytes()


PNG_INPUTS = [GOLDEN / "fruits.png", GOLDEN / "fruits_grey_31x17.png", REPO / "tests" / "data" / "palette_12x8.png",
              CORPUS / "rgba_5x3.png", CORPUS / "grey_6x5.png", CORPUS / "deep_4x4.png", CORPUS / "row_40x1.png"]


@pytest.mark.parametrize("path", PNG_INPUTS, ids=lambda p: p.name)
def test_pillow_rgb_equals_read_image(path):
    image = vesk.read_image(path)
    assert image.dtype == np.uint8 and image.ndim == 3 and image.shape[2] == 3
    assert np.array_equal(image, decoded_pixels(path))


def test_grey_and_rgba_arrays_are_taken_as_the_tool_takes_such_files():
    with Image.open(GOLDEN / "fruits_grey_31x17.png") as grey:
        assert grey.mode == "L"
        labels = vesk.segment(np.asarray(grey), 200, 10)
    assert labels.tobytes() == (GOLDEN / "fruits_grey_31x17_K200_w10" / "fruits_grey_31x17.dat").read_bytes()

    with Image.open(CORPUS / "rgba_5x3.png") as rgba:
        assert rgba.mode == "RGBA"
        pixels = np.asarray(rgba)
    assert np.array_equal(vesk.segment(pixels, 4, 1), vesk.segment(vesk.read_image(CORPUS / "rgba_5x3.png"), 4, 1))
    other_alpha = pixels.copy()
    other_alpha[..., 3] = 255 - other_alpha[..., 3]
    assert np.array_equal(vesk.draw_contours(other_alpha, vesk.segment(other_alpha, 4, 1)),
                          vesk.draw_contours(pixels[..., :3], vesk.segment(pixels[..., :3], 4, 1)))


def layouts():
    """(name, view) pairs: the same kind of image held in memory in other ways."""
    rgb = random_image(37, 53, 3, 1)
    big = random_image(80, 90, 4, 2)
    fortran = np.asfortranarray(random_image(41, 29, 3, 3))
    read_only = random_image(30, 31, 3, 4)
    read_only.flags.writeable = False
    planes = np.ascontiguousarray(random_image(33, 35, 3, 5).transpose(2, 0, 1))
    return [
        ("slice", big[5:70:2, 3:80:3, :3]),
        ("rgba slice", big[10:60, 20:70]),
        ("transposed", rgb.transpose(1, 0, 2)),
        ("reversed", rgb[::-1, ::-1]),
        ("bgr reversed channels", rgb[..., ::-1]),
        ("fortran", fortran),
        ("read-only", read_only),
        ("planar", planes.transpose(1, 2, 0)),
        ("grey column", big[:, 7, 0].reshape(-1, 1).repeat(3, axis=1)),
        ("grey strided", big[::3, ::2, 1]),
        ("broadcast", np.broadcast_to(rgb[:1], (20, 53, 3))),
    ]


@pytest.mark.parametrize("name,view", layouts(), ids=[name for name, _ in layouts()])
def test_any_layout_equals_its_contiguous_copy(name, view):
    copy = np.ascontiguousarray(view)
    labels = vesk.segment(view, 12, 5.0)
    assert np.array_equal(labels, vesk.segment(copy, 12, 5.0))
    assert np.array_equal(vesk.draw_contours(view, labels, (0, 255, 17)),
                          vesk.draw_contours(copy, labels, (0, 255, 17)))
    strided_labels = np.asfortranarray(labels)[::-1][::-1]
    assert np.array_equal(vesk.draw_contours(copy, strided_labels), vesk.draw_contours(copy, labels))


def test_threads_of_a_pool_and_of_dask_give_the_labels_of_one_call_at_a_time():
    images = [random_image(120 + 7 * i, 160 - 5 * i, 3, 10 + i) for i in range(6)]
    jobs = [(image, count, threads) for image in images for count in (20, 300) for threads in (0, 1, 3)]
    one_at_a_time = [vesk.segment(image, count, 10, threads=threads) for image, count, threads in jobs]
    with ThreadPoolExecutor(max_workers=6) as pool:
        at_once = list(pool.map(lambda job: vesk.segment(job[0], job[1], 10, threads=job[2]), jobs * 2))
    for i, labels in enumerate(at_once):
        assert np.array_equal(labels, one_at_a_time[i % len(jobs)])
    by_dask = dask.compute(*[dask.delayed(vesk.segment)(image, count, 10, threads=threads)
                             for image, count, threads in jobs], scheduler="threads", num_workers=4)
    assert all(np.array_equal(a, b) for a, b in zip(by_dask, one_at_a_time))
    assert np.array_equal(one_at_a_time[0], one_at_a_time[1]) and np.array_equal(one_at_a_time[0], one_at_a_time[2])


def test_read_image_gives_the_same_pixels_on_any_number_of_threads(tmp_path):
    # Over a megapixel, so that a JPEG is decoded in bands of rows; an odd
    # height, so that the bands are not all alike.
    height, width = 1201, 960
    y, x = np.mgrid[0:height, 0:width]
    noise = np.random.default_rng(5).integers(0, 40, (height, width, 3))
    pixels = (np.stack([x * 255 // width, y * 255 // height, (x + y) % 256], axis=2) + noise) % 256
    path = tmp_path / "bands.jpg"
    Image.fromarray(pixels.astype(np.uint8)).save(path, quality=90)
    one = vesk.read_image(path, threads=1)
    assert one.shape == (height, width, 3)
    assert np.array_equal(one, decoded_pixels(path))
    for threads in (2, 5, 0):
        assert np.array_equal(vesk.read_image(path, threads=threads), one), threads
    assert np.array_equal(vesk.read_image(path), one)


def test_a_running_segmentation_lets_other_python_threads_run():
    image = random_image(1500, 1500, 3, 7)
    started = threading.Event()
    result = {}

    def work():
        started.set()
        result["labels"] = vesk.segment(image, 500, 10, threads=1)

    worker = threading.Thread(target=work)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        worker.start()
        started.wait()
        turns = 0
        while worker.is_alive():
            turns += 1
            threading.Event().wait(0.0005)
        worker.join()
    finally:
        sys.setswitchinterval(old_interval)
    # A call holding the GIL would let this thread in only before and after it.
    assert turns > 20
    assert result["labels"].shape == (1500, 1500)


def test_label_files_round_trip_and_match_the_tool_layout(tmp_path):
    labels = vesk.segment(random_image(19, 23, 3, 8), 9, 3)
    path = tmp_path / "map.dat"
    path.write_bytes(b"old contents")
    vesk.save_labels(path, labels.T.copy().T)  # a Fortran-order copy
    assert path.read_bytes() == np.ascontiguousarray(labels, dtype="=i4").tobytes()
    assert np.array_equal(vesk.load_labels(path, 23, 19), labels)
    assert [p.name for p in tmp_path.iterdir()] == ["map.dat"]


def parse_adjacency_text(text, n):
    matrix = np.zeros((n, n), dtype=bool)
    for row, line in enumerate(text.splitlines()):
        numbers = [int(word) for word in line.split()]
        assert numbers[0] == row + 1
        for neighbour in numbers[1:]:
            matrix[row, neighbour - 1] = True
    assert len(text.splitlines()) == n
    return matrix


@pytest.mark.parametrize("n_offset", [0, -3, 4])
def test_adjacency_equals_the_text_export(tmp_path, capfd, n_offset):
    labels = vesk.segment(random_image(40, 50, 3, 9), 30, 10)
    n = int(labels.max()) + 1 + n_offset
    path = tmp_path / "adjacency.txt"
    vesk.save_adjacency(path, labels, n)
    printed = capfd.readouterr().out
    assert f"Building ajacency matrix for {n} labels" in printed
    matrix = vesk.adjacency(labels, n, rule="blocks")
    assert matrix.dtype == np.bool_ and matrix.shape == (n, n)
    assert np.array_equal(matrix, parse_adjacency_text(path.read_text(), n))
    assert capfd.readouterr().out == ""  # the in-memory matrix prints nothing
    if n_offset == 0:
        assert np.array_equal(vesk.adjacency(labels, rule="blocks"), matrix)
        assert np.array_equal(matrix, matrix.T) and not matrix.diagonal().any() and matrix.any(axis=1).all()


def test_adjacency_follows_the_two_by_two_block_rule():
    # One block: 1 and 2 meet only along its other diagonal, 1 and 3 only in
    # the last column, 2 and 3 only in the last row; none of these is marked.
    labels = np.array([[0, 1], [2, 3]], dtype=np.int32)
    expected = np.zeros((4, 4), dtype=bool)
    expected[0, 1:] = expected[1:, 0] = True
    assert np.array_equal(vesk.adjacency(labels, rule="blocks"), expected)


def test_clean_stray_pixels_absorbs_and_renumbers_on_a_copy():
    labels = np.full((5, 5), 5, dtype=np.int32)
    labels[2, 2] = 9   # no neighbour shares it: takes its left neighbour's label
    labels[3:, :] = 7
    labels[0, 0] = -1  # outside any segment: kept
    original = labels.copy()
    cleaned, count = vesk.clean_stray_pixels(labels)
    expected = np.where(original == 7, 1, 0).astype(np.int32)
    expected[0, 0] = -1
    assert count == 2 and np.array_equal(cleaned, expected)
    assert np.array_equal(labels, original)


def test_simd_setting_reaches_the_package_and_a_bad_one_prints_one_line():
    """VESK_SIMD is read by the library the package links, once per process."""
    script = ("import sys, vesk; image = vesk.read_image(sys.argv[1]); "
              "sys.stdout.buffer.write(vesk.segment(image, 20, 10).tobytes())")
    package_root = str(Path(vesk.__file__).resolve().parents[1])
    expected = (GOLDEN / "board_64x48_K20_w10" / "board_64x48.dat").read_bytes()
    for setting in ["scalar", "sse2", "avx512"]:
        env = dict(os.environ, VESK_SIMD=setting,
                   PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
        run = subprocess.run([sys.executable, "-c", script, str(GOLDEN / "board_64x48.png")],
                             env=env, capture_output=True, check=True)
        assert run.stdout == expected, setting
        lines = run.stderr.decode().splitlines()
        if setting == "avx512":
            assert len(lines) == 1 and lines[0].startswith(
                "vesk: VESK_SIMD=avx512 is not a kernel this build knows (scalar, sse2, avx2); using ")
        else:
            assert lines == [], setting


def test_version_is_the_project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    assert vesk.__version__ == re.search(r"project\(Vesk VERSION ([0-9.]+)", text).group(1)


IMAGE = random_image(12, 10, 3, 11)
LABELS = vesk.segment(IMAGE, 4, 10)
MISSING = "/nonexistent-folder/none.png"

BAD_INPUTS = [
    # (call, exception, words of the message)
    (lambda: vesk.segment(IMAGE.astype(np.float16)), TypeError, "uint8, not float16"),
    (lambda: vesk.segment(IMAGE.astype(np.int16)), TypeError, "uint8, not int16"),
    (lambda: vesk.segment([[1, 2], [3, 4]]), TypeError, "uint8, not int64"),
    (lambda: vesk.segment(IMAGE[0, 0]), ValueError, "not (3,)"),
    (lambda: vesk.segment(IMAGE[None]), ValueError, "not (1, 12, 10, 3)"),
    (lambda: vesk.segment(IMAGE[..., :2], colour_space="lab"), ValueError, "3 (RGB) or 4 (RGBA) channels, not 2"),
    (lambda: vesk.segment(np.zeros((4, 4, 17), np.uint8)), ValueError, "not 17"),
    (lambda: vesk.segment(IMAGE[:0]), ValueError, "image is empty (shape (0, 10, 3))"),
    (lambda: vesk.segment(np.zeros((3, 0), np.uint8)), ValueError, "image is empty"),
    (lambda: vesk.segment(IMAGE, 0), ValueError, "Error : number_of_superpixels must be at least 1"),
    (lambda: vesk.segment(IMAGE, -5), ValueError, "Error : number_of_superpixels must be at least 1"),
    (lambda: vesk.segment(IMAGE, 2.5), TypeError, "superpixels must be an integer"),
    (lambda: vesk.segment(IMAGE, 2**31), ValueError, "at most 2147483647"),
    (lambda: vesk.segment(IMAGE, 10, "10"), TypeError, "weight must be a real number"),
    (lambda: vesk.segment(IMAGE, 10, 1.0, threads=-1), ValueError, "threads must be at least 0"),
    (lambda: vesk.draw_contours(IMAGE, np.full(LABELS.shape, 2**31)), ValueError, "holds 2147483648"),
    (lambda: vesk.draw_contours(IMAGE, LABELS.astype(np.float32)), TypeError, "int32, not float32"),
    (lambda: vesk.draw_contours(IMAGE, LABELS.T), ValueError, "the image's shape (12, 10), not (10, 12)"),
    (lambda: vesk.draw_contours(IMAGE, LABELS.ravel()), ValueError, "labels must have shape (H, W)"),
    (lambda: vesk.draw_contours(IMAGE, LABELS, (256, 0, 0)), ValueError, "0 to 255, not 256"),
    (lambda: vesk.draw_contours(IMAGE, LABELS, (0, 0)), ValueError, "not enough values"),
    (lambda: vesk.read_image(GOLDEN / "board_64x48.png", threads=-1), ValueError, "threads must be at least 0"),
    (lambda: _vesk.read_image(os.fsencode(GOLDEN / "board_64x48.png"), -1), ValueError,
     "threads must be 0 (every CPU) or more, not -1"),
    (lambda: vesk.read_image(MISSING), OSError, f"Error while opening {MISSING}"),
    (lambda: vesk.read_image(REPO / "README.md"), OSError, "Error while opening"),
    (lambda: vesk.read_image(REPO / "tests"), OSError, "Error while opening"),
    (lambda: vesk.read_image(HOSTILE / "dicom_assertion.dcm"), OSError, "Error while opening"),
    (lambda: vesk.read_image(HOSTILE / "bomb_65535x65535.png"), MemoryError,
     "bomb_65535x65535.png is too large (65535 x 65535 pixels"),
    (lambda: vesk.read_image(HOSTILE / "bomb_30000x30000.jpg"), MemoryError, "is too large (30000 x 30000"),
    (lambda: vesk.segment(np.broadcast_to(np.uint8(0), (50000, 50000))), MemoryError,
     "Error : image of shape (50000, 50000) is too large (50000 x 50000 pixels"),
    (lambda: vesk.run_tool(MISSING, 10, 1.0, output_dir="/nonexistent-folder"), OSError, "Error while opening"),
    (lambda: vesk.run_tool(GOLDEN / "board_64x48.png", 0), ValueError, "number_of_superpixels must be at least 1"),
    (lambda: vesk.run_tool(GOLDEN / "board_64x48.png", 20, 10.0, output_dir="/nonexistent-folder"), OSError,
     "Error while saving /nonexistent-folder/board_64x48_vemo.png"),
    (lambda: vesk.save_labels("/nonexistent-folder/x.dat", LABELS), OSError,
     "Error while saving /nonexistent-folder/x.dat"),
    (lambda: vesk.save_labels("/tmp/x.dat", LABELS.astype(np.uint32) - 1), ValueError, "holds 4294967295"),
    (lambda: vesk.save_labels("/tmp/x.dat", LABELS[:0]), ValueError, "labels are empty"),
    (lambda: vesk.load_labels(MISSING, 3, 4), OSError, "No such file"),
    (lambda: vesk.load_labels(GOLDEN / "board_64x48_K20_w10" / "board_64x48.dat", 64, 47), ValueError,
     "holds more than that, not 4 x 64 x 47 bytes"),
    (lambda: vesk.load_labels(GOLDEN / "board_64x48_K20_w10" / "board_64x48.dat", 64, 49), ValueError,
     "holds 12288 bytes, not 4 x 64 x 49 bytes"),
    (lambda: vesk.load_labels(GOLDEN / "board_64x48_K20_w10" / "board_64x48.dat", 0, 48), ValueError,
     "width must be at least 1"),
    (lambda: vesk.save_adjacency("/tmp/a.txt", LABELS, 65536), ValueError,
     "Error : too many labels for an adjacency matrix (65536, at most 65535)"),
    (lambda: vesk.save_adjacency("/nonexistent-folder/a.txt", LABELS, 4), OSError, "Error while saving"),
    (lambda: vesk.adjacency(LABELS, -1), ValueError, "n must be at least 0"),
    (lambda: vesk.adjacency(np.array([[70000]], np.int32)), ValueError, "too many labels"),
    (lambda: vesk.adjacency(LABELS.astype(bool)), TypeError, "int32, not bool"),
    (lambda: vesk.clean_stray_pixels(LABELS[0]), ValueError, "labels must have shape (H, W), not (10,)"),
]


@pytest.mark.parametrize("call,exception,words", BAD_INPUTS, ids=[words for _, _, words in BAD_INPUTS])
def test_bad_input_raises_a_python_exception(call, exception, words):
    with pytest.raises(exception) as raised:
        call()
    assert words in str(raised.value)


def test_a_missing_input_raises_file_not_found_with_errno_and_name(tmp_path):
    missing = tmp_path / "missing.png"
    for call in (lambda: vesk.read_image(missing), lambda: vesk.run_tool(missing, output_dir=tmp_path)):
        with pytest.raises(FileNotFoundError) as raised:
            call()
        assert raised.value.errno == errno.ENOENT
        assert raised.value.filename == str(missing)
        assert raised.value.strerror == f"Error while opening {missing}"


def test_a_directory_raises_is_a_directory_error(tmp_path):
    with pytest.raises(IsADirectoryError) as raised:
        vesk.read_image(tmp_path)
    assert (raised.value.errno, raised.value.filename) == (errno.EISDIR, str(tmp_path))


def special_file(tmp_path, kind):
    """A FIFO, a listening socket, a device or a directory named like an image."""
    path = tmp_path / f"{kind}.png"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(path))
        server.listen()
        return path, server
    elif kind == "directory":
        path.mkdir()
    else:
        return Path("/dev/null"), None
    return path, None


def unblock_after(path, seconds):
    """Opens the FIFO's write end once the deadline has passed, so a reader
    that waits for one is let go and the test fails instead of hanging."""
    done = threading.Event()

    def writer():
        if done.wait(seconds):
            return
        while not done.is_set():
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
            done.wait(0.05)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    return done


@pytest.mark.parametrize("kind,code", [("fifo", errno.ESPIPE), ("socket", errno.ENXIO),
                                       ("device", errno.ENODEV), ("directory", errno.EISDIR)])
def test_an_input_that_is_no_regular_file_raises_at_once(tmp_path, kind, code):
    path, keep = special_file(tmp_path, kind)
    calls = {
        "read_image": lambda: vesk.read_image(path),
        "run_tool": lambda: vesk.run_tool(path, output_dir=tmp_path),
        "load_labels": lambda: vesk.load_labels(path, 4, 4),
    }
    try:
        for name, call in calls.items():
            done = unblock_after(path, 5.0) if kind == "fifo" else threading.Event()
            start = time.monotonic()
            try:
                with pytest.raises(OSError) as raised:
                    call()
            finally:
                done.set()
            assert time.monotonic() - start < 4.0, name
            # A socket refuses to be opened, before its type is looked at.
            assert raised.value.errno == code, name
            assert raised.value.filename == str(path), name
    finally:
        if keep is not None:
            keep.close()


@pytest.mark.skipif(os.geteuid() == 0, reason="a file's mode does not keep root from reading it")
def test_an_unreadable_input_raises_permission_error(tmp_path):
    locked = tmp_path / "locked.png"
    shutil.copy(GOLDEN / "board_64x48.png", locked)
    locked.chmod(0)
    with pytest.raises(PermissionError) as raised:
        vesk.read_image(locked)
    assert (raised.value.errno, raised.value.filename) == (errno.EACCES, str(locked))


def test_a_file_that_is_no_image_raises_a_plain_os_error_with_the_line():
    with pytest.raises(OSError) as raised:
        vesk.read_image(REPO / "README.md")
    assert type(raised.value) is OSError and raised.value.errno is None
    assert str(raised.value) == f"Error while opening {REPO / 'README.md'}"


@pytest.mark.parametrize("call", [
    lambda: vesk.read_image(HOSTILE / "bomb_30000x30000.tiff"),
    # Not read in bands (its header leads to no data), so it must fit whole.
    lambda: vesk.run_tool(HOSTILE / "bomb_30000x30000.tiff", 10, output_dir="/nonexistent-folder"),
], ids=["read_image", "run_tool"])
def test_an_image_too_large_raises_memory_error_with_the_line(call):
    with pytest.raises(MemoryError) as raised:
        call()
    assert re.fullmatch(r"Error : image .* is too large \(.*\)", str(raised.value))


def test_a_failed_save_raises_the_error_of_its_errno_naming_the_output(tmp_path):
    folder = tmp_path / "no-such-folder"
    contours = str(folder / "board_64x48_vemo.png")
    for call, output in [
        (lambda: vesk.run_tool(GOLDEN / "board_64x48.png", 20, 10.0, output_dir=folder), contours),
        (lambda: vesk.save_labels(folder / "x.dat", LABELS), str(folder / "x.dat")),
    ]:
        with pytest.raises(FileNotFoundError) as raised:
            call()
        assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, output)
        assert raised.value.strerror == f"Error while saving {output}"


def test_nothing_is_written_on_failure(tmp_path):
    existing = tmp_path / "labels.dat"
    existing.write_bytes(b"keep")
    with pytest.raises(TypeError):
        vesk.save_labels(existing, LABELS.astype(np.float64))
    with pytest.raises(OSError):
        vesk.run_tool(tmp_path / "missing.png", 10, 1.0, output_dir=tmp_path)
    with pytest.raises(OSError):
        vesk.save_labels(tmp_path / "no-such-folder" / "labels.dat", LABELS)
    assert existing.read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == ["labels.dat"]


def test_file_names_in_any_encoding(tmp_path):
    name = os.fsdecode(b"caf\xe9 \xff.png")  # not UTF-8: held as surrogate escapes
    shutil.copy(GOLDEN / "board_64x48.png", tmp_path / name)
    image = vesk.read_image(tmp_path / name)
    assert np.array_equal(image, vesk.read_image(os.fsencode(tmp_path / name)))
    written = vesk.run_tool(tmp_path / name, 20, 10, output_dir=tmp_path)
    assert written[1] == str(tmp_path / os.fsdecode(b"caf\xe9 \xff.dat"))
    assert Path(written[1]).read_bytes() == (GOLDEN / "board_64x48_K20_w10" / "board_64x48.dat").read_bytes()
    missing = tmp_path / os.fsdecode(b"missing \xe9.png")
    with pytest.raises(OSError) as raised:
        vesk.read_image(missing)
    assert raised.value.strerror == f"Error while opening {missing}"
    assert raised.value.filename == str(missing)
