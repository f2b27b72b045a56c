/*
 * Turns packed pixel words into an encoded image file: the words are unpacked into a BGR matrix,
 * encoded in memory, and only a complete encoding is handed on to be written. A bad size, a name
 * without an extension or an encoder failure returns false before the target file is touched.
 */
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vesk/render.h"
#include "vesk/utils.h"

namespace {

cv::Mat unpackToBgr(const std::vector<std::uint32_t>& ubuff, const int width, const int height) {
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < image.rows; y++) {
        unsigned char* row = image.ptr<unsigned char>(y);
        // Widened before multiplying, so the row offset is not computed in int.
        const std::uint32_t* words = ubuff.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < image.cols; x++) {
            // Blue sits in the low byte: 0xff0000 becomes 0, 0, 255, which is red in BGR order.
            row[3 * x + 0] = static_cast<unsigned char>(words[x] & 0xff);
            row[3 * x + 1] = static_cast<unsigned char>((words[x] >> 8) & 0xff);
            row[3 * x + 2] = static_cast<unsigned char>((words[x] >> 16) & 0xff);
        }
    }
    return image;
}

}  // namespace

bool SaveImage(const std::vector<std::uint32_t>& ubuff, const int& width, const int& height,
               const std::string& filename, std::vector<int>& /*label*/) {
    // The format follows the extension of the file name itself, never of a
    // dotted directory above it.
    const std::string name = getNameFromPath(filename);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || width <= 0 || height <= 0) return false;
    std::vector<unsigned char> encoded;
    try {
        const cv::Mat image = unpackToBgr(ubuff, width, height);
        if (!cv::imencode(name.substr(dot), image, encoded)) return false;
    } catch (const cv::Exception&) {
        return false;
    }
    return replaceFileContents(filename, encoded.data(), encoded.size());
}
