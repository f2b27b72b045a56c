// The library calls that the Python package wraps, timed from C++ with no
// Python in between, for bench/python_bench.py to set the package's calls
// against in the same process. Each function runs its call once and returns
// the milliseconds it took; the GIL is released as the package releases it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/Vesk.h"
#include "vesk/image_io.h"
#include "vesk/memory.h"
#include "vesk/segment.h"

namespace py = pybind11;

namespace {

template <typename Call>
double milliseconds(const Call& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The tool's decode: loadImage, refusals and packing included, on `threads` threads.
double loadImageMs(const std::string& path, const int threads) {
    py::gil_scoped_release unlocked;
    vesk::PackedImage image;
    std::string error;
    bool loaded = false;
    const double ms = milliseconds(
        [&] { loaded = vesk::loadImage(path, image, error, vesk::availableMemoryBytes(), threads); });
    if (!loaded) throw std::runtime_error(error);
    return ms;
}

vesk::PixelView viewOf(const py::array& image) {
    vesk::PixelView view;
    view.data = static_cast<const std::uint8_t*>(image.data());
    view.height = static_cast<int>(image.shape(0));
    view.width = static_cast<int>(image.shape(1));
    view.channels = 3;
    view.rowStride = image.strides(0);
    view.columnStride = image.strides(1);
    view.channelStride = image.strides(2);
    return view;
}

void segment(vesk::PackedImage& packed, const int superpixels, const double weight, const int threads) {
    Vesk vesk;
    vesk.SetThreadCount(threads);
    std::vector<int> labels;
    int numlabels = 0;
    vesk.DoSuperpixelSegmentation(packed.pixels, packed.width, packed.height, labels, numlabels, superpixels,
                                  weight);
}

// What vesk.segment runs for an (H, W, 3) uint8 array: the segmentation read
// straight from the caller's memory through its strides.
double viewSegmentMs(const py::array& image, const int superpixels, const double weight, const int threads) {
    const vesk::PixelView pixels = viewOf(image);
    vesk::ImageView view;
    view.data = pixels.data;
    view.width = pixels.width;
    view.height = pixels.height;
    view.channels = pixels.channels;
    view.rowStride = pixels.rowStride;
    view.columnStride = pixels.columnStride;
    view.channelStride = pixels.channelStride;
    vesk::SegmentOptions options;
    options.superpixels = superpixels;
    options.weight = weight;
    options.threads = threads;
    py::gil_scoped_release unlocked;
    return milliseconds([&] { vesk::segment(view, options); });
}

// The array packed into the tool's words, then the tool's call: the other
// road an 8-bit array could take.
double packAndSegmentMs(const py::array& image, const int superpixels, const double weight,
                        const int threads) {
    const vesk::PixelView view = viewOf(image);
    py::gil_scoped_release unlocked;
    return milliseconds([&] {
        vesk::PackedImage packed = vesk::packPixels(view, threads);
        segment(packed, superpixels, weight, threads);
    });
}

// The tool's own call: the segmentation alone, on words packed beforehand.
double segmentPackedMs(const py::array& image, const int superpixels, const double weight,
                       const int threads) {
    const vesk::PixelView view = viewOf(image);
    py::gil_scoped_release unlocked;
    vesk::PackedImage packed = vesk::packPixels(view);
    return milliseconds([&] { segment(packed, superpixels, weight, threads); });
}

}  // namespace

PYBIND11_MODULE(vesk_bench_calls, m) {
    m.def("load_image_ms", &loadImageMs, py::arg("path"), py::arg("threads"));
    m.def("pack_and_segment_ms", &packAndSegmentMs, py::arg("image"), py::arg("superpixels"),
          py::arg("weight"), py::arg("threads"));
    m.def("view_segment_ms", &viewSegmentMs, py::arg("image"), py::arg("superpixels"), py::arg("weight"),
          py::arg("threads"));
    m.def("segment_packed_ms", &segmentPackedMs, py::arg("image"), py::arg("superpixels"), py::arg("weight"),
          py::arg("threads"));
}
