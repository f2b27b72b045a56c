// The driver's input path on fuzzer-made files: the header size check, the
// imaging library's decoder in colour mode, the memory rule and the packing;
// and the direct JPEG decoder, which must give the library's pixels whenever
// it takes a file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fuzz_input.h"
#include "image_io/direct_decode.h"
#include "image_io/pack.h"
#include "vesk/image_io.h"

namespace {

// Wherever the direct PNG decoder decodes, the imaging library must decode
// the same file to the same packed pixels.
void checkDirectPngDecode(const std::uint8_t* data, const std::size_t size) {
    vesk::PackedImage direct;
    if (vesk::detail::decodePngDirectly(data, size, direct, 1) != vesk::detail::DirectDecode::Decoded) {
        if (direct.width != 0 || direct.height != 0 || !direct.pixels.empty())
            fuzzFailure("direct PNG", "not decoded, yet the image is not empty");
        return;
    }
    cv::Mat reference;
    try {
        reference = cv::imdecode(cv::Mat(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t*>(data)),
                                 cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        fuzzFailure("direct PNG", "decoded a file the imaging library refuses");
    }
    std::vector<std::uint32_t> words;
    if (reference.empty() || reference.depth() != CV_8U || !vesk::detail::packImage(reference, words))
        fuzzFailure("direct PNG", "decoded a file the imaging library refuses");
    if (direct.width != reference.cols || direct.height != reference.rows)
        fuzzFailure("direct PNG", "size differs");
    if (direct.pixels != words) fuzzFailure("direct PNG", "pixels differ");
}

// The budget the memory rule is given here, far below a real machine's, so
// that a file declaring a huge size is refused as the driver would refuse it.
constexpr std::uint64_t kBudgetBytes = std::uint64_t{1} << 31;

// One decompressor, bands of a few rows each (the loader's split on a large
// image) and the decode by components must each give what the library
// gives, or hand the file on.
void checkDirectJpeg(const std::uint8_t* data, const std::size_t size, const cv::Mat& library) {
    for (const int bands : {1, 3}) {
        vesk::PackedImage direct;
        if (vesk::detail::decodeJpegInBands(data, size, direct, bands, bands) !=
            vesk::detail::DirectDecode::Decoded) {
            if (!direct.pixels.empty() || direct.width != 0 || direct.height != 0)
                fuzzFailure("direct JPEG", "an image left after NotHandled");
            continue;
        }
        if (library.empty() || library.depth() != CV_8U)
            fuzzFailure("direct JPEG", "decoded a file the imaging library refuses");
        std::vector<std::uint32_t> words;
        if (!vesk::detail::packImage(library, words) || direct.width != library.cols ||
            direct.height != library.rows || direct.pixels != words)
            fuzzFailure("direct JPEG",
                        "pixels differ from the imaging library's at " + std::to_string(bands) + " bands");
    }
    // A progressive colour file's scans shared out by component.
    vesk::PackedImage direct;
    if (vesk::detail::decodeJpegByComponents(data, size, direct, 3) != vesk::detail::DirectDecode::Decoded) {
        if (!direct.pixels.empty() || direct.width != 0 || direct.height != 0)
            fuzzFailure("direct JPEG", "an image left after NotHandled by components");
        return;
    }
    std::vector<std::uint32_t> words;
    if (library.empty() || library.depth() != CV_8U || !vesk::detail::packImage(library, words) ||
        direct.width != library.cols || direct.height != library.rows || direct.pixels != words)
        fuzzFailure("direct JPEG", "pixels by components differ from the imaging library's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string file(reinterpret_cast<const char*>(data), size);
    std::istringstream start(file);
    if (vesk::hasDicomSignature(start)) return 0;  // the driver refuses it as unreadable
    std::istringstream header(file);
    const std::optional<vesk::ImageSize> declared = vesk::readDeclaredImageSize(header);
    if (declared && !vesk::imageFitsInMemory(*declared, kBudgetBytes)) return 0;
    checkDirectPngDecode(data, size);

    cv::Mat image;
    try {
        const cv::Mat bytes(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t*>(data));
        image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return 0;  // the driver ends such a run with one line
    }
    if (declared && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        checkDirectJpeg(data, size, image);
    if (image.empty() || image.depth() != CV_8U) return 0;
    const vesk::ImageSize decoded{static_cast<std::uint64_t>(image.cols),
                                  static_cast<std::uint64_t>(image.rows)};
    // The header check is only sound if the decoder allocates what the header says.
    if (declared && decoded.width * decoded.height != declared->width * declared->height)
        fuzzFailure("declared size",
                    std::to_string(declared->width) + "x" + std::to_string(declared->height) + " declared, " +
                        std::to_string(decoded.width) + "x" + std::to_string(decoded.height) + " decoded");
    if (!vesk::imageFitsInMemory(decoded, kBudgetBytes)) return 0;

    std::vector<std::uint32_t> ubuff;
    if (!vesk::detail::packImage(image, ubuff)) return 0;
    if (ubuff.size() != decoded.width * decoded.height) fuzzFailure("packing", "wrong word count");
    for (int y = 0; y < image.rows; y++)
        for (int x = 0; x < image.cols; x++) {
            const cv::Vec3b pixel = image.at<cv::Vec3b>(y, x);
            const std::uint32_t word = pixel[0] | pixel[1] << 8 | pixel[2] << 16;
            if (ubuff[static_cast<std::size_t>(y) * image.cols + x] != word)
                fuzzFailure("packing", "pixel " + std::to_string(x) + "," + std::to_string(y));
        }
    return 0;
}
