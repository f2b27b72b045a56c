// The compiled half of the Python package: converts NumPy arrays to and from
// the library's buffers, calls one library function per entry point with the
// GIL released, and turns the library's refusals into Python exceptions. The
// argument defaults, docstrings and the public names live in vesk/__init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "vesk/Vesk.h"
#include "vesk/batch.h"
#include "vesk/error.h"
#include "vesk/image_io.h"
#include "vesk/label_export.h"
#include "vesk/memory.h"
#include "vesk/metrics.h"
#include "vesk/render.h"
#include "vesk/segment.h"
#include "vesk/segments.h"
#include "vesk/threads.h"
#include "vesk/tool.h"
#include "vesk/volume.h"

#include "batch/resume.h"
#include "distributed/distributed_passes.h"
#include "render/png_encoder.h"
#include "streaming/streamed_segmentation.h"
#include "utils/temporary_files.h"

namespace py = pybind11;

static_assert(sizeof(int) == sizeof(std::int32_t), "labels are stored as int32");

namespace {

std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); d++) {
        if (d > 0) text += ", ";
        text += std::to_string(array.shape(d));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

std::string dtypeName(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

// A message that may carry a file name in the file system's encoding, which
// need not be UTF-8: decoded the way Python decodes file names.
py::object messageObject(const std::string& message) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    const py::object text = messageObject(message);
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

// Which Python exception each kind of the library's failures raises.
struct KindException {
    vesk::ErrorKind kind;
    PyObject* const* exception;
};
constexpr KindException kKindExceptions[] = {
    {vesk::ErrorKind::UnreadableFile, &PyExc_OSError},
    {vesk::ErrorKind::NotAnImage, &PyExc_OSError},
    {vesk::ErrorKind::UnsupportedFormat, &PyExc_OSError},
    {vesk::ErrorKind::DecoderFailed, &PyExc_OSError},
    {vesk::ErrorKind::SaveFailed, &PyExc_OSError},
    {vesk::ErrorKind::ImageTooLarge, &PyExc_MemoryError},
    {vesk::ErrorKind::OutOfMemory, &PyExc_MemoryError},
    {vesk::ErrorKind::BadArgument, &PyExc_ValueError},
    {vesk::ErrorKind::Other, &PyExc_OSError},
};

PyObject* exceptionFor(const vesk::ErrorKind kind) {
    for (const KindException& entry : kKindExceptions)
        if (entry.kind == kind) return *entry.exception;
    return PyExc_RuntimeError;  // None: a failure without a kind is the module's own fault
}

// Raises the failure's exception with the tool's line as its message. An
// OSError with an errno is made as OSError(errno, line, path), so that Python
// picks its subclass (FileNotFoundError, PermissionError, ...) and the line
// is its strerror; without one it carries the line alone.
[[noreturn]] void raiseToolError(const vesk::Error& error) {
    PyObject* const type = exceptionFor(error.kind);
    if (type != PyExc_OSError || error.systemError == 0) raise(type, error.message);
    const py::object exception = py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(
        type, py::int_(error.systemError).ptr(), messageObject(error.message).ptr(),
        error.path.empty() ? Py_None : messageObject(error.path).ptr(), nullptr));
    if (!exception) throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raiseToolError(const vesk::ErrorKind kind, const std::string& message) {
    raiseToolError(vesk::Error{kind, 0, message, std::string()});
}

// A save that failed, with the errno the write left where it gave one.
[[noreturn]] void raiseSaveFailed(const std::string& path, const int systemError) {
    raiseToolError(vesk::Error{vesk::ErrorKind::SaveFailed, systemError, "Error while saving " + path, path});
}

// NumPy's sign for the machine's byte order, which an unpickled or explicit dtype may carry.
char nativeByteOrder() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1 ? '<' : '>';
}

// Compared by what the dtype is rather than by which object it is: an array
// that went through pickle (multiprocessing hands arrays over that way) has
// a dtype equal to NumPy's own but not the same object.
bool isNativeDtype(const py::dtype& dtype, const char kind, const py::ssize_t size) {
    const char order = dtype.byteorder();
    return dtype.kind() == kind && dtype.itemsize() == size &&
           (order == '=' || order == '|' || order == nativeByteOrder()) && !dtype.has_fields();
}

// The file system takes a path up to its first NUL byte; Python's own open()
// refuses such a path instead of touching another file.
void checkPath(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
}

int checkedSide(const py::ssize_t side, const char* what) {
    if (side > INT_MAX)
        throw py::value_error(std::string(what) + " is too large: more than 2147483647 pixels a side");
    return static_cast<int>(side);
}

// Reads the array in place through its strides; only dtype and shape are checked here.
vesk::PixelView pixelView(const py::array& image) {
    if (!isNativeDtype(image.dtype(), 'u', 1))
        throw py::type_error("image must be an array of uint8, not " + dtypeName(image));
    if (image.ndim() != 2 && image.ndim() != 3)
        throw py::value_error("image must have shape (H, W), (H, W, 3) or (H, W, 4), not " +
                              shapeText(image));
    vesk::PixelView view;
    view.channels = image.ndim() == 2 ? 1 : static_cast<int>(image.shape(2));
    if (image.ndim() == 3 && view.channels != 3 && view.channels != 4)
        throw py::value_error("image must have 3 (RGB) or 4 (RGBA) channels, not " +
                              std::to_string(image.shape(2)) + " (shape " + shapeText(image) + ")");
    if (image.size() == 0) throw py::value_error("image is empty (shape " + shapeText(image) + ")");
    view.height = checkedSide(image.shape(0), "image");
    view.width = checkedSide(image.shape(1), "image");
    view.data = static_cast<const std::uint8_t*>(image.data());
    view.rowStride = image.strides(0);
    view.columnStride = image.strides(1);
    view.channelStride = image.ndim() == 3 ? image.strides(2) : 0;
    return view;
}

// The tool's memory rule for a decoded image, applied to an array in memory,
// so a run that cannot fit is refused instead of taking the interpreter down.
void checkFitsInMemory(const int width, const int height, const py::array& image) {
    const vesk::ImageSize size{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)};
    const std::uint64_t limit = vesk::availableMemoryBytes();
    if (!vesk::imageFitsInMemory(size, limit))
        raiseToolError(vesk::ErrorKind::ImageTooLarge,
                       vesk::imageTooLargeMessage("of shape " + shapeText(image), size, limit));
}

// The pixel types segment takes, by NumPy kind and size.
struct PixelTypeEntry {
    char kind;
    py::ssize_t size;
    vesk::PixelType type;
};
constexpr PixelTypeEntry kPixelTypes[] = {
    {'u', 1, vesk::PixelType::UInt8},
    {'u', 2, vesk::PixelType::UInt16},
    {'f', 4, vesk::PixelType::Float32},
    {'f', 8, vesk::PixelType::Float64},
};
constexpr int kMaxChannels = 16;

// Reads the array in place through its byte strides, of any pixel type segment takes.
vesk::ImageView imageView(const py::array& image) {
    vesk::ImageView view;
    bool known = false;
    for (const PixelTypeEntry& entry : kPixelTypes)
        if (isNativeDtype(image.dtype(), entry.kind, entry.size)) {
            view.type = entry.type;
            known = true;
        }
    if (!known)
        throw py::type_error("image must be an array of float32, float64, uint16 or uint8, not " +
                             dtypeName(image));
    if (image.ndim() != 2 && image.ndim() != 3)
        throw py::value_error("image must have shape (H, W) or (H, W, C), not " + shapeText(image));
    const py::ssize_t channels = image.ndim() == 2 ? 1 : image.shape(2);
    if (channels < 1 || channels > kMaxChannels)
        throw py::value_error("image must have 1 to 16 channels, not " + std::to_string(channels) +
                              " (shape " + shapeText(image) + ")");
    if (image.size() == 0) throw py::value_error("image is empty (shape " + shapeText(image) + ")");
    view.channels = static_cast<int>(channels);
    view.height = checkedSide(image.shape(0), "image");
    view.width = checkedSide(image.shape(1), "image");
    view.data = image.data();
    view.rowStride = image.strides(0);
    view.columnStride = image.strides(1);
    view.channelStride = image.ndim() == 3 ? image.strides(2) : 0;
    return view;
}

struct LabelMap {
    int width = 0;
    int height = 0;
    std::vector<int> labels;
};

// Checks a label array and copies it, row-major, into the vector the library
// takes; the copy runs without the GIL.
void checkLabels(const py::array& labels) {
    if (!isNativeDtype(labels.dtype(), 'i', 4))
        throw py::type_error("labels must be an array of int32, not " + dtypeName(labels));
    if (labels.ndim() != 2) throw py::value_error("labels must have shape (H, W), not " + shapeText(labels));
    if (labels.size() == 0) throw py::value_error("labels are empty (shape " + shapeText(labels) + ")");
    checkedSide(labels.shape(0), "labels");
    checkedSide(labels.shape(1), "labels");
}

LabelMap copyLabels(const py::array& labels) {
    const auto in = labels.unchecked<std::int32_t, 2>();
    LabelMap map;
    map.height = static_cast<int>(in.shape(0));
    map.width = static_cast<int>(in.shape(1));
    map.labels.resize(static_cast<std::size_t>(in.shape(0)) * static_cast<std::size_t>(in.shape(1)));
    std::size_t i = 0;
    for (py::ssize_t y = 0; y < in.shape(0); y++)
        for (py::ssize_t x = 0; x < in.shape(1); x++) map.labels[i++] = in(y, x);
    return map;
}

// Hands a vector to NumPy without copying it: the array keeps it alive.
template <typename T>
py::array arrayOwning(std::vector<T> values, const py::dtype& dtype, std::vector<py::ssize_t> shape) {
    auto owner = std::make_unique<std::vector<T>>(std::move(values));
    T* const data = owner->data();
    py::capsule base(owner.get(), [](void* vector) { delete static_cast<std::vector<T>*>(vector); });
    owner.release();
    return py::array(dtype, std::move(shape), {}, data, base);
}

// The engine calls in flight in this process, shared by the module's functions.
using CallsInFlight = std::atomic<int>;

// A call's claim on the CPUs while it runs. The library's pools hand out the
// process's CPUs first come first served, so of several calls from Python
// threads the first would take them all and the others would run whole
// stages on one thread; a call that asks for every CPU (threads 0) asks for
// its share among the calls running when it starts instead.
class CpuShare {
public:
    explicit CpuShare(CallsInFlight& calls) : m_calls(calls), m_sharing(++calls) {}
    ~CpuShare() { --m_calls; }
    CpuShare(const CpuShare&) = delete;
    CpuShare& operator=(const CpuShare&) = delete;

    int threads(const int requested) const {
        if (requested > 0) return requested;
        return std::max(1, vesk::availableCpuCount() / m_sharing);
    }

private:
    CallsInFlight& m_calls;
    const int m_sharing;
};

// The engine's options as vesk/__init__.py hands them over, checked there.
struct SegmentArguments {
    int superpixels = 100;
    double weight = 10.0;
    py::object mask;
    int iterations = 10;
    double minSizeFactor = 0.25;
    bool enforceConnectivity = true;
    bool adaptive = false;
    int startLabel = 0;
    std::string colourSpace;
    int threads = 0;
};

vesk::ColourSpace colourSpaceNamed(const std::string& name) {
    if (name == "lab") return vesk::ColourSpace::Lab;
    if (name == "none") return vesk::ColourSpace::None;
    if (name == "automatic") return vesk::ColourSpace::Automatic;
    throw py::value_error("colour_space must be None, 'lab' or 'none', not '" + name + "'");
}

// The tool's own run: the one that takes any weight, as the tool does.
bool isToolRun(const py::array& image, const vesk::ImageView& view, const SegmentArguments& a) {
    const vesk::SegmentOptions defaults;
    return view.type == vesk::PixelType::UInt8 &&
           (image.ndim() == 2 || view.channels == 3 || view.channels == 4) && a.mask.is_none() &&
           a.iterations == defaults.iterations && a.minSizeFactor == defaults.min_size_factor &&
           a.enforceConnectivity && !a.adaptive && a.startLabel == 0 && a.colourSpace == "automatic";
}

// The mask's bytes, row-major: the array itself when it is C-ordered, else a copy.
class MaskBytes {
public:
    MaskBytes(const py::object& mask, const vesk::ImageView& view) {
        if (mask.is_none()) return;
        m_array = py::array::ensure(mask);
        if (!m_array) throw py::type_error("mask must be a NumPy array of bool or uint8");
        m_given = true;
        if (!isNativeDtype(m_array.dtype(), 'b', 1) && !isNativeDtype(m_array.dtype(), 'u', 1))
            throw py::type_error("mask must be an array of bool or uint8, not " + dtypeName(m_array));
        if (m_array.ndim() != 2 || m_array.shape(0) != view.height || m_array.shape(1) != view.width)
            throw py::value_error("mask must have the image's shape (" + std::to_string(view.height) + ", " +
                                  std::to_string(view.width) + "), not " + shapeText(m_array));
    }

    // Called without the GIL.
    vesk::MaskView view() {
        if (!m_given) return {};
        const std::size_t size = static_cast<std::size_t>(m_array.size());
        if (m_array.flags() & py::array::c_style)
            return {static_cast<const std::uint8_t*>(m_array.data()), size};
        const auto in = m_array.unchecked<std::uint8_t, 2>();
        m_copy.resize(size);
        std::size_t i = 0;
        for (py::ssize_t y = 0; y < in.shape(0); y++)
            for (py::ssize_t x = 0; x < in.shape(1); x++) m_copy[i++] = in(y, x);
        return {m_copy.data(), size};
    }

private:
    bool m_given = false;
    py::array m_array;
    std::vector<std::uint8_t> m_copy;
};

std::vector<int> segmentAsTheTool(const vesk::PixelView& view, const SegmentArguments& a, const int threads) {
    vesk::PackedImage packed = vesk::packPixels(view, threads);
    Vesk vesk;
    vesk.SetThreadCount(threads);
    std::vector<int> labels;
    int numlabels = 0;
    vesk.DoSuperpixelSegmentation(packed.pixels, packed.width, packed.height, labels, numlabels,
                                  a.superpixels, a.weight);
    return labels;
}

py::array segment(const py::array& image, const SegmentArguments& a, CallsInFlight& calls) {
    const vesk::ImageView view = imageView(image);
    if (a.superpixels < 1)
        raiseToolError(vesk::ErrorKind::BadArgument, "Error : number_of_superpixels must be at least 1");
    if (a.threads < 0)
        throw py::value_error("threads must be 0 (every CPU) or more, not " + std::to_string(a.threads));
    vesk::SegmentOptions options;
    options.colour_space = colourSpaceNamed(a.colourSpace);
    const bool toolRun = isToolRun(image, view, a);
    const bool weightTaken = std::isfinite(a.weight) && a.weight > 0.0;
    if (!weightTaken && !toolRun)
        throw py::value_error("weight must be finite and above 0, not " +
                              py::repr(py::float_(a.weight)).cast<std::string>() +
                              " (any weight is taken only by the tool's own run: a uint8 image of 1, 3 or 4 "
                              "channels with every other option at its default)");
    if (options.colour_space == vesk::ColourSpace::Lab && view.channels != 1 && view.channels != 3 &&
        view.channels != 4)
        throw py::value_error("colour_space 'lab' takes 1 (grey), 3 (RGB) or 4 (RGBA) channels, not " +
                              std::to_string(view.channels) + " (shape " + shapeText(image) + ")");
    MaskBytes mask(a.mask, view);
    checkFitsInMemory(view.width, view.height, image);
    options.superpixels = a.superpixels;
    options.weight = a.weight;
    options.iterations = a.iterations;
    options.min_size_factor = a.minSizeFactor;
    options.enforce_connectivity = a.enforceConnectivity;
    options.adaptive = a.adaptive;
    options.start_label = a.startLabel;
    const vesk::PixelView toolView = weightTaken ? vesk::PixelView() : pixelView(image);
    std::vector<int> labels;
    {
        py::gil_scoped_release unlocked;
        const CpuShare share(calls);
        if (!weightTaken) {
            labels = segmentAsTheTool(toolView, a, share.threads(a.threads));
        } else {
            options.mask = mask.view();
            options.threads = share.threads(a.threads);
            labels = vesk::segment(view, options).labels;
        }
    }
    return arrayOwning(std::move(labels), py::dtype::of<std::int32_t>(), {view.height, view.width});
}

py::list warningTexts(const std::vector<std::string>& warnings) {
    py::list texts;
    for (const std::string& warning : warnings) texts.append(messageObject(warning));
    return texts;
}

// The pixels and what the decoder warned of, which vesk/__init__.py issues as warnings.
py::tuple readImage(const std::string& path, const int threads, CallsInFlight& calls) {
    if (threads < 0)
        throw py::value_error("threads must be 0 (every CPU) or more, not " + std::to_string(threads));
    checkPath(path);
    // The array is made once the size is known and the pixels are decoded
    // straight into it; only making it needs the GIL.
    py::array image;
    const vesk::RgbDestination intoArray = [&image](const int width, const int height) {
        py::gil_scoped_acquire locked;
        image = py::array(py::dtype::of<std::uint8_t>(), {height, width, 3});
        return static_cast<std::uint8_t*>(image.mutable_data());
    };
    vesk::Error error;
    std::vector<std::string> warnings;
    bool loaded = false;
    {
        py::gil_scoped_release unlocked;
        const CpuShare share(calls);
        loaded = loadImageRgb(path, intoArray, error, warnings, vesk::availableMemoryBytes(),
                              share.threads(threads));
    }
    if (!loaded) raiseToolError(error);
    return py::make_tuple(image, warningTexts(warnings));
}

// An image and a label map of its height and width.
struct LabelledImage {
    vesk::PixelView view;
    py::array labels;
};

LabelledImage labelledImage(const py::array& labels, const py::array& image) {
    const vesk::PixelView view = pixelView(image);
    checkLabels(labels);
    if (labels.shape(0) != view.height || labels.shape(1) != view.width)
        throw py::value_error("labels must have the image's shape (" + std::to_string(view.height) + ", " +
                              std::to_string(view.width) + "), not " + shapeText(labels));
    return {view, labels};
}

py::array drawContours(const py::array& image, const py::array& labels, const int red, const int green,
                       const int blue) {
    const vesk::PixelView view = labelledImage(labels, image).view;
    for (const int part : {red, green, blue})
        if (part < 0 || part > 255)
            throw py::value_error("colour parts must be 0 to 255, not " + std::to_string(part));
    const std::uint32_t colour = static_cast<std::uint32_t>(blue) | static_cast<std::uint32_t>(green) << 8 |
                                 static_cast<std::uint32_t>(red) << 16;
    std::vector<std::uint8_t> rgb;
    {
        py::gil_scoped_release unlocked;
        vesk::PackedImage packed = vesk::packPixels(view);
        LabelMap map = copyLabels(labels);
        DrawContoursAroundSegments(packed.pixels, map.labels, packed.width, packed.height, colour);
        rgb = vesk::unpackRgb(packed.pixels);
    }
    return arrayOwning(std::move(rgb), py::dtype::of<std::uint8_t>(), {view.height, view.width, 3});
}

void saveLabels(const std::string& path, const py::array& labels) {
    checkPath(path);
    checkLabels(labels);
    bool saved = false;
    int systemError = 0;
    {
        py::gil_scoped_release unlocked;
        const LabelMap map = copyLabels(labels);
        // With the labels checked, only the write can fail, and it leaves errno saying why.
        errno = 0;
        saved = Vesk().SaveLabels(map.labels, map.width, map.height, path, std::string());
        systemError = errno;
    }
    if (!saved) raiseSaveFailed(path, systemError);
}

// One more than the largest label, 0 when none is 0 or more.
long long labelCount(const std::vector<int>& labels) {
    int largest = -1;
    for (const int label : labels) largest = std::max(largest, label);
    return static_cast<long long>(largest) + 1;
}

// Marks, both ways, every pair of labels 0..n-1 whose pixels meet across a
// side or a corner; labels outside 0..n-1 touch nothing.
std::vector<unsigned char> touchingMatrix(LabelMap map, const int n) {
    for (int& label : map.labels)
        if (label < 0 || label >= n) label = -1;
    const std::vector<std::vector<int>> neighbours =
        vesk::segmentNeighbours(map.labels, map.width, map.height, n);
    const auto side = static_cast<std::size_t>(n);
    std::vector<unsigned char> matrix(side * side, 0);
    for (std::size_t label = 0; label < side; label++)
        for (const int other : neighbours[label]) matrix[label * side + static_cast<std::size_t>(other)] = 1;
    return matrix;
}

void checkAdjacencyCount(const long long n) {
    if (n < 0) throw py::value_error("n must be 0 or more, not " + std::to_string(n));
    if (n > vesk::kMaxAdjacencyLabels)
        throw py::value_error("Error : too many labels for an adjacency matrix (" + std::to_string(n) +
                              ", at most " + std::to_string(vesk::kMaxAdjacencyLabels) + ")");
}

void saveAdjacency(const std::string& path, const py::array& labels, const long long n) {
    checkPath(path);
    checkLabels(labels);
    checkAdjacencyCount(n);
    bool saved = false;
    int systemError = 0;
    {
        py::gil_scoped_release unlocked;
        const LabelMap map = copyLabels(labels);
        errno = 0;
        saved =
            Vesk().SaveAdjacencyMatrix(map.labels, static_cast<unsigned int>(n), map.width, map.height, path);
        systemError = errno;
        std::fflush(stdout);
    }
    if (!saved) raiseSaveFailed(path, systemError);
}

// Which pairs adjacency marks: the tool kit's 2 x 2 blocks, or every pair
// that meets across a side or a corner (the neighbours of BASE_segments.csv).
enum class AdjacencyRule { Blocks, EightConnected };

AdjacencyRule adjacencyRuleNamed(const std::string& name) {
    if (name == "blocks") return AdjacencyRule::Blocks;
    if (name == "8-connected") return AdjacencyRule::EightConnected;
    throw py::value_error("rule must be '8-connected' or 'blocks', not '" + name + "'");
}

// n < 0 asks for one row per label up to the largest one present.
py::array adjacency(const py::array& labels, long long n, const std::string& ruleName) {
    const AdjacencyRule rule = adjacencyRuleNamed(ruleName);
    checkLabels(labels);
    if (n >= 0) checkAdjacencyCount(n);
    std::vector<unsigned char> matrix;
    {
        py::gil_scoped_release unlocked;
        LabelMap map = copyLabels(labels);
        if (n < 0) n = labelCount(map.labels);
        if (n <= vesk::kMaxAdjacencyLabels) {
            if (rule == AdjacencyRule::Blocks)
                matrix =
                    Vesk().AdjacencyMatrix(map.labels, static_cast<unsigned int>(n), map.width, map.height);
            else
                matrix = touchingMatrix(std::move(map), static_cast<int>(n));
        }
    }
    checkAdjacencyCount(n);
    return arrayOwning(std::move(matrix), py::dtype("bool"),
                       {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
}

py::tuple cleanStrayPixels(const py::array& labels) {
    checkLabels(labels);
    LabelMap map;
    int count = 0;
    {
        py::gil_scoped_release unlocked;
        map = copyLabels(labels);
        Vesk().EnforceConnectivityForLargeImages(map.width, map.height, map.labels, count);
    }
    const int height = map.height;
    const int width = map.width;
    return py::make_tuple(arrayOwning(std::move(map.labels), py::dtype::of<std::int32_t>(), {height, width}),
                          count);
}

// One row of segment_stats; its fields are the columns of BASE_segments.csv
// (vesk::segmentStatsColumns), which the module checks when it is loaded.
// Every field is 8 bytes wide, so a row has no padding for NumPy to show.
struct StatsRow {
    std::int64_t label;
    std::uint64_t pixels;
    double centroid_x;
    double centroid_y;
    std::int64_t min_x;
    std::int64_t min_y;
    std::int64_t max_x;
    std::int64_t max_y;
    double mean_red;
    double mean_green;
    double mean_blue;
    double lab_l;
    double lab_a;
    double lab_b;
    std::int64_t neighbours;
};
static_assert(sizeof(StatsRow) == 15 * 8, "a row of segment_stats has no padding");

StatsRow statsRow(const vesk::SegmentStats& s) {
    return {s.label,   s.pixelCount, s.centroidX, s.centroidY, s.minX,  s.minY,  s.maxX,          s.maxY,
            s.meanRed, s.meanGreen,  s.meanBlue,  s.meanL,     s.meanA, s.meanB, s.neighbourCount};
}

// A label map copied without the GIL, with its label count.
struct CountedLabels {
    LabelMap map;
    long long count = 0;
};

CountedLabels countedLabels(const py::array& labels) {
    CountedLabels counted;
    py::gil_scoped_release unlocked;
    counted.map = copyLabels(labels);
    counted.count = labelCount(counted.map.labels);
    return counted;
}

// The figures keep a few words for every label from 0 to the largest, so a
// large label (a high start_label, say) can ask for more than the machine
// has; that is refused before anything is allocated for them.
void checkLabelsFitInMemory(const long long count, const std::size_t bytesPerLabel, const char* function) {
    const std::uint64_t needed = static_cast<std::uint64_t>(count) * bytesPerLabel;
    const std::uint64_t available = vesk::availableMemoryBytes();
    if (needed > available || count > INT_MAX)
        raiseToolError(vesk::ErrorKind::OutOfMemory,
                       std::string(function) + " keeps " + std::to_string(bytesPerLabel) +
                           " bytes for each label from 0 to " + std::to_string(count - 1) + ": " +
                           std::to_string(needed) + " bytes, more than the " + std::to_string(available) +
                           " available");
}

py::array segmentStats(const py::array& labels, const py::array& image, CallsInFlight& calls) {
    const LabelledImage input = labelledImage(labels, image);
    const CountedLabels counted = countedLabels(input.labels);
    // The library's figures and sums, and the row handed to NumPy.
    checkLabelsFitInMemory(counted.count,
                           sizeof(vesk::SegmentStats) + 6 * sizeof(std::uint64_t) + sizeof(StatsRow),
                           "segment_stats");
    std::vector<StatsRow> rows;
    {
        py::gil_scoped_release unlocked;
        const CpuShare share(calls);
        const LabelMap& map = counted.map;
        const vesk::PackedImage packed = vesk::packPixels(input.view, share.threads(0));
        const std::vector<vesk::SegmentStats> stats =
            vesk::computeSegmentStats(packed.pixels, map.labels, map.width, map.height,
                                      static_cast<int>(counted.count), share.threads(0));
        rows.reserve(stats.size());
        for (const vesk::SegmentStats& s : stats) rows.push_back(statsRow(s));
    }
    const auto count = static_cast<py::ssize_t>(rows.size());
    return arrayOwning(std::move(rows), py::dtype::of<StatsRow>(), {count});
}

py::array meanColour(const py::array& labels, const py::array& image) {
    const LabelledImage input = labelledImage(labels, image);
    const CountedLabels counted = countedLabels(input.labels);
    // The library's colour sums and the word of each label.
    checkLabelsFitInMemory(counted.count, 4 * sizeof(std::uint64_t) + sizeof(std::uint32_t), "mean_colour");
    std::vector<std::uint8_t> rgb;
    {
        py::gil_scoped_release unlocked;
        const LabelMap& map = counted.map;
        const vesk::PackedImage packed = vesk::packPixels(input.view);
        rgb = vesk::unpackRgb(vesk::meanColourImage(packed.pixels, map.labels, map.width, map.height,
                                                    static_cast<int>(counted.count)));
    }
    return arrayOwning(std::move(rgb), py::dtype::of<std::uint8_t>(),
                       {input.view.height, input.view.width, 3});
}

py::array boundaries(const py::array& labels) {
    checkLabels(labels);
    std::vector<unsigned char> marks;
    {
        py::gil_scoped_release unlocked;
        const LabelMap map = copyLabels(labels);
        marks = vesk::contourPixels(map.labels, map.width, map.height);
    }
    return arrayOwning(std::move(marks), py::dtype("bool"), {labels.shape(0), labels.shape(1)});
}

// What the decoder warned of, as readImage gives it.
py::list runTool(const std::string& imagePath, const int superpixels, const double weight,
                 const std::string& contourFile, const std::string& labelFile, const int threads,
                 const std::uint64_t memory, CallsInFlight& calls) {
    if (threads < 0)
        throw py::value_error("threads must be 0 (every CPU) or more, not " + std::to_string(threads));
    for (const std::string* path : {&imagePath, &contourFile, &labelFile}) checkPath(*path);
    vesk::ToolJob job;
    job.imagePath = imagePath;
    job.superpixels = superpixels;
    job.weight = weight;
    job.contourFile = contourFile;
    job.labelFile = labelFile;
    // As the tool does, an image whose run does not fit in memory streams.
    job.memoryBudgetBytes = memory;
    job.streamWhenTooLarge = true;
    vesk::ToolResult result;
    {
        py::gil_scoped_release unlocked;
        const CpuShare share(calls);
        job.threads = share.threads(threads);
        result = vesk::runToolJob(job);
    }
    if (!result.ok)
        raiseToolError(vesk::Error{result.errorKind, result.systemError, result.error, result.errorFile});
    return warningTexts(result.warnings);
}

// A label map as vesk/__init__.py hands it over: C-ordered int32 of shape (H, W).
vesk::LabelView labelView(const py::array& labels, const char* what) {
    if (!labels.dtype().is(py::dtype::of<std::int32_t>()) || labels.ndim() != 2 ||
        !(labels.flags() & py::array::c_style))
        throw py::type_error(std::string(what) + " must be a C-ordered int32 array of shape (H, W)");
    return {static_cast<const std::int32_t*>(labels.data()), checkedSide(labels.shape(1), what),
            checkedSide(labels.shape(0), what)};
}

py::dict metrics(const py::array& labels, const py::list& groundTruths, const py::object& image,
                 const int tolerance, const int threads) {
    if (threads < 0)
        throw py::value_error("threads must be 0 (every CPU) or more, not " + std::to_string(threads));
    const vesk::LabelView labelMap = labelView(labels, "labels");
    std::vector<vesk::LabelView> truths;
    std::vector<py::array> truthArrays;  // kept alive while the library reads them
    for (const py::handle truth : groundTruths) truthArrays.push_back(py::array::ensure(truth));
    for (const py::array& truth : truthArrays) {
        if (!truth) throw py::type_error("ground_truth must be NumPy arrays");
        truths.push_back(labelView(truth, "ground_truth"));
    }
    vesk::PixelView pixels;
    py::array imageArray;
    if (!image.is_none()) {
        imageArray = py::array::ensure(image);
        if (!imageArray) throw py::type_error("image must be a NumPy array");
        pixels = pixelView(imageArray);
    }
    vesk::SegmentationMetrics m;
    {
        py::gil_scoped_release unlocked;
        m = vesk::computeMetrics(labelMap, truths, image.is_none() ? nullptr : &pixels, {tolerance, threads});
    }
    const std::vector<std::string>& names = vesk::metricNames();
    py::dict figures;
    figures[names[0].c_str()] = m.boundaryRecall;
    figures[names[1].c_str()] = m.boundaryPrecision;
    figures[names[2].c_str()] = m.undersegmentationError;
    figures[names[3].c_str()] = m.undersegmentationErrorLev;
    figures[names[4].c_str()] = m.asa;
    if (m.hasExplainedVariation) figures[names[5].c_str()] = m.explainedVariation;
    figures[names[6].c_str()] = m.compactness;
    figures[names[7].c_str()] = m.contourDensity;
    figures[names[8].c_str()] = m.superpixels;
    return figures;
}

py::tuple outputNames(const std::string& imagePath) {
    checkPath(imagePath);
    return py::make_tuple(messageObject(vesk::contourFileName(imagePath)),
                          messageObject(vesk::labelFileName(imagePath)));
}

// ---- Volumes: vesk.segment_volume -------------------------------------

// Reads the array in place through its strides.
vesk::VolumeView volumeView(const py::array& volume) {
    vesk::VolumeView view;
    bool known = false;
    for (const PixelTypeEntry& entry : kPixelTypes)
        if (isNativeDtype(volume.dtype(), entry.kind, entry.size)) {
            view.type = entry.type;
            known = true;
        }
    if (!known)
        throw py::type_error("volume must be an array of uint8, uint16, float32 or float64, not " +
                             dtypeName(volume));
    if (volume.ndim() != 3 && volume.ndim() != 4)
        throw py::value_error("volume must have shape (D, H, W) or (D, H, W, C), not " + shapeText(volume));
    if (volume.ndim() == 4 && (volume.shape(3) < 1 || volume.shape(3) > kMaxChannels))
        throw py::value_error("volume must have 1 to 16 channels, not " + std::to_string(volume.shape(3)) +
                              " (shape " + shapeText(volume) + ")");
    if (volume.size() == 0) throw py::value_error("volume is empty (shape " + shapeText(volume) + ")");
    view.depth = checkedSide(volume.shape(0), "volume");
    view.height = checkedSide(volume.shape(1), "volume");
    view.width = checkedSide(volume.shape(2), "volume");
    view.channels = volume.ndim() == 4 ? static_cast<int>(volume.shape(3)) : 1;
    view.data = volume.data();
    view.sliceStride = volume.strides(0);
    view.rowStride = volume.strides(1);
    view.columnStride = volume.strides(2);
    view.channelStride = volume.ndim() == 4 ? volume.strides(3) : 0;
    return view;
}

// A bool or uint8 mask of the volume's (D, H, W), as one byte per voxel in raster order.
std::vector<std::uint8_t> volumeMask(const py::object& mask, const vesk::VolumeView& view) {
    if (mask.is_none()) return {};
    const py::array array = py::array::ensure(mask);
    if (!array || !(isNativeDtype(array.dtype(), 'b', 1) || isNativeDtype(array.dtype(), 'u', 1)))
        throw py::type_error(
            "mask must be an array of bool or uint8, not " +
            (array ? dtypeName(array) : std::string(py::str(mask.get_type().attr("__name__")))));
    if (array.ndim() != 3 || array.shape(0) != view.depth || array.shape(1) != view.height ||
        array.shape(2) != view.width)
        throw py::value_error("mask must have the volume's shape (" + std::to_string(view.depth) + ", " +
                              std::to_string(view.height) + ", " + std::to_string(view.width) + "), not " +
                              shapeText(array));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(array.size()));
    const auto* const base = static_cast<const unsigned char*>(array.data());
    for (py::ssize_t z = 0; z < array.shape(0); z++)
        for (py::ssize_t y = 0; y < array.shape(1); y++)
            for (py::ssize_t x = 0; x < array.shape(2); x++)
                bytes.push_back(base[z * array.strides(0) + y * array.strides(1) + x * array.strides(2)] !=
                                0);
    return bytes;
}

py::array segmentVolume(const py::array& volume, vesk::VolumeOptions options, const py::object& mask,
                        const std::string& space, CallsInFlight& calls) {
    const vesk::VolumeView view = volumeView(volume);
    options.colour_space = colourSpaceNamed(space);
    const std::vector<std::uint8_t> maskBytes = volumeMask(mask, view);
    if (!maskBytes.empty()) options.mask = {maskBytes.data(), maskBytes.size()};
    // The image rule, with the slices stacked into one tall image.
    const vesk::ImageSize size{
        static_cast<std::uint64_t>(view.width),
        static_cast<std::uint64_t>(view.height) * static_cast<std::uint64_t>(view.depth)};
    const std::uint64_t limit = vesk::availableMemoryBytes();
    if (!vesk::imageFitsInMemory(size, limit))
        raiseToolError(vesk::ErrorKind::ImageTooLarge,
                       vesk::imageTooLargeMessage("of shape " + shapeText(volume), size, limit));
    vesk::VolumeResult result;
    {
        py::gil_scoped_release unlocked;
        const CpuShare share(calls);
        options.threads = share.threads(options.threads);
        result = vesk::segmentVolume(view, options);
    }
    return arrayOwning(std::move(result.labels), py::dtype::of<std::int32_t>(),
                       {view.depth, view.height, view.width});
}

// ---- Many images: one image as vesk-batch runs it ---------------------

py::dict summaryRow(const vesk::BatchOptions& options, const vesk::BatchItem& item,
                    const vesk::BatchImageResult& result) {
    const std::vector<std::string> columns = vesk::batchSummaryColumns(options);
    const std::vector<std::string> fields = vesk::batchSummaryFields(options, item, result);
    py::dict row;
    for (std::size_t i = 0; i < columns.size(); i++)
        row[messageObject(columns[i])] = messageObject(fields[i]);
    return row;
}

// A row of an image that was not run by vesk-batch's own scheduler (streamed
// elsewhere, or lost there), in the columns vesk-batch gives it.
py::dict batchSummaryRow(const std::string& path, const int superpixels, const double weight, const int width,
                         const int height, const int labels, const double milliseconds, const bool ok,
                         const std::string& error, const py::list& warningLines) {
    std::vector<std::string> warnings;
    for (const py::handle line : warningLines) warnings.push_back(line.cast<std::string>());
    vesk::BatchOptions options;
    options.superpixels = superpixels;
    options.weight = weight;
    vesk::BatchItem item;
    item.path = path;
    item.superpixels = superpixels;
    vesk::BatchImageResult result;
    result.path = path;
    result.superpixels = superpixels;
    result.status = !ok                ? vesk::BatchStatus::Failed
                    : warnings.empty() ? vesk::BatchStatus::Ok
                                       : vesk::BatchStatus::Warning;
    result.error = error;
    result.warnings = warnings;
    result.width = width;
    result.height = height;
    result.numlabels = labels;
    result.milliseconds = milliseconds;
    return summaryRow(options, item, result);
}

// One image file run as vesk-batch runs an input it is given by name, within
// memory bytes (0: all available) on threads (0: its share of the CPUs), with
// the tool's two outputs under outputDir. An image whose run in memory does
// not fit is not streamed here but comes back refused, with tooLarge set, so
// that the caller can stream it elsewhere. Returns (row, tooLarge).
py::tuple batchImage(const std::string& path, const int superpixels, const double weight,
                     const std::string& outputDir, const int threads, const std::uint64_t memory,
                     CallsInFlight& calls) {
    if (threads < 0)
        throw py::value_error("threads must be 0 (every CPU) or more, not " + std::to_string(threads));
    for (const std::string* name : {&path, &outputDir}) checkPath(*name);
    vesk::BatchOptions options;
    // A name starting with '@' is a file here, not a list of them.
    options.inputs = {path.rfind('@', 0) == 0 ? "./" + path : path};
    options.superpixels = superpixels;
    options.weight = weight;
    options.outputDir = outputDir;
    options.memoryBudgetBytes = memory;
    options.streamWhenTooLarge = false;
    std::vector<vesk::BatchItem> items;
    std::vector<vesk::BatchImageResult> results;
    vesk::BatchCallbacks callbacks;
    // The batch tool's resume record is for its own later runs; a record
    // that was already there before this run is left to it.
    std::vector<std::string> newRecords;
    callbacks.onPlanned = [&items, &newRecords](const std::vector<vesk::BatchItem>& planned, std::size_t) {
        items = planned;
        for (const vesk::BatchItem& item : planned) {
            const std::string record = vesk::detail::resumeRecordPath(item.outputBase);
            if (access(record.c_str(), F_OK) != 0) newRecords.push_back(record);
        }
    };
    callbacks.onImage = [&results](const vesk::BatchImageResult& result) {
        results.push_back(result);
        results.back().labels.clear();
        results.back().labels.shrink_to_fit();
    };
    vesk::BatchReport report;
    {
        py::gil_scoped_release unlocked;
        const CpuShare share(calls);
        options.jobs = share.threads(threads);
        report = vesk::runBatch(options, callbacks);
        for (const std::string& record : newRecords) unlink(record.c_str());
    }
    vesk::BatchItem item;
    item.path = path;
    item.superpixels = superpixels;
    vesk::BatchImageResult result;
    result.status = vesk::BatchStatus::Failed;
    if (report.refused || report.noImages) {
        result.error = report.error;
    } else if (results.size() != 1 || items.size() != 1) {
        result.error = std::strerror(EISDIR);
    } else {
        result = results.front();
    }
    return py::make_tuple(summaryRow(options, item, result),
                          result.errorKind == vesk::ErrorKind::ImageTooLarge);
}

// ---- The distributed run's passes ---------------------------------------------
// Each pass's task calls one of these on a worker; what they take and give
// is small and pickles as plain arrays: seeds as a (5, K) array of l, a, b,
// x, y, a cluster's sums as a row of l, a, b, x, y and count.

template <typename Pass>
auto runPass(const Pass& pass) -> decltype(pass()) {
    try {
        py::gil_scoped_release unlocked;
        return pass();
    } catch (const vesk::detail::StreamFailure& failure) {
        raiseToolError(failure.error());
    }
}

vesk::detail::SeedSet seedsFromArray(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& array) {
    if (array.ndim() != 2 || array.shape(0) != 5) throw py::value_error("seeds must be a (5, K) array");
    const std::size_t count = static_cast<std::size_t>(array.shape(1));
    const double* const data = array.data();
    vesk::detail::SeedSet seeds;
    std::vector<double>* const rows[5] = {&seeds.l, &seeds.a, &seeds.b, &seeds.x, &seeds.y};
    for (std::size_t r = 0; r < 5; r++) rows[r]->assign(data + r * count, data + (r + 1) * count);
    return seeds;
}

py::array seedsToArray(const vesk::detail::SeedSet& seeds) {
    const std::size_t count = seeds.l.size();
    std::vector<double> values;
    values.reserve(5 * count);
    for (const std::vector<double>* row : {&seeds.l, &seeds.a, &seeds.b, &seeds.x, &seeds.y})
        values.insert(values.end(), row->begin(), row->end());
    return arrayOwning(std::move(values), py::dtype::of<double>(), {5, static_cast<py::ssize_t>(count)});
}

constexpr py::ssize_t kSumFields = 6;

std::vector<vesk::detail::ClusterSums> sumsFromArray(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& array) {
    if (array.ndim() != 2 || array.shape(1) != kSumFields)
        throw py::value_error("sums must be an (n, 6) array");
    std::vector<vesk::detail::ClusterSums> sums(static_cast<std::size_t>(array.shape(0)));
    const double* values = array.data();
    for (vesk::detail::ClusterSums& s : sums) {
        s.l = values[0], s.a = values[1], s.b = values[2], s.x = values[3], s.y = values[4],
        s.count = values[5];
        values += kSumFields;
    }
    return sums;
}

py::array sumsToArray(const std::vector<vesk::detail::ClusterSums>& sums) {
    std::vector<double> values;
    values.reserve(sums.size() * kSumFields);
    for (const vesk::detail::ClusterSums& s : sums)
        values.insert(values.end(), {s.l, s.a, s.b, s.x, s.y, s.count});
    return arrayOwning(std::move(values), py::dtype::of<double>(),
                       {static_cast<py::ssize_t>(sums.size()), kSumFields});
}

template <typename T>
py::array vectorToArray(std::vector<T> values) {
    const py::ssize_t count = static_cast<py::ssize_t>(values.size());
    return arrayOwning(std::move(values), py::dtype::of<T>(), {count});
}

// The colour index of a run, or None.
const vesk::detail::ColourIndex* coloursOf(const py::object& colours) {
    return colours.is_none() ? nullptr : colours.cast<const vesk::detail::ColourIndex*>();
}

// The options a distributed run takes, the others at their defaults.
vesk::SegmentOptions distributedOptions(const int superpixels, const int iterations,
                                        const double minSizeFactor, const bool enforceConnectivity,
                                        const int startLabel) {
    vesk::SegmentOptions options;
    options.superpixels = superpixels;
    options.iterations = iterations;
    options.min_size_factor = minSizeFactor;
    options.enforce_connectivity = enforceConnectivity;
    options.start_label = startLabel;
    return options;
}

// The outputs of a distributed run, held by the driver from before the
// first band is written into them until both are complete: opened as the
// tool opens its pair (the contour image first), committed as it commits it.
class DistributedOutputs {
public:
    DistributedOutputs(const std::string& contourFile, const std::string& labelFile)
        : m_contourFile(contourFile), m_labelFile(labelFile) {
        checkPath(contourFile);
        checkPath(labelFile);
        if (!contourFile.empty() && !m_contour.open(contourFile)) fail(contourFile, m_contour.error());
        if (!labelFile.empty() && !m_labels.open(labelFile)) fail(labelFile, m_labels.error());
    }
    std::string contourTemporary() const { return m_contour.temporaryPath(); }
    std::string labelTemporary() const { return m_labels.temporaryPath(); }
    void discard() {
        m_contour.discard();
        m_labels.discard();
    }
    void commit() {
        std::vector<vesk::PendingFile*> outputs;
        if (!m_contourFile.empty()) {
            if (!m_contour.finish()) fail(m_contourFile, m_contour.error());
            outputs.push_back(&m_contour);
        }
        if (!m_labelFile.empty()) {
            if (!m_labels.finish()) fail(m_labelFile, m_labels.error());
            outputs.push_back(&m_labels);
        }
        if (!vesk::commitPendingFiles(outputs)) {
            if (!m_contourFile.empty() && m_contour.error() != 0) fail(m_contourFile, m_contour.error());
            fail(m_labelFile, m_labels.error());
        }
    }

private:
    [[noreturn]] void fail(const std::string& file, const int error) {
        m_contour.discard();
        m_labels.discard();
        raiseToolError(vesk::Error{vesk::ErrorKind::SaveFailed, error, "Error while saving " + file, file});
    }

    std::string m_contourFile, m_labelFile;
    vesk::PendingFile m_contour, m_labels;
};

std::vector<int> intsOf(const py::iterable& values) {
    std::vector<int> ints;
    for (const py::handle value : values) ints.push_back(value.cast<int>());
    return ints;
}

void addDistributedPasses(py::module_& m) {
    py::class_<vesk::detail::ColourIndex>(m, "DistColours",
                                          "The Lab values of a distributed run's colours, in one process.");
    m.def(
        "dist_colours",
        [](const std::string& runDirectory, const int width, const int height, const int threads,
           const long long mostColours) -> py::object {
            std::unique_ptr<vesk::detail::ColourIndex> colours = runPass([&] {
                return vesk::detail::indexRunColours(runDirectory, width, height, threads, mostColours);
            });
            if (!colours) return py::none();
            return py::cast(std::move(colours));
        },
        py::arg("run_directory"), py::arg("width"), py::arg("height"), py::arg("threads"),
        py::arg("most_colours"));
    m.def(
        "dist_plan",
        [](const int width, const int height, const int superpixels, const int iterations,
           const double minSizeFactor, const bool enforceConnectivity, const int startLabel) {
            const vesk::SegmentOptions options =
                distributedOptions(superpixels, iterations, minSizeFactor, enforceConnectivity, startLabel);
            const vesk::detail::DistributedPlan plan =
                runPass([&] { return vesk::detail::planDistributedRun(width, height, options); });
            return py::make_tuple(plan.step, plan.gridRows, plan.seeds, plan.iterations);
        },
        py::arg("width"), py::arg("height"), py::arg("superpixels"), py::arg("iterations"),
        py::arg("min_size_factor"), py::arg("enforce_connectivity"), py::arg("start_label"));
    m.def(
        "dist_decode",
        [](const std::string& imagePath, const std::string& runDirectory, const int firstRow, const int rows,
           const int threads) {
            checkPath(imagePath);
            const vesk::detail::DecodedImage image = runPass([&] {
                return vesk::detail::decodeIntoRun(imagePath, runDirectory, firstRow, rows, threads);
            });
            return py::make_tuple(image.width, image.height, warningTexts(image.warnings), image.lastRow);
        },
        py::arg("image_path"), py::arg("run_directory"), py::arg("first_row"), py::arg("rows"),
        py::arg("threads"));
    m.def(
        "dist_seeds",
        [](const std::string& runDirectory, const int width, const int height, const int superpixels,
           const int firstGridRow, const int count) {
            return seedsToArray(runPass([&] {
                return vesk::detail::seedGridRowsOfRun(runDirectory, width, height, superpixels, firstGridRow,
                                                       count);
            }));
        },
        py::arg("run_directory"), py::arg("width"), py::arg("height"), py::arg("superpixels"),
        py::arg("first_grid_row"), py::arg("count"));
    m.def(
        "dist_assign",
        [](const std::string& runDirectory, const int width, const int height, const int superpixels,
           const double weight,
           const py::array_t<double, py::array::c_style | py::array::forcecast>& seedArray,
           const int iteration, const int iterations, const int firstRow, const int rows, const int threads,
           const py::object& colourIndex, const py::object& normaliserArray) -> py::object {
            const vesk::detail::SeedSet seeds = seedsFromArray(seedArray);
            const vesk::detail::ColourIndex* const colours = coloursOf(colourIndex);
            std::vector<double> normalisers;
            if (!normaliserArray.is_none()) {
                const auto values =
                    normaliserArray.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
                if (values.ndim() != 1) throw py::value_error("normalisers must be a one-dimensional array");
                normalisers.assign(values.data(), values.data() + values.shape(0));
            }
            vesk::detail::BandSums band = runPass([&] {
                return vesk::detail::clusterRunBand(runDirectory, width, height, superpixels, weight, seeds,
                                                    iteration, iterations, firstRow, rows, threads, colours,
                                                    normaliserArray.is_none() ? nullptr : &normalisers);
            });
            return py::make_tuple(vectorToArray(std::move(band.labels)), sumsToArray(band.sums),
                                  vectorToArray(std::move(band.lastRows)),
                                  vectorToArray(std::move(band.largest)));
        },
        py::arg("run_directory"), py::arg("width"), py::arg("height"), py::arg("superpixels"),
        py::arg("weight"), py::arg("seeds"), py::arg("iteration"), py::arg("iterations"),
        py::arg("first_row"), py::arg("rows"), py::arg("threads"), py::arg("colours"),
        py::arg("normalisers") = py::none());
    m.def(
        "dist_continue",
        [](const std::string& runDirectory, const int width, const int height, const int superpixels,
           const int iteration, const int firstRow, const int rows,
           const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>& labelArray,
           const py::array_t<double, py::array::c_style | py::array::forcecast>& sumArray,
           const py::object& colourIndex) {
            if (labelArray.ndim() != 1) throw py::value_error("labels must be a one-dimensional array");
            const vesk::detail::ColourIndex* const colours = coloursOf(colourIndex);
            const std::vector<std::int32_t> labels(labelArray.data(),
                                                   labelArray.data() + labelArray.shape(0));
            std::vector<vesk::detail::ClusterSums> sums = sumsFromArray(sumArray);
            runPass([&] {
                vesk::detail::continueRunSums(runDirectory, width, height, superpixels, iteration, firstRow,
                                              rows, labels, sums, colours);
                return 0;
            });
            return sumsToArray(sums);
        },
        py::arg("run_directory"), py::arg("width"), py::arg("height"), py::arg("superpixels"),
        py::arg("iteration"), py::arg("first_row"), py::arg("rows"), py::arg("labels"), py::arg("sums"),
        py::arg("colours"));
    m.def(
        "dist_centres",
        [](const py::array_t<double, py::array::c_style | py::array::forcecast>& seedArray,
           const py::array_t<double, py::array::c_style | py::array::forcecast>& sumArray) {
            vesk::detail::SeedSet seeds = seedsFromArray(seedArray);
            const std::vector<vesk::detail::ClusterSums> sums = sumsFromArray(sumArray);
            runPass([&] {
                vesk::detail::moveSeedsToCentres(sums, seeds);
                return 0;
            });
            return seedsToArray(seeds);
        },
        py::arg("seeds"), py::arg("sums"));
    m.def(
        "dist_pieces",
        [](const std::string& runDirectory, const int width, const int height, const int superpixels,
           const int iterations, const double minSizeFactor, const bool enforceConnectivity,
           const int startLabel, const py::iterable& rowList) {
            const std::vector<int> rows = intsOf(rowList);
            const vesk::SegmentOptions options =
                distributedOptions(superpixels, iterations, minSizeFactor, enforceConnectivity, startLabel);
            vesk::detail::RunPieces pieces = runPass(
                [&] { return vesk::detail::findRunPieces(runDirectory, width, height, options, rows); });
            py::list candidates;
            for (std::vector<std::int64_t>& row : pieces.rowCandidates)
                candidates.append(vectorToArray(std::move(row)));
            return py::make_tuple(vectorToArray(std::move(pieces.openedBefore)), candidates, pieces.segments);
        },
        py::arg("run_directory"), py::arg("width"), py::arg("height"), py::arg("superpixels"),
        py::arg("iterations"), py::arg("min_size_factor"), py::arg("enforce_connectivity"),
        py::arg("start_label"), py::arg("rows"));
    m.def(
        "dist_label_band",
        [](const std::string& runDirectory, const int width, const int height, const int superpixels,
           const int iterations, const double minSizeFactor, const bool enforceConnectivity,
           const int startLabel, const std::string& finalLabels, const int firstRow, const int rows,
           const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& aboveArray,
           const std::int64_t firstCandidate, const std::int64_t endCandidate, const int threads) {
            const vesk::SegmentOptions options =
                distributedOptions(superpixels, iterations, minSizeFactor, enforceConnectivity, startLabel);
            if (aboveArray.ndim() != 1) throw py::value_error("above must be a one-dimensional array");
            const std::vector<std::int64_t> above(aboveArray.data(), aboveArray.data() + aboveArray.shape(0));
            runPass([&] {
                vesk::detail::labelRunBand(runDirectory, finalLabels, width, height, options, firstRow, rows,
                                           above, firstCandidate, endCandidate, threads);
                return 0;
            });
        },
        py::arg("run_directory"), py::arg("width"), py::arg("height"), py::arg("superpixels"),
        py::arg("iterations"), py::arg("min_size_factor"), py::arg("enforce_connectivity"),
        py::arg("start_label"), py::arg("final_labels"), py::arg("first_row"), py::arg("rows"),
        py::arg("above"), py::arg("first_candidate"), py::arg("end_candidate"), py::arg("threads"));
    m.def(
        "dist_settle_marks",
        [](const std::string& runDirectory, const std::string& finalLabels, const int width, const int height,
           const py::iterable& startList) {
            const std::vector<int> bandStarts = intsOf(startList);
            return vectorToArray(runPass([&] {
                return vesk::detail::settleRunMarks(runDirectory, finalLabels, width, height, bandStarts);
            }));
        },
        py::arg("run_directory"), py::arg("final_labels"), py::arg("width"), py::arg("height"),
        py::arg("band_starts"));
    m.def(
        "dist_png_rows",
        [](const int width, const int height) { return vesk::detail::pngRowsPerPiece(width, height); },
        py::arg("width"), py::arg("height"));
    m.def(
        "dist_paint_band",
        [](const std::string& runDirectory, const int width, const int height, const int firstRow,
           const int rows, const py::iterable& settledList, const int threads) {
            const std::vector<int> settled = intsOf(settledList);
            const vesk::detail::PngBand band = runPass([&] {
                return vesk::detail::paintRunBand(runDirectory, width, height, firstRow, rows, settled,
                                                  threads);
            });
            return py::make_tuple(band.bytes, band.adler, band.filteredBytes);
        },
        py::arg("run_directory"), py::arg("width"), py::arg("height"), py::arg("first_row"), py::arg("rows"),
        py::arg("settled_rows"), py::arg("threads"));
    m.def(
        "dist_place_band",
        [](const std::string& runDirectory, const std::string& contourTemporary, const int width,
           const int height, const py::iterable& bandTuples, const std::size_t index, const int firstRow) {
            std::vector<vesk::detail::PngBand> bands;
            for (const py::handle band : bandTuples) {
                const py::tuple t = py::reinterpret_borrow<py::tuple>(band);
                bands.push_back(
                    {t[0].cast<std::uint64_t>(), t[1].cast<unsigned long>(), t[2].cast<std::uint64_t>()});
            }
            runPass([&] {
                vesk::detail::placePngBand(runDirectory, contourTemporary, width, height, bands, index,
                                           firstRow);
                return 0;
            });
        },
        py::arg("run_directory"), py::arg("contour_temporary"), py::arg("width"), py::arg("height"),
        py::arg("png_bands"), py::arg("index"), py::arg("first_row"));
    m.def("dist_words_path", &vesk::detail::runWordsPath, py::arg("run_directory"));
    m.def("dist_labels_path", &vesk::detail::runLabelsPath, py::arg("run_directory"), py::arg("iteration"));
    m.def("dist_final_path", &vesk::detail::finalLabelsPath, py::arg("run_directory"),
          py::arg("label_temporary"));
    py::class_<DistributedOutputs>(m, "DistributedOutputs")
        .def(py::init<const std::string&, const std::string&>(), py::arg("contour_file"),
             py::arg("label_file"))
        .def_property_readonly("contour_temporary", &DistributedOutputs::contourTemporary)
        .def_property_readonly("label_temporary", &DistributedOutputs::labelTemporary)
        .def("commit", &DistributedOutputs::commit)
        .def("discard", &DistributedOutputs::discard);
    m.def(
        "remove_stale_temporaries",
        [](const std::string& directory) {
            checkPath(directory);
            return vesk::detail::removeStaleTemporaryFiles(directory);
        },
        py::arg("directory"));
}

}  // namespace

PYBIND11_MODULE(_vesk, m) {
    m.doc() = "The compiled part of the vesk package; use the functions of vesk itself.";
    PYBIND11_NUMPY_DTYPE(StatsRow, label, pixels, centroid_x, centroid_y, min_x, min_y, max_x, max_y,
                         mean_red, mean_green, mean_blue, lab_l, lab_a, lab_b, neighbours);
    std::vector<std::string> rowNames;
    for (const py::handle name : py::tuple(py::dtype::of<StatsRow>().attr("names")))
        rowNames.push_back(name.cast<std::string>());
    if (rowNames != vesk::segmentStatsColumns())
        throw py::import_error("segment_stats' fields are not the columns of BASE_segments.csv");
    m.attr("__version__") = VESK_VERSION;
    // The count lives as long as the functions that share it.
    const auto calls = std::make_shared<CallsInFlight>(0);
    m.def(
        "segment",
        [calls](const py::array& image, const int superpixels, const double weight, const py::object& mask,
                const int iterations, const double minSizeFactor, const bool enforceConnectivity,
                const bool adaptive, const int startLabel, const std::string& colourSpace,
                const int threads) {
            const SegmentArguments arguments{
                superpixels,         weight,   mask,       iterations,  minSizeFactor,
                enforceConnectivity, adaptive, startLabel, colourSpace, threads};
            return segment(image, arguments, *calls);
        },
        py::arg("image"), py::arg("superpixels"), py::arg("weight"), py::arg("mask"), py::arg("iterations"),
        py::arg("min_size_factor"), py::arg("enforce_connectivity"), py::arg("adaptive"),
        py::arg("start_label"), py::arg("colour_space"), py::arg("threads"));
    m.def(
        "read_image",
        [calls](const std::string& path, const int threads) { return readImage(path, threads, *calls); },
        py::arg("path"), py::arg("threads"));
    m.def("draw_contours", &drawContours, py::arg("image"), py::arg("labels"), py::arg("red"),
          py::arg("green"), py::arg("blue"));
    m.def("save_labels", &saveLabels, py::arg("path"), py::arg("labels"));
    m.def("save_adjacency", &saveAdjacency, py::arg("path"), py::arg("labels"), py::arg("n"));
    m.def("adjacency", &adjacency, py::arg("labels"), py::arg("n"), py::arg("rule"));
    m.def("boundaries", &boundaries, py::arg("labels"));
    m.def(
        "segment_stats",
        [calls](const py::array& labels, const py::array& image) {
            return segmentStats(labels, image, *calls);
        },
        py::arg("labels"), py::arg("image"));
    m.def("mean_colour", &meanColour, py::arg("labels"), py::arg("image"));
    m.def("clean_stray_pixels", &cleanStrayPixels, py::arg("labels"));
    m.def(
        "run_tool",
        [calls](const std::string& imagePath, const int superpixels, const double weight,
                const std::string& contourFile, const std::string& labelFile, const int threads,
                const std::uint64_t memory) {
            return runTool(imagePath, superpixels, weight, contourFile, labelFile, threads, memory, *calls);
        },
        py::arg("image_path"), py::arg("superpixels"), py::arg("weight"), py::arg("contour_file"),
        py::arg("label_file"), py::arg("threads"), py::arg("memory") = 0);
    m.def(
        "memory_size",
        [](const std::string& text) {
            std::uint64_t bytes = 0;
            if (!vesk::parseMemorySize(text, bytes))
                throw py::value_error(
                    "memory must be a size such as \"4G\", \"512M\" or a number of bytes, not \"" + text +
                    "\"");
            return bytes;
        },
        py::arg("text"));
    m.def("output_names", &outputNames, py::arg("image_path"));
    m.def("available_memory", &vesk::availableMemoryBytes);
    m.def(
        "batch_image",
        [calls](const std::string& path, const int superpixels, const double weight,
                const std::string& outputDir, const int threads, const std::uint64_t memory) {
            return batchImage(path, superpixels, weight, outputDir, threads, memory, *calls);
        },
        py::arg("path"), py::arg("superpixels"), py::arg("weight"), py::arg("output_dir"), py::arg("threads"),
        py::arg("memory"));
    m.def("batch_summary_row", &batchSummaryRow, py::arg("path"), py::arg("superpixels"), py::arg("weight"),
          py::arg("width"), py::arg("height"), py::arg("labels"), py::arg("milliseconds"), py::arg("ok"),
          py::arg("error"), py::arg("warnings") = py::list());
    m.def(
        "segment_volume",
        [calls](const py::array& volume, const int superpixels, const double weight, const py::tuple& spacing,
                const py::object& mask, const int iterations, const double minSizeFactor,
                const bool enforceConnectivity, const bool adaptive, const int startLabel,
                const std::string& colourSpace, const int threads) {
            vesk::VolumeOptions o;
            o.superpixels = superpixels;
            o.weight = weight;
            o.spacing = {spacing[0].cast<double>(), spacing[1].cast<double>(), spacing[2].cast<double>()};
            o.iterations = iterations;
            o.min_size_factor = minSizeFactor;
            o.enforce_connectivity = enforceConnectivity;
            o.adaptive = adaptive;
            o.start_label = startLabel;
            o.threads = threads;
            return segmentVolume(volume, o, mask, colourSpace, *calls);
        },
        py::arg("volume"), py::arg("superpixels"), py::arg("weight"), py::arg("spacing"), py::arg("mask"),
        py::arg("iterations"), py::arg("min_size_factor"), py::arg("enforce_connectivity"),
        py::arg("adaptive"), py::arg("start_label"), py::arg("colour_space"), py::arg("threads"));
    m.def("metrics", &metrics, py::arg("labels"), py::arg("ground_truths"), py::arg("image"),
          py::arg("tolerance"), py::arg("threads"));
    addDistributedPasses(m);
}
