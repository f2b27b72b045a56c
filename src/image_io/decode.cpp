#include "vesk/image_io.h"

#include <fstream>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_io/direct_decode.h"
#include "image_io/pack.h"
#include "codecs/codecs.h"

namespace {

bool readBytes(std::istream& in, unsigned char* bytes, const std::size_t count) {
    in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(in.gcount()) == count;
}

// The imaging library's messages may span lines; the tool prints one.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool hasReadableBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in && in.peek() != std::ifstream::traits_type::eof();
}

// The whole file; empty when it cannot be read.
std::vector<std::uint8_t> readWholeFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size <= 0) return bytes;
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!readBytes(in, bytes.data(), bytes.size())) bytes.clear();
    return bytes;
}

// JPEG and PNG files the direct decoders are sure of, packed on threads
// threads; false (image empty) for every other file, which the imaging
// library decodes. Only a file of theirs is read whole here, so another
// format's file is not held in memory beside the imaging library's read.
bool decodeDirectly(const std::string& path, PackedImage& image, const int threads) {
    std::uint8_t start[8];
    std::size_t got = 0;
    {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(start), sizeof start);
        got = static_cast<std::size_t>(in.gcount());
    }
    const bool jpeg = hasJpegSignature(start, got);
    if (!jpeg && !hasPngSignature(start, got)) return false;
    const std::vector<std::uint8_t> bytes = readWholeFile(path);
    const DirectDecode decoded = jpeg ? decodeJpegDirectly(bytes.data(), bytes.size(), image, threads)
                                      : decodePngDirectly(bytes.data(), bytes.size(), image, threads);
    return decoded == DirectDecode::Decoded;
}

// Runs every step of the tool's image input up to the decoded 8-bit colour
// image and hands that to storeDecoded, or the packed words of a file decoded
// directly to storePacked, which convert it into the caller's form (or refuse
// it with a line of their own). False with error set on any refusal.
template <typename StoreDecoded, typename StorePacked>
bool decodeAsTheTool(const std::string& path, std::string& error, const std::uint64_t memoryLimitBytes,
                     const int threads, const StoreDecoded& storeDecoded, const StorePacked& storePacked) {
    const std::string unreadable = "Error while opening " + path;
    const auto refuse = [&error](std::string message) {
        error = std::move(message);
        return false;
    };
    try {
        // The imaging library would report a file it cannot read on standard
        // error; the caller gets the one line instead.
        if (!hasReadableBytes(path)) return refuse(unreadable);
        // The library's DICOM decoder aborts the process on some damaged files.
        if (hasDicomSignature(path)) return refuse(unreadable);
        // A size that cannot fit is refused from the header alone, before the
        // decoder allocates for it; the decoded size is checked for every format.
        if (const std::optional<ImageSize> declared = readDeclaredImageSize(path)) {
            if (!imageFitsInMemory(*declared, memoryLimitBytes))
                return refuse(imageTooLargeMessage(path, *declared, memoryLimitBytes));
        }
        {
            PackedImage packed;
            if (decodeDirectly(path, packed, threads)) {
                const ImageSize size{static_cast<std::uint64_t>(packed.width),
                                     static_cast<std::uint64_t>(packed.height)};
                if (!imageFitsInMemory(size, memoryLimitBytes))
                    return refuse(imageTooLargeMessage(path, size, memoryLimitBytes));
                return storePacked(std::move(packed), error);
            }
        }
        const cv::Mat decoded = vesk::codecs::imread(path, cv::IMREAD_COLOR);
        if (decoded.empty() || decoded.depth() != CV_8U) return refuse(unreadable);
        const ImageSize size{static_cast<std::uint64_t>(decoded.cols),
                             static_cast<std::uint64_t>(decoded.rows)};
        if (!imageFitsInMemory(size, memoryLimitBytes))
            return refuse(imageTooLargeMessage(path, size, memoryLimitBytes));
        return storeDecoded(decoded, error);
    } catch (const std::bad_alloc&) {
        return refuse("Error : not enough memory");
    } catch (const cv::Exception& e) {
        return refuse("Error : imaging library: " + oneLine(e.err));
    }
}

bool unknownChannels(const cv::Mat& decoded, std::string& error) {
    error = "Unknown number of channels " + std::to_string(decoded.channels());
    return false;
}

}  // namespace

bool loadImage(const std::string& path, PackedImage& image, std::string& error,
               const std::uint64_t memoryLimitBytes, const int threads) {
    const bool loaded = decodeAsTheTool(path, error, memoryLimitBytes, threads,
                                        [&image](const cv::Mat& decoded, std::string& error) {
        PackedImage packed;
        packed.width = decoded.cols;
        packed.height = decoded.rows;
        if (!packImage(decoded, packed.pixels)) return unknownChannels(decoded, error);
        image = std::move(packed);
        return true;
    }, [&image](PackedImage&& packed, std::string&) {
        image = std::move(packed);
        return true;
    });
    if (!loaded) image = PackedImage();
    return loaded;
}

bool loadImage(const std::string& path, PackedImage& image, std::string& error,
               const std::uint64_t memoryLimitBytes) {
    return loadImage(path, image, error, memoryLimitBytes, 1);
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, std::string& error,
                  const std::uint64_t memoryLimitBytes) {
    return decodeAsTheTool(path, error, memoryLimitBytes, 1, [&destination](const cv::Mat& decoded, std::string& error) {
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
    }, [&destination](PackedImage&& packed, std::string&) {
        unpackRgbInto(packed.pixels, destination(packed.width, packed.height));
        return true;
    });
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, std::string& error) {
    return loadImageRgb(path, destination, error, availableMemoryBytes());
}

bool loadImage(const std::string& path, PackedImage& image, std::string& error) {
    return loadImage(path, image, error, availableMemoryBytes());
}
