#include "vesk/image_io.h"

#include <new>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codecs/codecs.h"
#include "image_io/decode.h"
#include "image_io/direct_decode.h"
#include "image_io/pack.h"
#include "infra/parallel.h"
#include "utils/messages.h"
#include "utils/packed_pixels.h"

namespace vesk {

namespace {

// JPEG and PNG files the direct decoders are sure of, packed on threads
// threads; false (image empty) for every other file, which the imaging
// library decodes. Only a file of theirs is read whole here, so another
// format's file is not held in memory beside the imaging library's read.
bool decodeDirectly(detail::ProbedFile& file, PackedImage& image, const int threads) {
    const std::vector<std::uint8_t>& head = file.head();
    const bool jpeg = detail::hasJpegSignature(head.data(), head.size());
    if (!jpeg && !detail::hasPngSignature(head.data(), head.size())) return false;
    const std::vector<std::uint8_t> bytes = file.wholeFile();
    file.releaseHead();
    const detail::DirectDecode decoded =
        jpeg ? detail::decodeJpegDirectly(bytes.data(), bytes.size(), image, threads)
             : detail::decodePngDirectly(bytes.data(), bytes.size(), image, threads);
    return decoded == detail::DirectDecode::Decoded;
}

// Runs every step of the tool's image input up to the decoded 8-bit colour
// image and hands that to storeDecoded, or the packed words of a file decoded
// directly to storePacked, which convert it into the caller's form (or refuse
// it with a line of their own). False with error set on any refusal.
// With warnings, what the imaging library prints while it decodes goes there
// instead of to standard error (the direct decoders hand every file they
// would warn of to it, so that is all the warnings there are).
template <typename StoreDecoded, typename StorePacked>
bool decodeAsTheTool(detail::ProbedFile& file, vesk::Error& error, std::vector<std::string>* const warnings,
                     const std::uint64_t memoryLimitBytes, const int threads,
                     const StoreDecoded& storeDecoded, const StorePacked& storePacked) {
    const std::string& path = file.path();
    if (warnings != nullptr) warnings->clear();
    const auto refuse = [&error, &path](const vesk::ErrorKind kind, std::string message,
                                        const int systemError = 0) {
        error = vesk::Error{kind, systemError, std::move(message), path};
        return false;
    };
    const auto unreadable = [&refuse, &path](const vesk::ErrorKind kind, const int systemError = 0) {
        return refuse(kind, "Error while opening " + path, systemError);
    };
    const auto tooLarge = [&refuse, &path, memoryLimitBytes](const ImageSize& size) {
        return refuse(vesk::ErrorKind::ImageTooLarge, imageTooLargeMessage(path, size, memoryLimitBytes));
    };
    try {
        // The imaging library would report a file it cannot read on standard
        // error; the caller gets the one line instead.
        if (file.systemError() != 0) return unreadable(vesk::ErrorKind::UnreadableFile, file.systemError());
        if (file.head().empty()) return unreadable(vesk::ErrorKind::NotAnImage);
        // The library's DICOM decoder aborts the process on some damaged files.
        if (file.hasDicomSignature()) return unreadable(vesk::ErrorKind::UnsupportedFormat);
        // A size that cannot fit is refused from the header alone, before the
        // decoder allocates for it; the decoded size is checked for every format.
        if (const std::optional<ImageSize> declared = file.declaredSize()) {
            if (!imageFitsInMemory(*declared, memoryLimitBytes)) return tooLarge(*declared);
        }
        {
            PackedImage packed;
            if (decodeDirectly(file, packed, threads)) {
                const ImageSize size{static_cast<std::uint64_t>(packed.width),
                                     static_cast<std::uint64_t>(packed.height)};
                if (!imageFitsInMemory(size, memoryLimitBytes)) return tooLarge(size);
                return storePacked(std::move(packed), error);
            }
        }
        file.releaseHead();
        const cv::Mat decoded = warnings != nullptr
                                    ? detail::codecs::imread(path, cv::IMREAD_COLOR, *warnings)
                                    : detail::codecs::imread(path, cv::IMREAD_COLOR);
        if (decoded.empty()) return unreadable(vesk::ErrorKind::NotAnImage);
        if (decoded.depth() != CV_8U) return unreadable(vesk::ErrorKind::UnsupportedFormat);
        const ImageSize size{static_cast<std::uint64_t>(decoded.cols),
                             static_cast<std::uint64_t>(decoded.rows)};
        if (!imageFitsInMemory(size, memoryLimitBytes)) return tooLarge(size);
        if (storeDecoded(decoded, error)) return true;
        error.path = path;
        return false;
    } catch (const std::bad_alloc&) {
        return refuse(vesk::ErrorKind::OutOfMemory, "Error : not enough memory");
    } catch (const cv::Exception& e) {
        return refuse(vesk::ErrorKind::DecoderFailed, "Error : imaging library: " + detail::oneLine(e.err));
    }
}

bool unknownChannels(const cv::Mat& decoded, vesk::Error& error) {
    error.kind = vesk::ErrorKind::UnsupportedFormat;
    error.systemError = 0;
    error.message = "Unknown number of channels " + std::to_string(decoded.channels());
    return false;
}

// The string overloads' form of a failure: its line alone.
bool withMessage(const bool loaded, vesk::Error&& failure, std::string& error) {
    if (!loaded) error = std::move(failure.message);
    return loaded;
}

bool loadProbed(const std::string& path, PackedImage& image, vesk::Error& error,
                std::vector<std::string>* const warnings, const std::uint64_t memoryLimitBytes,
                const int threads) {
    try {
        detail::ProbedFile file(path);
        return detail::loadImage(file, image, error, warnings, memoryLimitBytes, threads);
    } catch (const std::bad_alloc&) {
        image = PackedImage();
        error = vesk::Error{vesk::ErrorKind::OutOfMemory, 0, "Error : not enough memory", path};
        return false;
    }
}

// Below this many pixels a thread, starting one costs more than it saves.
constexpr long long kPixelsPerUnpackThread = 1 << 18;

// The packed words as RGB bytes, in bands of rows on up to `threads` threads.
void unpackInBands(const PackedImage& packed, std::uint8_t* out, const int threads) {
    const std::size_t width = static_cast<std::size_t>(packed.width);
    const int workers = detail::threadsForWork(
        resolveThreadCount(threads), static_cast<long long>(packed.pixels.size()), kPixelsPerUnpackThread);
    detail::WorkerPool pool(workers);
    pool.run(pool.size(), [&](const int band) {
        const auto rows = detail::splitRange(packed.height, pool.size(), band);
        const std::size_t first = static_cast<std::size_t>(rows.first) * width;
        detail::unpackToRgb(packed.pixels.data() + first,
                            static_cast<std::size_t>(rows.second - rows.first) * width, out + 3 * first);
    });
}

bool loadRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error,
             std::vector<std::string>* const warnings, const std::uint64_t memoryLimitBytes,
             const int threads) {
    try {
        detail::ProbedFile file(path);
        return decodeAsTheTool(
            file, error, warnings, memoryLimitBytes, threads,
            [&destination](const cv::Mat& decoded, vesk::Error& error) {
                if (decoded.channels() != 3) return unknownChannels(decoded, error);
                std::uint8_t* out = destination(decoded.cols, decoded.rows);
                for (int y = 0; y < decoded.rows; y++) {
                    const unsigned char* in = decoded.ptr<unsigned char>(y);
                    for (int x = 0; x < decoded.cols; x++, in += 3, out += 3) {
                        out[0] = in[2];
                        out[1] = in[1];
                        out[2] = in[0];
                    }
                }
                return true;
            },
            [&destination, threads](PackedImage&& packed, vesk::Error&) {
                unpackInBands(packed, destination(packed.width, packed.height), threads);
                return true;
            });
    } catch (const std::bad_alloc&) {
        error = vesk::Error{vesk::ErrorKind::OutOfMemory, 0, "Error : not enough memory", path};
        return false;
    }
}

}  // namespace

bool detail::loadImage(detail::ProbedFile& file, PackedImage& image, vesk::Error& error,
                       std::vector<std::string>* const warnings, const std::uint64_t memoryLimitBytes,
                       const int threads) {
    const bool loaded = decodeAsTheTool(
        file, error, warnings, memoryLimitBytes, threads,
        [&image](const cv::Mat& decoded, vesk::Error& error) {
            PackedImage packed;
            packed.width = decoded.cols;
            packed.height = decoded.rows;
            if (!packImage(decoded, packed.pixels)) return unknownChannels(decoded, error);
            image = std::move(packed);
            return true;
        },
        [&image](PackedImage&& packed, vesk::Error&) {
            image = std::move(packed);
            return true;
        });
    if (!loaded) image = PackedImage();
    return loaded;
}

bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error,
               const std::uint64_t memoryLimitBytes, const int threads) {
    return loadProbed(path, image, error, nullptr, memoryLimitBytes, threads);
}

bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error,
               std::vector<std::string>& warnings, const std::uint64_t memoryLimitBytes, const int threads) {
    return loadProbed(path, image, error, &warnings, memoryLimitBytes, threads);
}

bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error,
               std::vector<std::string>& warnings) {
    return loadImage(path, image, error, warnings, availableMemoryBytes(), 1);
}

bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error,
               const std::uint64_t memoryLimitBytes) {
    return loadImage(path, image, error, memoryLimitBytes, 1);
}

bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error) {
    return loadImage(path, image, error, availableMemoryBytes());
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error,
                  const std::uint64_t memoryLimitBytes) {
    return loadRgb(path, destination, error, nullptr, memoryLimitBytes, 1);
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error,
                  std::vector<std::string>& warnings, const std::uint64_t memoryLimitBytes,
                  const int threads) {
    return loadRgb(path, destination, error, &warnings, memoryLimitBytes, threads);
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error,
                  std::vector<std::string>& warnings, const std::uint64_t memoryLimitBytes) {
    return loadImageRgb(path, destination, error, warnings, memoryLimitBytes, 1);
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error,
                  std::vector<std::string>& warnings) {
    return loadImageRgb(path, destination, error, warnings, availableMemoryBytes());
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error) {
    return loadImageRgb(path, destination, error, availableMemoryBytes());
}

bool loadImage(const std::string& path, PackedImage& image, std::string& error,
               const std::uint64_t memoryLimitBytes, const int threads) {
    vesk::Error failure;
    return withMessage(loadImage(path, image, failure, memoryLimitBytes, threads), std::move(failure), error);
}

bool loadImage(const std::string& path, PackedImage& image, std::string& error,
               const std::uint64_t memoryLimitBytes) {
    return loadImage(path, image, error, memoryLimitBytes, 1);
}

bool loadImage(const std::string& path, PackedImage& image, std::string& error) {
    return loadImage(path, image, error, availableMemoryBytes());
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, std::string& error,
                  const std::uint64_t memoryLimitBytes) {
    vesk::Error failure;
    return withMessage(loadImageRgb(path, destination, failure, memoryLimitBytes), std::move(failure), error);
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, std::string& error) {
    return loadImageRgb(path, destination, error, availableMemoryBytes());
}

}  // namespace vesk
