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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vesk/Vesk.h"
#include "vesk/error.h"
#include "vesk/image_io.h"
#include "vesk/label_export.h"
#include "vesk/metrics.h"
#include "vesk/render.h"
#include "vesk/threads.h"
#include "vesk/tool.h"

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
void checkFitsInMemory(const vesk::PixelView& view, const py::array& image) {
    const vesk::ImageSize size{static_cast<std::uint64_t>(view.width),
                               static_cast<std::uint64_t>(view.height)};
    const std::uint64_t limit = vesk::availableMemoryBytes();
    if (!vesk::imageFitsInMemory(size, limit))
        raiseToolError(vesk::ErrorKind::ImageTooLarge,
                       vesk::imageTooLargeMessage("of shape " + shapeText(image), size, limit));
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

py::array segment(const py::array& image, const int superpixels, const double weight, const int threads,
                  CallsInFlight& calls) {
    const vesk::PixelView view = pixelView(image);
    if (superpixels < 1)
        raiseToolError(vesk::ErrorKind::BadArgument, "Error : number_of_superpixels must be at least 1");
    if (threads < 0)
        throw py::value_error("threads must be 0 (every CPU) or more, not " + std::to_string(threads));
    checkFitsInMemory(view, image);
    std::vector<int> labels;
    {
        py::gil_scoped_release unlocked;
        const CpuShare share(calls);
        vesk::PackedImage packed = vesk::packPixels(view, share.threads(threads));
        Vesk vesk;
        vesk.SetThreadCount(share.threads(threads));
        int numlabels = 0;
        vesk.DoSuperpixelSegmentation(packed.pixels, packed.width, packed.height, labels, numlabels,
                                      superpixels, weight);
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

py::array drawContours(const py::array& image, const py::array& labels, const int red, const int green,
                       const int blue) {
    const vesk::PixelView view = pixelView(image);
    checkLabels(labels);
    if (labels.shape(0) != view.height || labels.shape(1) != view.width)
        throw py::value_error("labels must have the image's shape (" + std::to_string(view.height) + ", " +
                              std::to_string(view.width) + "), not " + shapeText(labels));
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

// n < 0 asks for one row per label up to the largest one present.
py::array adjacency(const py::array& labels, long long n) {
    checkLabels(labels);
    if (n >= 0) checkAdjacencyCount(n);
    std::vector<unsigned char> matrix;
    {
        py::gil_scoped_release unlocked;
        const LabelMap map = copyLabels(labels);
        if (n < 0) {
            int largest = -1;
            for (const int label : map.labels) largest = std::max(largest, label);
            n = static_cast<long long>(largest) + 1;
        }
        if (n <= vesk::kMaxAdjacencyLabels)
            matrix = Vesk().AdjacencyMatrix(map.labels, static_cast<unsigned int>(n), map.width, map.height);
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

// What the decoder warned of, as readImage gives it.
py::list runTool(const std::string& imagePath, const int superpixels, const double weight,
                 const std::string& contourFile, const std::string& labelFile, const int threads,
                 CallsInFlight& calls) {
    if (threads < 0)
        throw py::value_error("threads must be 0 (every CPU) or more, not " + std::to_string(threads));
    for (const std::string* path : {&imagePath, &contourFile, &labelFile}) checkPath(*path);
    vesk::ToolJob job;
    job.imagePath = imagePath;
    job.superpixels = superpixels;
    job.weight = weight;
    job.contourFile = contourFile;
    job.labelFile = labelFile;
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

}  // namespace

PYBIND11_MODULE(_vesk, m) {
    m.doc() = "The compiled part of the vesk package; use the functions of vesk itself.";
    m.attr("__version__") = VESK_VERSION;
    // The count lives as long as the functions that share it.
    const auto calls = std::make_shared<CallsInFlight>(0);
    m.def(
        "segment",
        [calls](const py::array& image, const int superpixels, const double weight, const int threads) {
            return segment(image, superpixels, weight, threads, *calls);
        },
        py::arg("image"), py::arg("superpixels"), py::arg("weight"), py::arg("threads"));
    m.def(
        "read_image",
        [calls](const std::string& path, const int threads) { return readImage(path, threads, *calls); },
        py::arg("path"), py::arg("threads"));
    m.def("draw_contours", &drawContours, py::arg("image"), py::arg("labels"), py::arg("red"),
          py::arg("green"), py::arg("blue"));
    m.def("save_labels", &saveLabels, py::arg("path"), py::arg("labels"));
    m.def("save_adjacency", &saveAdjacency, py::arg("path"), py::arg("labels"), py::arg("n"));
    m.def("adjacency", &adjacency, py::arg("labels"), py::arg("n"));
    m.def("clean_stray_pixels", &cleanStrayPixels, py::arg("labels"));
    m.def(
        "run_tool",
        [calls](const std::string& imagePath, const int superpixels, const double weight,
                const std::string& contourFile, const std::string& labelFile, const int threads) {
            return runTool(imagePath, superpixels, weight, contourFile, labelFile, threads, *calls);
        },
        py::arg("image_path"), py::arg("superpixels"), py::arg("weight"), py::arg("contour_file"),
        py::arg("label_file"), py::arg("threads"));
    m.def("output_names", &outputNames, py::arg("image_path"));
    m.def("metrics", &metrics, py::arg("labels"), py::arg("ground_truths"), py::arg("image"),
          py::arg("tolerance"), py::arg("threads"));
}
