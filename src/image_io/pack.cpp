/*
 * Turns 8-bit pixels into 32-bit words holding red in bits 16 to 23, green in 8 to 15 and blue in
 * 0 to 7, and back into bytes. One packer walks an OpenCV matrix on the calling thread. The other
 * checks a strided view, sizes the result once, picks a row loop by layout and lets a worker pool
 * fill bands of rows through a shared pointer. Unpacking only sizes the buffer and hands the work
 * on.
 */
#include "image_io/pack.h"

#include <climits>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "infra/parallel.h"
#include "utils/packed_pixels.h"
#include "vesk/image_io.h"

namespace vesk {

bool detail::packImage(const cv::Mat& image, std::vector<std::uint32_t>& ubuff) {
    const int channels = image.channels();
    ubuff.reserve(static_cast<std::size_t>(image.cols) * image.rows);
    for (int y = 0; y < image.rows; y++) {
        // The row start is asked for each time because a matrix may have padding between rows.
        // Samples are read as single bytes, so the image must be 8-bit.
        const unsigned char* row = image.ptr<unsigned char>(y);
        for (int x = 0; x < image.cols; x++) {
            std::uint32_t word;
            if (channels == 3) {
                // The first byte lands lowest, so blue, green, red bytes 3, 2, 1 give 0x010203.
                word = row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16;
            } else if (channels == 1) {
                word = row[x] | row[x] << 8 | row[x] << 16;
            } else {
                ubuff.clear();
                return false;
            }
            ubuff.push_back(word);
        }
    }
    return true;
}

namespace {

// Below this many pixels a thread of its own costs more than it saves.
constexpr long long kPixelsPerPackingThread = 1 << 18;

// One loop per layout: the strides of pixels whose bytes lie side by side (the
// usual arrays) are constants, which makes that loop several times faster.
// Step 0 and channel step 0 mean the view's own strides.
template <int Channels, std::ptrdiff_t Step, std::ptrdiff_t ChannelStep>
void packRows(const PixelView& view, const int firstRow, const int endRow, std::uint32_t* image) {
    const std::ptrdiff_t step = Step != 0 ? Step : view.columnStride;
    const std::ptrdiff_t channel = ChannelStep != 0 ? ChannelStep : view.channelStride;
    // Output has no padding, so a band starting at row 2 of a 100-pixel-wide view begins at word
    // 200, whatever the row stride.
    std::uint32_t* out = image + static_cast<std::size_t>(firstRow) * view.width;
    for (int y = firstRow; y < endRow; y++) {
        const std::uint8_t* pixel = view.data + y * view.rowStride;
        for (int x = 0; x < view.width; x++, pixel += step) {
            if (Channels == 1) {
                const std::uint32_t grey = pixel[0];
                *out++ = grey | grey << 8 | grey << 16;
            } else {
                // Here red comes first in memory, so bytes 1, 2, 3 also give 0x010203. A fourth
                // channel is never read.
                const std::uint32_t red = pixel[0];
                const std::uint32_t green = pixel[channel];
                const std::uint32_t blue = pixel[2 * channel];
                *out++ = blue | green << 8 | red << 16;
            }
        }
    }
}

}  // namespace

PackedImage packPixels(const PixelView& view, const int threads) {
    if (view.width < 0 || view.height < 0) throw std::invalid_argument("packPixels: negative image size");
    if (view.channels != 1 && view.channels != 3 && view.channels != 4)
        throw std::invalid_argument("packPixels: an image has 1, 3 or 4 channels, not " +
                                    std::to_string(view.channels));
    // Negative sides must be refused before these casts, which would make them huge. In 64 bits
    // 65536 x 65536 stays 4294967296 and is refused below; 32 bits would wrap it to 0.
    const std::uint64_t count =
        static_cast<std::uint64_t>(view.width) * static_cast<std::uint64_t>(view.height);
    if (count > static_cast<std::uint64_t>(INT_MAX))
        throw std::invalid_argument("packPixels: more than 2147483647 pixels");
    // An empty view may have a null pointer, since no pixel of it is read.
    if (count > 0 && view.data == nullptr) throw std::invalid_argument("packPixels: no pixel data");
    PackedImage image;
    image.width = view.width;
    image.height = view.height;
    image.pixels.resize(static_cast<std::size_t>(count));
    std::uint32_t* const out = image.pixels.data();
    // Row stride plays no part here, so padded rows still get the fast loops. With one channel the
    // channel stride is never used and may hold anything.
    const bool sideBySide =
        view.columnStride == view.channels && (view.channels == 1 || view.channelStride == 1);
    const auto pack = [&](const int first, const int end) {
        if (view.channels == 1 && sideBySide) {
            packRows<1, 1, 1>(view, first, end, out);
        } else if (view.channels == 1) {
            packRows<1, 0, 1>(view, first, end, out);
        } else if (sideBySide && view.channels == 3) {
            packRows<3, 3, 1>(view, first, end, out);
        } else if (sideBySide) {
            packRows<4, 4, 1>(view, first, end, out);
        } else {
            // Takes both 3 and 4 channels: the view's column stride steps over the fourth.
            packRows<3, 0, 0>(view, first, end, out);
        }
    };
    // Bands of rows on several threads: the fresh buffer's page faults are
    // most of the cost, and they are taken in parallel too.
    const int wanted = vesk::resolveThreadCount(threads);
    detail::WorkerPool pool(
        detail::threadsForWork(wanted, static_cast<long long>(count), kPixelsPerPackingThread));
    // Parts write to the shared buffer without a lock, which relies on their row ranges not
    // overlapping.
    pool.run(pool.size(), [&](const int part) {
        const std::pair<int, int> rows = detail::splitRange(view.height, pool.size(), part);
        pack(rows.first, rows.second);
    });
    return image;
}

std::vector<std::uint8_t> unpackRgb(const std::vector<std::uint32_t>& pixels) {
    std::vector<std::uint8_t> rgb(pixels.size() * 3);
    detail::unpackToRgb(pixels.data(), pixels.size(), rgb.data());
    return rgb;
}

}  // namespace vesk
