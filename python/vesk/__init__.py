"""Superpixels for NumPy images, with exactly the labels of the ``vesk`` tool.

Images are NumPy arrays of ``uint8``: ``(H, W, 3)`` RGB as Pillow, imageio and
``vesk.read_image`` give them, ``(H, W, 4)`` RGBA (alpha is ignored, as the
tool ignores it) or ``(H, W)`` grey. Labels are ``int32`` arrays of shape
``(H, W)`` holding 0 .. n-1.

>>> import vesk
>>> image = vesk.read_image("photo.jpg")
>>> labels = vesk.segment(image, 400, 10.0)
>>> outlined = vesk.draw_contours(image, labels)

``vesk.segment(vesk.read_image(p), k, w)`` is byte for byte the label file that
``vesk p k w`` writes. Every call that touches pixels releases the GIL, so
threads of one process can segment several images at once.

The tool's refusals come as exceptions by their kind: a file that cannot be
opened, read or saved raises OSError made as ``OSError(errno, line, path)``,
so it is the subclass of its errno (FileNotFoundError, PermissionError,
IsADirectoryError, ...) with the tool's line as ``strerror`` and the file as
``filename``; a file that is read but holds no image the tool takes raises
a plain OSError whose message is the line. An image too large for the
memory and a failed allocation raise MemoryError, a value out of range
ValueError, each with the tool's line as its message. A path with a NUL
byte raises ValueError, as ``open()`` does, before any file is touched.

A file the decoder warns of (a cut-off JPEG, a PNG chunk it distrusts) is
read as the tool reads it, and each of the decoder's lines is issued as an
``ImageWarning`` (``warnings.warn``) naming the file: "PATH: Premature end
of JPEG file". Turn them into errors with
``warnings.simplefilter("error", vesk.ImageWarning)``.
"""

import errno
import numbers
import operator
import os
import stat
import warnings
from typing import Dict, Optional, Tuple, Union

import numpy as np

from . import _vesk
from ._vesk import __version__

__all__ = [
    "__version__",
    "segment",
    "read_image",
    "draw_contours",
    "save_labels",
    "load_labels",
    "save_adjacency",
    "adjacency",
    "clean_stray_pixels",
    "run_tool",
    "metrics",
    "ImageWarning",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_INT_MAX = 2**31 - 1


class ImageWarning(UserWarning):
    """The decoder warned of an image file it still decoded: the file is damaged
    (a cut-off JPEG comes out partly grey) or not quite what its format allows."""


def _warn_of(path: bytes, lines) -> None:
    # The file's name in the text, so that the default filter, which shows
    # a text once per place, shows every damaged file.
    for line in lines:
        warnings.warn(f"{os.fsdecode(path)}: {line}", ImageWarning, stacklevel=3)


def _count(value, name: str, lowest: int) -> int:
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if count > _INT_MAX:
        raise ValueError(f"{name} must be at most {_INT_MAX}, not {count}")
    if count < lowest:
        if name == "superpixels":
            raise ValueError("Error : number_of_superpixels must be at least 1")
        raise ValueError(f"{name} must be at least {lowest}, not {count}")
    return count


def _weight(value) -> float:
    if not isinstance(value, numbers.Real):
        raise TypeError(f"weight must be a real number, not {type(value).__name__}")
    return float(value)


def _path(path: PathLike) -> bytes:
    # The file system would take the path up to its first NUL; open() refuses it the same way.
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def _open_regular(path: PathLike):
    """Opens a regular file for reading, without waiting on a FIFO's writer or a device."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        mode = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(mode):
            code = (errno.EISDIR if stat.S_ISDIR(mode)
                    else errno.ESPIPE if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) else errno.ENODEV)
            raise OSError(code, "not a regular file", os.fsdecode(path))
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def segment(image, superpixels: int = 100, weight: float = 10.0, *, threads: int = 0) -> np.ndarray:
    """Divides an image into about ``superpixels`` compact, 8-connected regions.

    Returns an ``int32`` array of shape ``(H, W)`` with labels 0 .. n-1,
    identical to the label file the tool writes for the same pixels, count and
    weight. ``image`` is ``(H, W, 3)`` RGB, ``(H, W, 4)`` RGBA or ``(H, W)``
    grey ``uint8`` in any memory layout (slices, transposes, Fortran order and
    read-only arrays are read in place). A larger ``weight`` gives more
    compact regions; 0 lets colour alone decide; a negative weight acts like
    its absolute value, and NaN or infinite weights are taken as the tool
    takes them. ``threads`` is the number of threads of this one call: 0 means
    every CPU the process may use, shared among the calls of this module
    running when it starts. The result is the same at any count.

    Raises TypeError for a dtype other than uint8 (any dtype object of kind
    unsigned and size 1 is uint8, an unpickled one among them), ValueError for a wrong
    shape, an empty image or ``superpixels < 1``, MemoryError when the run
    would not fit in memory (the tool's memory rule).

    >>> labels = vesk.segment(vesk.read_image("photo.jpg"), 400, 10.0)
    >>> count = int(labels.max()) + 1   # the superpixels made, near 400
    """
    return _vesk.segment(np.asarray(image), _count(superpixels, "superpixels", 1), _weight(weight),
                         _count(threads, "threads", 0))


def read_image(path: PathLike, *, threads: int = 0) -> np.ndarray:
    """Reads an image file exactly as the tool does; returns ``(H, W, 3)`` uint8 RGB.

    A JPEG file is decoded on up to ``threads`` threads, counted as for
    ``segment`` (0: every CPU, shared among the calls running when it
    starts); the pixels are the same at any count.

    The tool's refusals apply: a missing or unreadable file raises the
    OSError of its errno (FileNotFoundError, PermissionError, ...), a DICOM
    file or one that cannot be decoded a plain OSError, each with the line
    "Error while opening PATH"; an image too large for the memory available
    (a decompression bomb among them, caught from the header before
    decoding) raises MemoryError with the tool's line. A grey file gives its
    value in all three channels; alpha is dropped. What the decoder warns of
    is issued as ImageWarning, and the image is returned all the same.

    >>> image = vesk.read_image("photo.png")
    >>> image.shape
    (480, 640, 3)
    """
    encoded = _path(path)
    image, lines = _vesk.read_image(encoded, _count(threads, "threads", 0))
    _warn_of(encoded, lines)
    return image


def draw_contours(image, labels: np.ndarray, colour: Tuple[int, int, int] = (255, 0, 0)) -> np.ndarray:
    """Returns a new ``(H, W, 3)`` RGB image with the segment boundaries painted.

    The drawing is the tool's: with the default pure red and the labels of
    ``segment``, the result equals the pixels of the tool's ``BASE_vemo.png``.
    ``image`` takes the forms ``segment`` takes (a grey image comes back as
    RGB); ``labels`` is an ``int32`` array of the image's height and width.

    >>> outlined = vesk.draw_contours(image, vesk.segment(image, 200))
    >>> PIL.Image.fromarray(outlined).save("outlined.png")
    """
    red, green, blue = (operator.index(part) for part in colour)
    return _vesk.draw_contours(np.asarray(image), labels, red, green, blue)


def save_labels(path: PathLike, labels: np.ndarray) -> None:
    """Writes labels as the tool's label file: raw native-endian int32, row-major, no header.

    An existing file is replaced only by a complete new one; a file that
    cannot be written raises the OSError of its errno ("Error while saving
    PATH", e.g. FileNotFoundError for a missing directory).

    >>> vesk.save_labels("photo.dat", labels)
    """
    _vesk.save_labels(_path(path), labels)


def load_labels(path: PathLike, width: int, height: int) -> np.ndarray:
    """Reads a label file of ``width`` x ``height`` labels; returns ``(height, width)`` int32.

    Raises OSError when the file cannot be read, at once for anything but a
    regular file (IsADirectoryError for a directory, OSError with errno
    ESPIPE for a FIFO or socket, ENODEV for a device), and ValueError when it
    does not hold exactly 4 x width x height bytes.

    >>> labels = vesk.load_labels("photo.dat", 640, 480)
    """
    width = _count(width, "width", 1)
    height = _count(height, "height", 1)
    _path(path)
    with _open_regular(path) as file:
        data = file.read(4 * width * height + 1)
    if len(data) != 4 * width * height:
        size = "more than that" if len(data) > 4 * width * height else f"{len(data)} bytes"
        raise ValueError(f"{os.fsdecode(path)} holds {size}, not 4 x {width} x {height} bytes of labels")
    return np.frombuffer(data, dtype=np.int32).reshape(height, width).copy()


def save_adjacency(path: PathLike, labels: np.ndarray, n: int) -> None:
    """Writes which of the labels 0 .. n-1 touch, as the tool kit's text export.

    Line r lists label r-1 and then its neighbours, all 1-based, by the tool
    kit's 2x2-block rule (see ``adjacency``). It prints the tool kit's
    progress lines on standard output. More than 65535 labels raise
    ValueError; a file that cannot be written raises OSError.

    >>> vesk.save_adjacency("photo_adjacency.txt", labels, int(labels.max()) + 1)
    """
    _vesk.save_adjacency(_path(path), labels, _count(n, "n", 0))


def adjacency(labels: np.ndarray, n: Optional[int] = None) -> np.ndarray:
    """Returns an ``n`` x ``n`` bool matrix of which labels touch.

    The tool kit's rule: every 2x2 block of the map marks its top-left label
    as touching the other three, both ways, so pairs that meet only along the
    other diagonal, only in the last row or only in the last column are not
    marked. The diagonal is False; labels outside 0 .. n-1 are ignored. ``n``
    defaults to the largest label plus one; at most 65535.

    >>> touching = vesk.adjacency(labels)
    >>> neighbours_of_3 = np.flatnonzero(touching[3])
    """
    return _vesk.adjacency(labels, -1 if n is None else _count(n, "n", 0))


def clean_stray_pixels(labels: np.ndarray) -> Tuple[np.ndarray, int]:
    """The tool kit's stray-pixel clean-up and renumbering, on a copy.

    Every interior pixel that shares its label with none of its 8 neighbours
    takes the label of its left neighbour; then the labels are renumbered
    0 .. count-1 in order of first appearance (negative labels stay). Returns
    the new labels and count.

    >>> cleaned, count = vesk.clean_stray_pixels(labels)
    """
    return _vesk.clean_stray_pixels(labels)


def run_tool(image_path: PathLike, superpixels: int = 100, weight: float = 10.0, *,
             output_dir: PathLike = ".", threads: int = 0) -> Tuple[str, str]:
    """Does the tool's whole job on one file; returns the paths it wrote.

    Writes ``BASE_vemo.png`` and ``BASE.dat`` into ``output_dir`` byte for
    byte as ``vesk image_path superpixels weight`` writes them into its
    working directory, with the tool's refusals as exceptions (OSError or
    its subclass for the errno, MemoryError, ValueError, with the tool's
    line; see the module's documentation). ``threads`` as for ``segment``.
    What the decoder warns of is issued as ImageWarning, as by ``read_image``.

    >>> vesk.run_tool("photo.jpg", 400, 10.0, output_dir="out")
    ('out/photo_vemo.png', 'out/photo.dat')
    """
    image = _path(image_path)
    contour_name, label_name = _vesk.output_names(image)
    folder = os.fsdecode(_path(output_dir))
    contour_file = os.path.join(folder, contour_name)
    label_file = os.path.join(folder, label_name)
    lines = _vesk.run_tool(image, _count(superpixels, "superpixels", 1), _weight(weight),
                           os.fsencode(contour_file), os.fsencode(label_file), _count(threads, "threads", 0))
    _warn_of(image, lines)
    return contour_file, label_file


def _label_array(value, name: str) -> np.ndarray:
    array = np.asarray(value)
    if not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"{name} must be an integer array, not {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"{name} must have shape (H, W), not {array.shape}")
    if array.size and array.dtype.itemsize >= 4 and array.dtype != np.int32:
        low, high = int(array.min()), int(array.max())
        if low < -1 or high > _INT_MAX:
            raise ValueError(f"{name} holds {low if low < -1 else high}; labels are -1 (not counted) to {_INT_MAX}")
    return np.ascontiguousarray(array, dtype=np.int32)


def metrics(labels, ground_truth, *, image=None, tolerance: int = 2,
            threads: int = 0) -> Dict[str, Union[float, int]]:
    """Scores superpixel labels against one or more ground-truth labellings.

    ``labels`` and each ground truth are integer arrays of shape ``(H, W)``;
    label -1 marks a pixel that is not counted, in either map. ``ground_truth``
    is one such array or a list of them: each is scored and the figures are
    their mean. ``image`` (the forms ``segment`` takes, of the same height and
    width) adds the explained variation. ``tolerance`` is the Chebyshev
    radius in pixels within which a boundary counts as found. Returns a dict
    with ``boundary_recall``, ``boundary_precision``,
    ``undersegmentation_error``, ``undersegmentation_error_lev``, ``asa``,
    ``explained_variation`` (only with ``image``), ``compactness``,
    ``contour_density`` (floats) and ``superpixels`` (the distinct labels of
    at least 0), in that order. docs/metrics.md gives every definition.
    ``threads`` as for ``segment``; the figures are the same at any count.

    Raises TypeError for a non-integer map, ValueError for maps of different
    sizes, a label below -1 or a negative tolerance.

    >>> labels = vesk.segment(image, 400)
    >>> vesk.metrics(labels, truth)["boundary_recall"]
    0.93...
    """
    truths = [ground_truth] if isinstance(ground_truth, np.ndarray) else list(ground_truth)
    return _vesk.metrics(_label_array(labels, "labels"),
                         [_label_array(truth, "ground_truth") for truth in truths],
                         None if image is None else np.asarray(image), _count(tolerance, "tolerance", 0),
                         _count(threads, "threads", 0))
