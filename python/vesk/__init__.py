"""Superpixels for NumPy images, with exactly the labels of the ``vesk`` tool.

Images are NumPy arrays: ``(H, W, 3)`` RGB as Pillow, imageio and
``vesk.read_image`` give them, ``(H, W, 4)`` RGBA (alpha is ignored, as the
tool ignores it) or ``(H, W)`` grey, all ``uint8``; ``segment`` also takes
``uint16``, ``float32`` and ``float64`` and 1 to 16 channels. Labels come as
``int32`` arrays of shape ``(H, W)`` holding 0 .. n-1 (-1 outside a mask);
every function that takes labels takes any integer dtype.

>>> import vesk
>>> image = vesk.read_image("photo.jpg")
>>> labels = vesk.segment(image, 400, 10.0)
>>> outlined = vesk.draw_contours(image, labels)
>>> stats = vesk.segment_stats(labels, image)     # one row per label: pixels, centroid, box, colour, ...
>>> graph = vesk.adjacency(labels)                # which labels touch, across a side or a corner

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
    "segment_volume",
    "read_image",
    "draw_contours",
    "save_labels",
    "load_labels",
    "save_adjacency",
    "adjacency",
    "boundaries",
    "segment_stats",
    "mean_colour",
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


_COLOUR_SPACES = {None: "automatic", "lab": "lab", "none": "none"}


def _flag(value, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return bool(value)


def _factor(value) -> float:
    if not isinstance(value, numbers.Real):
        raise TypeError(f"min_size_factor must be a real number, not {type(value).__name__}")
    factor = float(value)
    if not (factor >= 0.0 and factor != float("inf")):
        raise ValueError(f"min_size_factor must be finite and at least 0, not {factor}")
    return factor


def _colour_space(value) -> str:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"colour_space must be None, 'lab' or 'none', not {type(value).__name__}")
    if value not in _COLOUR_SPACES:
        raise ValueError(f"colour_space must be None, 'lab' or 'none', not {value!r}")
    return _COLOUR_SPACES[value]


def segment(image, superpixels: int = 100, weight: float = 10.0, *, mask=None, iterations: int = 10,
            min_size_factor: float = 0.25, enforce_connectivity: bool = True, adaptive: bool = False,
            start_label: int = 0, colour_space: Optional[str] = None, threads: int = 0) -> np.ndarray:
    """Divides an image into about ``superpixels`` compact, 8-connected regions.

    Returns an ``int32`` array of shape ``(H, W)``. With the defaults the
    labels are 0 .. n-1, identical to the label file the tool writes for the
    same pixels, count and weight.

    ``image`` is ``uint8``, ``uint16``, ``float32`` or ``float64`` of shape
    ``(H, W)`` or ``(H, W, C)`` with 1 to 16 channels, in any memory layout
    (slices, transposes, Fortran order, read-only and broadcast arrays are
    read in place). ``colour_space`` None picks the tool's Lab conversion for
    1 (grey), 3 (RGB) and 4 (RGBA, alpha ignored) channels and ``"none"``
    for any other count; ``"lab"`` asks for Lab (1, 3 or 4 channels),
    ``"none"`` takes the distance on the channel values as they are. For Lab
    a ``uint16`` value v counts as v / 257 on the 8-bit scale and a float f as
    f * 255, clamped to [0, 1] first: ``257 * image`` and ``image / 255.0``
    give the labels of the ``uint8`` image. Floats must be finite.

    A larger ``weight`` gives more compact regions. It must be finite and
    above 0, except in the tool's own run (a ``uint8`` image of 1, 3 or 4
    channels with every other option at its default), which takes any weight
    as the tool does: 0 lets colour alone decide, a negative weight acts like
    its absolute value, NaN and infinities segment as with the tool.

    ``mask`` (bool or uint8, ``(H, W)``, non-zero inside) limits the
    segmentation to the pixels inside: about ``superpixels`` segments fall
    inside, every label is one 8-connected region inside, and pixels outside
    get -1. ``iterations`` is the number of assignment and update rounds.
    A connected piece of at most ``floor(nominal size * min_size_factor)``
    pixels is absorbed into a neighbour (0 absorbs nothing).
    ``enforce_connectivity=False`` returns the clustering's cluster numbers as
    they are: a number can then cover several pieces, and a pixel no cluster
    reached is -1. ``adaptive=True`` gives each cluster its own colour
    normaliser (the largest colour distance of its pixels in the last round,
    starting at weight squared) instead of one fixed weight.
    ``start_label`` is added to every label but -1. ``threads`` is the number
    of threads of this one call: 0 means every CPU the process may use,
    shared among the calls of this module running when it starts. The result
    is the same at any count.

    Raises TypeError for another dtype (any dtype object of the same kind,
    size and the machine's byte order is taken, an unpickled one among
    them) or an argument of the wrong type, ValueError for a wrong shape, an
    empty image, ``superpixels < 1``, a value out of range, or a float that
    is not finite, MemoryError when the run would not fit in memory (the
    tool's memory rule).

    >>> labels = vesk.segment(vesk.read_image("photo.jpg"), 400, 10.0)
    >>> count = int(labels.max()) + 1   # the superpixels made, near 400
    >>> inside = vesk.segment(scan, 200, mask=tissue > 0, start_label=1)   # 0 stays free; -1 outside
    """
    return _vesk.segment(np.asarray(image), _count(superpixels, "superpixels", 1), _weight(weight),
                         None if mask is None else np.asarray(mask), _count(iterations, "iterations", 1),
                         _factor(min_size_factor), _flag(enforce_connectivity, "enforce_connectivity"),
                         _flag(adaptive, "adaptive"), _count(start_label, "start_label", 0),
                         _colour_space(colour_space), _count(threads, "threads", 0))


def segment_volume(volume, superpixels: int = 100, weight: float = 10.0, *, spacing=(1.0, 1.0, 1.0),
                   mask=None, iterations: int = 10, min_size_factor: float = 0.25,
                   enforce_connectivity: bool = True, adaptive: bool = False, start_label: int = 0,
                   colour_space=None, threads: int = 0) -> np.ndarray:
    """Divides a volume into about ``superpixels`` compact, 26-connected supervoxels.

    ``volume`` is ``(D, H, W)`` or ``(D, H, W, C)`` (1 to 16 channels) of
    uint8, uint16, float32 or float64, in any memory layout. Returns an
    ``int32`` array of shape ``(D, H, W)``: labels ``start_label`` .. in the
    raster order (slice, row, column) of their first voxels, -1 outside
    ``mask``. ``spacing`` is the distance between voxels along (z, y, x);
    only its ratios count, and a thicker slice gives fewer, flatter layers of
    supervoxels. ``mask`` is a bool or uint8 array of shape ``(D, H, W)``
    (non-zero inside). ``colour_space`` is None (Lab for 1, 3 or 4 channels,
    the values as they are for other counts), ``"lab"`` or ``"none"``, with
    every dtype taken as ``segment`` takes it. The other options are ``vesk::segment``'s (docs/library.md).
    A volume of one slice gives the labels of the same image in 2-D exactly,
    whatever its z spacing. The labels are the same at every thread count.

    Raises TypeError for another dtype or a mask that is not bool or uint8,
    ValueError for a wrong shape, an empty volume, a spacing that is not
    finite and above 0 (or a y or z spacing beyond a million times the x
    spacing either way), a value that is not finite, Lab asked of 2 or
    more than 4 channels, and every option the library refuses; MemoryError when the run would not fit in memory.

    >>> labels = vesk.segment_volume(stack, 500, 10.0, spacing=(4.0, 1.0, 1.0))
    """
    sides = tuple(spacing) if isinstance(spacing, (tuple, list, np.ndarray)) else None
    if sides is None or not all(isinstance(side, numbers.Real) for side in sides):
        raise TypeError(f"spacing must be three real numbers (z, y, x), not {spacing!r}")
    if len(sides) != 3:
        raise ValueError(f"spacing must be three numbers (z, y, x), not {len(sides)}")
    return _vesk.segment_volume(np.asarray(volume), _count(superpixels, "superpixels", 1), _weight(weight),
                                tuple(float(side) for side in sides), mask, _count(iterations, "iterations", 1),
                                _factor(min_size_factor), _flag(enforce_connectivity, "enforce_connectivity"),
                                _flag(adaptive, "adaptive"), _count(start_label, "start_label", 0),
                                _colour_space(colour_space), _count(threads, "threads", 0))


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
    ``image`` is ``uint8`` ``(H, W, 3)`` RGB, ``(H, W, 4)`` RGBA or
    ``(H, W)`` grey (which comes back as RGB); ``labels`` is an integer array
    of the image's height and width (see ``boundaries`` for the pixels painted;
    -1 is a label like any other, so the edge of a mask is painted).

    >>> outlined = vesk.draw_contours(image, vesk.segment(image, 200))
    >>> PIL.Image.fromarray(outlined).save("outlined.png")
    """
    red, green, blue = (operator.index(part) for part in colour)
    return _vesk.draw_contours(np.asarray(image), _label_array(labels, "labels"), red, green, blue)


def save_labels(path: PathLike, labels: np.ndarray) -> None:
    """Writes labels as the tool's label file: raw native-endian int32, row-major, no header.

    ``labels`` may have any integer dtype whose values fit in int32; they are
    written as int32.

    An existing file is replaced only by a complete new one; a file that
    cannot be written raises the OSError of its errno ("Error while saving
    PATH", e.g. FileNotFoundError for a missing directory).

    >>> vesk.save_labels("photo.dat", labels)
    """
    _vesk.save_labels(_path(path), _label_array(labels, "labels"))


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
    _vesk.save_adjacency(_path(path), _label_array(labels, "labels"), _count(n, "n", 0))


_ADJACENCY_RULES = ("8-connected", "blocks")


def adjacency(labels: np.ndarray, n: Optional[int] = None, *, rule: str = "8-connected") -> np.ndarray:
    """Returns an ``n`` x ``n`` bool matrix of which labels touch.

    ``rule="8-connected"`` marks every pair of labels whose pixels meet across
    a side or a corner: the graph whose degrees are the ``neighbours`` of
    ``segment_stats`` and of the batch tool's ``BASE_segments.csv``.
    ``rule="blocks"`` is the tool kit's rule, the marks of ``save_adjacency``:
    every 2x2 block of the map marks its top-left label as touching the other
    three, both ways, so pairs that meet only along the other diagonal, only
    in the last row or only in the last column are not marked. Either way
    the matrix is symmetric, the diagonal is False, and labels outside
    0 .. n-1 (-1 outside a mask among them) touch nothing. ``n`` defaults to
    the largest label plus one; at most 65535. ``labels`` is an integer array.

    >>> touching = vesk.adjacency(labels)
    >>> neighbours_of_3 = np.flatnonzero(touching[3])
    """
    if rule not in _ADJACENCY_RULES:
        raise ValueError(f"rule must be '8-connected' or 'blocks', not {rule!r}")
    return _vesk.adjacency(_label_array(labels, "labels"), -1 if n is None else _count(n, "n", 0), rule)


def boundaries(labels: np.ndarray) -> np.ndarray:
    """Returns a bool ``(H, W)`` array of the pixels the tool paints as boundaries.

    Exactly the pixels ``draw_contours`` paints for these labels (and the tool
    paints in ``BASE_vemo.png``): a pixel is painted when at least two of its
    8 neighbours carry another label and were not painted before it in raster
    order, which keeps the line one pixel thick. -1 is a label like any other.
    A ``(D, H, W)`` volume of labels gives a ``(D, H, W)`` array: each slice's
    boundary voxels by that rule on the slice alone (the pages of the batch
    tool's ``BASE_vemo.tif``), so a face between two slices is not marked.

    >>> edges = vesk.boundaries(labels)
    >>> image[edges] = (255, 255, 0)
    """
    array = np.asarray(labels)
    if array.ndim == 3:
        depth, height, width = array.shape
        volume = _label_array(array.reshape(depth * height, width), "labels").reshape(array.shape)
        marks = np.zeros(array.shape, dtype=bool)
        for z in range(array.shape[0]):
            marks[z] = _vesk.boundaries(np.ascontiguousarray(volume[z]))
        return marks
    return _vesk.boundaries(_label_array(labels, "labels"))


def _figures_arguments(labels, image):
    return _label_array(labels, "labels", -1), np.asarray(image)


def segment_stats(labels: np.ndarray, image) -> np.ndarray:
    """Figures of every segment, as a NumPy structured array with one row per label.

    Row i is label i, for 0 .. the largest label (a label no pixel carries has
    ``pixels`` 0, means and centroids 0, a bounding box of -1 and no
    neighbours). The fields are the columns of the batch tool's
    ``BASE_segments.csv``, computed by the same library function, at full
    precision: ``label``, ``pixels`` (uint64), ``centroid_x``, ``centroid_y``
    (the mean column and row), ``min_x``, ``min_y``, ``max_x``, ``max_y``
    (the inclusive bounding box), ``mean_red``, ``mean_green``, ``mean_blue``,
    ``lab_l``, ``lab_a``, ``lab_b`` (the mean of the engine's Lab, a and b
    with its +128 offset) and ``neighbours`` (how many labels touch it across
    a side or a corner). Pixels labelled -1 (outside a mask) count in no row
    and touch nothing. ``labels`` is an integer array of -1 and more, ``image``
    the ``uint8`` forms of ``draw_contours``, of the same height and width.

    A ``(D, H, W)`` volume of labels, with ``image`` of ``(D, H, W)``,
    ``(D, H, W, 3)`` or ``(D, H, W, 4)``, gives the same figures over voxels,
    with three more fields for the third axis: ``centroid_z`` (the mean
    slice) after ``centroid_y``, and ``min_z``, ``max_z`` after ``max_y``;
    ``pixels`` counts voxels, and ``neighbours`` the labels that touch it
    across a face, an edge or a corner (the 26 neighbours, the volume
    engine's connectivity).

    >>> stats = vesk.segment_stats(labels, image)
    >>> large = stats[stats["pixels"] > 500]["label"]
    """
    array = np.asarray(labels)
    if array.ndim == 3:
        return _volume_stats(array, np.asarray(image))
    return _vesk.segment_stats(*_figures_arguments(labels, image))


def _volume_stats(labels: np.ndarray, image: np.ndarray) -> np.ndarray:
    depth, height, width = labels.shape
    if image.ndim not in (3, 4) or image.shape[:3] != labels.shape:
        raise ValueError(f"image must have shape ({depth}, {height}, {width}) or ({depth}, {height}, {width}, C) "
                         f"for labels of {labels.shape}, not {image.shape}")
    # The colour figures do not depend on where a voxel lies, and the slices
    # one under another are the volume in raster order: the library's own
    # figures of that tall image are the volume's, sums in the same order.
    tall_labels = labels.reshape(depth * height, width)
    tall_image = image.reshape((depth * height, width) + image.shape[3:])
    flat = _vesk.segment_stats(*_figures_arguments(tall_labels, tall_image))
    # Each z field follows its y field: centroid_z, min_z, max_z.
    fields = []
    for name in flat.dtype.names:
        fields.append((name, flat.dtype[name]))
        if name in ("centroid_y", "min_y", "max_y"):
            fields.append((name[:-1] + "z", flat.dtype[name]))
    dtype = np.dtype(fields)
    stats = np.zeros(flat.shape, dtype=dtype)
    for name in flat.dtype.names:
        stats[name] = flat[name]
    count = len(flat)
    flat_labels = tall_labels.ravel()
    inside = flat_labels >= 0
    z, y, _ = np.indices(labels.shape).reshape(3, -1)
    kept = flat_labels[inside]
    pixels = stats["pixels"].astype(np.float64)
    seen = pixels > 0
    for axis, values in (("y", y[inside]), ("z", z[inside])):
        # Whole numbers summed exactly, divided once, as the library's centroids.
        sums = np.bincount(kept, weights=values, minlength=count)
        stats["centroid_" + axis] = np.where(seen, sums / np.where(seen, pixels, 1), 0.0)
        low = np.full(count, np.iinfo(np.int64).max)
        high = np.full(count, -1, dtype=np.int64)
        np.minimum.at(low, kept, values)
        np.maximum.at(high, kept, values)
        stats["min_" + axis] = np.where(seen, low, -1)
        stats["max_" + axis] = high
    stats["neighbours"] = _volume_neighbour_counts(labels, count)
    return stats


def _volume_neighbour_counts(labels: np.ndarray, count: int) -> np.ndarray:
    """How many other labels each label meets among its voxels' 26 neighbours."""
    pairs = []
    depth, height, width = labels.shape
    # Half of the 26 offsets: each touching pair of voxels is met once.
    offsets = [(dz, dy, dx) for dz in (0, 1) for dy in (-1, 0, 1) for dx in (-1, 0, 1)
               if (dz, dy, dx) > (0, 0, 0)]
    for dz, dy, dx in offsets:
        a = labels[0:depth - dz, max(0, -dy):height - max(0, dy), max(0, -dx):width - max(0, dx)]
        b = labels[dz:depth, max(0, dy):height - max(0, -dy), max(0, dx):width - max(0, -dx)]
        touching = (a != b) & (a >= 0) & (b >= 0)
        pairs.append(np.stack([a[touching], b[touching]], axis=1).astype(np.int64))
    if not pairs:
        return np.zeros(count, dtype=np.int64)
    both = np.concatenate(pairs)
    both = np.concatenate([both, both[:, ::-1]])
    unique = np.unique(both, axis=0) if len(both) else both
    return np.bincount(unique[:, 0], minlength=count).astype(np.int64)[:count]


def mean_colour(labels: np.ndarray, image) -> np.ndarray:
    """Returns a new ``(H, W, 3)`` RGB image with every segment in its mean colour.

    Each channel is rounded to the nearest integer, halves upwards: the pixels
    of the batch tool's ``BASE_mean.png``. Pixels labelled -1 (outside a mask)
    keep their own colour. ``labels`` and ``image`` as for ``segment_stats``.

    >>> flat = vesk.mean_colour(vesk.segment(image, 300), image)
    """
    return _vesk.mean_colour(*_figures_arguments(labels, image))


def clean_stray_pixels(labels: np.ndarray) -> Tuple[np.ndarray, int]:
    """The tool kit's stray-pixel clean-up and renumbering, on a copy.

    Every interior pixel that shares its label with none of its 8 neighbours
    takes the label of its left neighbour; then the labels are renumbered
    0 .. count-1 in order of first appearance (negative labels stay). Returns
    the new labels and count.

    >>> cleaned, count = vesk.clean_stray_pixels(labels)
    """
    return _vesk.clean_stray_pixels(_label_array(labels, "labels"))


def _memory(value) -> int:
    if value is None:
        return 0
    if isinstance(value, str):
        return _vesk.memory_size(value)
    if isinstance(value, bool):
        raise TypeError("memory must be a number of bytes or a size such as \"4G\", not bool")
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"memory must be a number of bytes or a size such as \"4G\", not {type(value).__name__}") from None
    if count < 1 or count >= 2 ** 64:
        raise ValueError(f"memory must be between 1 and 2**64 - 1 bytes, not {count}")
    return count


def run_tool(image_path: PathLike, superpixels: int = 100, weight: float = 10.0, *,
             output_dir: PathLike = ".", threads: int = 0,
             memory: Union[int, str, None] = None) -> Tuple[str, str]:
    """Does the tool's whole job on one file; returns the paths it wrote.

    Writes ``BASE_vemo.png`` and ``BASE.dat`` into ``output_dir`` byte for
    byte as ``vesk image_path superpixels weight`` writes them into its
    working directory, with the tool's refusals as exceptions (OSError or
    its subclass for the errno, MemoryError, ValueError, with the tool's
    line; see the module's documentation). ``threads`` as for ``segment``.
    What the decoder warns of is issued as ImageWarning, as by ``read_image``.

    ``memory`` is what the run may use, in bytes or as a size such as
    ``"4G"`` or ``"512M"`` (None: all that is available). An image whose
    run in memory does not fit is read, segmented and written in bands
    within it, with the same files as a run in memory would write.

    >>> vesk.run_tool("photo.jpg", 400, 10.0, output_dir="out")
    ('out/photo_vemo.png', 'out/photo.dat')
    >>> vesk.run_tool("slide.tif", 100000, output_dir="out", memory="4G")
    ('out/slide_vemo.png', 'out/slide.dat')
    """
    image = _path(image_path)
    contour_name, label_name = _vesk.output_names(image)
    folder = os.fsdecode(_path(output_dir))
    contour_file = os.path.join(folder, contour_name)
    label_file = os.path.join(folder, label_name)
    lines = _vesk.run_tool(image, _count(superpixels, "superpixels", 1), _weight(weight),
                           os.fsencode(contour_file), os.fsencode(label_file), _count(threads, "threads", 0),
                           _memory(memory))
    _warn_of(image, lines)
    return contour_file, label_file


_INT_MIN = -2**31


def _label_array(value, name: str, lowest: int = _INT_MIN) -> np.ndarray:
    """Labels of any integer dtype as int32, refused when a value lies outside lowest .. 2**31-1."""
    array = np.asarray(value)
    if not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"{name} must be an array of an integer dtype such as int32, not {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"{name} must have shape (H, W), not {array.shape}")
    fits = np.iinfo(array.dtype).min >= lowest and np.iinfo(array.dtype).max <= _INT_MAX
    if array.size and not fits:
        low, high = int(array.min()), int(array.max())
        if low < lowest or high > _INT_MAX:
            meaning = "-1 (no segment) to" if lowest == -1 else f"{lowest} to"
            raise ValueError(f"{name} holds {low if low < lowest else high}; labels are {meaning} {_INT_MAX}")
    native = np.dtype(np.int32)
    return array if array.dtype == native else array.astype(native)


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
    return _vesk.metrics(np.ascontiguousarray(_label_array(labels, "labels", -1)),
                         [np.ascontiguousarray(_label_array(truth, "ground_truth", -1)) for truth in truths],
                         None if image is None else np.asarray(image), _count(tolerance, "tolerance", 0),
                         _count(threads, "threads", 0))
