#include <cctype>

#include <opencv2/core.hpp>

#include "codecs/codecs.h"
#include "render/bgr_image.h"
#include "render/png_encoder.h"
#include "utils/arguments.h"
#include "vesk/render.h"
#include "vesk/utils.h"

namespace vesk::detail {

namespace {

// The extension of the file name itself (a dotted directory above it does
// not count), from its dot on, as written; empty when it has none.
std::string formatExtension(const std::string& filename) {
    const std::string name = getNameFromPath(filename);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool isPngName(const std::string& filename) {
    std::string extension = formatExtension(filename);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".png";
}

}  // namespace

bool encodeImageFile(const std::vector<std::uint32_t>& ubuff, const int width, const int height,
                     const std::string& filename, LargeBuffer<unsigned char>& encoded) {
    encoded.clear();
    std::size_t pixels = 0;
    if (!vesk::detail::pixelCountInRange(width, height, pixels) || ubuff.size() < pixels) return false;
    const std::string extension = formatExtension(filename);
    if (extension.empty() || width <= 0 || height <= 0) return false;
    if (isPngName(filename)) return encodePng(ubuff.data(), width, height, encoded, 0);
    try {
        const cv::Mat image = bgrImageOf(ubuff.data(), width, height);
        std::vector<unsigned char> bytes;
        if (!vesk::detail::codecs::imencode(extension, image, bytes)) return false;
        encoded.assign(bytes.begin(), bytes.end());
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

bool stageImageFile(const std::vector<std::uint32_t>& ubuff, const int width, const int height,
                    const std::string& filename, PendingFile& pending, const int threads) {
    std::size_t pixels = 0;
    const bool streamed = vesk::detail::pixelCountInRange(width, height, pixels) && ubuff.size() >= pixels &&
                          width > 0 && height > 0 && isPngName(filename);
    if (!streamed) {
        LargeBuffer<unsigned char> encoded;
        if (!encodeImageFile(ubuff, width, height, filename, encoded)) {
            pending.discard();
            return false;
        }
        return pending.write(filename, encoded.data(), encoded.size());
    }
    // Written piece by piece as the encoder finishes them: on a machine where
    // fresh page-cache pages are slow to come by, the write took longer than
    // the encoding it used to follow.
    if (!pending.open(filename)) return false;
    const bool encoded = streamPng(
        ubuff.data(), width, height,
        [&pending](const unsigned char* bytes, const std::size_t size) {
            return pending.append(bytes, size);
        },
        threads);
    if (!encoded) {
        pending.discard();
        return false;
    }
    return pending.finish();
}

}  // namespace vesk::detail

namespace {

// True when the buffer holds the width x height words the writers read.
bool bufferCoversImage(const std::vector<std::uint32_t>& ubuff, const int width, const int height,
                       std::size_t& pixels) {
    return vesk::detail::pixelCountInRange(width, height, pixels) && ubuff.size() >= pixels;
}

bool writeImage(const std::vector<std::uint32_t>& ubuff, const int width, const int height,
                const std::string& filename) {
    std::size_t pixels = 0;
    if (!bufferCoversImage(ubuff, width, height, pixels)) return false;
    vesk::PendingFile file;
    return vesk::detail::stageImageFile(ubuff, width, height, filename, file) &&
           vesk::commitPendingFiles({&file});
}

}  // namespace

bool SaveImage(const std::vector<std::uint32_t>& ubuff, const int& width, const int& height,
               const std::string& filename, std::vector<int>& /*label*/) {
    return writeImage(ubuff, width, height, filename);
}

bool SaveUINTBuffer(const std::vector<std::uint32_t>& ubuff, const int& width, const int& height,
                    const std::string& /*fileName*/, const std::string& fileNameImage,
                    const std::string& /*fileNameDump*/, std::vector<int>& labels,
                    const std::string& dumpPath) {
    std::size_t count = 0;
    if (!bufferCoversImage(ubuff, width, height, count) || labels.size() < count) return false;
    // The dump is complete before the image is written, and a failed dump
    // does not keep the image from being saved.
    const bool dumped = vesk::replaceFileContents(dumpPath, labels.data(), count * sizeof(int));
    const bool imaged = writeImage(ubuff, width, height, fileNameImage);
    return dumped && imaged;
}
