#include "vesk/image_io.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <new>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_io/direct_decode.h"
#include "image_io/pack.h"
#include "codecs/codecs.h"
#include "infra/parallel.h"
#include "utils/messages.h"
#include "utils/packed_pixels.h"
#include "vesk/Vesk.h"

namespace {

bool readBytes(std::istream& in, unsigned char* bytes, const std::size_t count) {
    in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(in.gcount()) == count;
}

std::uint64_t bigEndian(const unsigned char* bytes, const int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; i++) value = value << 8 | bytes[i];
    return value;
}

// The image header must be the first chunk, so its size fields sit at a fixed place.
std::optional<ImageSize> readPngSize(std::istream& in) {
    unsigned char chunk[16];
    if (!readBytes(in, chunk, sizeof chunk)) return std::nullopt;
    if (chunk[4] != 'I' || chunk[5] != 'H' || chunk[6] != 'D' || chunk[7] != 'R') return std::nullopt;
    return ImageSize{bigEndian(chunk + 8, 4), bigEndian(chunk + 12, 4)};
}

// Finds the next marker the way the JPEG decoder does: bytes up to a 0xFF are
// skipped as garbage, fill bytes 0xFF are skipped, and 0xFF 0x00 is data.
std::optional<int> nextJpegMarker(std::istream& in) {
    for (;;) {
        int c = in.get();
        while (c != EOF && c != 0xFF) c = in.get();
        while (c == 0xFF) c = in.get();
        if (c == EOF) return std::nullopt;
        if (c != 0) return c;
    }
}

bool isStartOfFrame(const int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments up to the first frame header; the frame size is
// what the decoder allocates for, and an embedded thumbnail is skipped with its segment.
std::optional<ImageSize> readJpegSize(std::istream& in) {
    for (;;) {
        const std::optional<int> marker = nextJpegMarker(in);
        if (!marker || *marker == 0xD9 || *marker == 0xDA) return std::nullopt;
        if (*marker == 0x01 || *marker == 0xD8 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;
        unsigned char length[2];
        if (!readBytes(in, length, 2)) return std::nullopt;
        const std::uint64_t size = bigEndian(length, 2);
        if (size < 2) return std::nullopt;
        if (isStartOfFrame(*marker)) {
            unsigned char frame[5];
            if (size < 2 + sizeof frame || !readBytes(in, frame, sizeof frame)) return std::nullopt;
            const ImageSize declared{bigEndian(frame + 3, 2), bigEndian(frame + 1, 2)};
            if (declared.height == 0) return std::nullopt;
            return declared;
        }
        in.ignore(static_cast<std::streamsize>(size - 2));
        if (static_cast<std::uint64_t>(in.gcount()) != size - 2) return std::nullopt;
    }
}

std::uint64_t littleEndian(const unsigned char* bytes, const int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; i--) value = value << 8 | bytes[i];
    return value;
}

// The decoder reads the first image file directory; its width and length
// tags give the size, whatever the compression.
std::optional<ImageSize> readTiffSize(std::istream& in, const unsigned char* header) {
    const bool bigEndianOrder = header[0] == 'M';
    const auto number = [bigEndianOrder](const unsigned char* bytes, const int count) {
        return bigEndianOrder ? bigEndian(bytes, count) : littleEndian(bytes, count);
    };
    in.seekg(static_cast<std::streamoff>(number(header + 4, 4)));
    unsigned char count[2];
    if (!in || !readBytes(in, count, 2)) return std::nullopt;
    std::optional<std::uint64_t> width, height;
    for (std::uint64_t entry = 0; entry < number(count, 2); entry++) {
        unsigned char field[12];
        if (!readBytes(in, field, sizeof field)) return std::nullopt;
        const std::uint64_t tag = number(field, 2);
        const std::uint64_t type = number(field + 2, 2);
        if (tag != 256 && tag != 257) continue;
        if (number(field + 4, 4) != 1 || (type != 3 && type != 4)) return std::nullopt;
        // Like the decoder, the first of two equal tags counts.
        std::optional<std::uint64_t>& side = tag == 256 ? width : height;
        if (!side) side = type == 3 ? number(field + 8, 2) : number(field + 8, 4);
    }
    if (!width || !height) return std::nullopt;
    return ImageSize{*width, *height};
}

// The first chunk says which of the three encodings follows; an extended
// file gives the canvas size.
std::optional<ImageSize> readWebpSize(std::istream& in) {
    unsigned char chunk[18];
    if (!readBytes(in, chunk, sizeof chunk)) return std::nullopt;
    if (!std::equal(chunk, chunk + 4, "WEBP")) return std::nullopt;
    const unsigned char* const data = chunk + 12;
    if (std::equal(chunk + 4, chunk + 8, "VP8 ")) {
        if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return std::nullopt;
        unsigned char size[4];
        if (!readBytes(in, size, 4)) return std::nullopt;
        return ImageSize{littleEndian(size, 2) & 0x3FFF, littleEndian(size + 2, 2) & 0x3FFF};
    }
    if (std::equal(chunk + 4, chunk + 8, "VP8L")) {
        if (data[0] != 0x2F) return std::nullopt;
        const std::uint64_t bits = littleEndian(data + 1, 4);
        return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (std::equal(chunk + 4, chunk + 8, "VP8X")) {
        unsigned char canvas[10];
        std::copy(data, data + 6, canvas);
        if (!readBytes(in, canvas + 6, 4)) return std::nullopt;
        return ImageSize{littleEndian(canvas + 4, 3) + 1, littleEndian(canvas + 7, 3) + 1};
    }
    return std::nullopt;
}

std::uint64_t readLimitFile(const char* path) {
    std::ifstream in(path);
    unsigned long long value = 0;
    if (in >> value) return value;
    return UINT64_MAX;  // "max" or no such file: no limit
}

std::uint64_t mappedBytes() {
    std::ifstream in("/proc/self/statm");
    unsigned long long pages = 0;
    if (!(in >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::optional<ImageSize> readDeclaredImageSize(std::istream& in) {
    unsigned char start[8];
    if (!readBytes(in, start, 3)) return std::nullopt;
    if (hasJpegSignature(start, 3)) {
        in.unget();
        return readJpegSize(in);
    }
    if (!readBytes(in, start + 3, 5)) return std::nullopt;
    if (hasPngSignature(start, sizeof start)) return readPngSize(in);
    if (std::equal(start, start + 4, "II*") ||  // with its terminating zero: "II*\0"
        (start[0] == 'M' && start[1] == 'M' && start[2] == 0 && start[3] == '*')) {
        return readTiffSize(in, start);
    }
    if (std::equal(start, start + 4, "RIFF")) return readWebpSize(in);
    return std::nullopt;
}

std::optional<ImageSize> readDeclaredImageSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return readDeclaredImageSize(in);
}

bool hasDicomSignature(std::istream& in) {
    unsigned char start[132];
    return readBytes(in, start, sizeof start) && start[128] == 'D' && start[129] == 'I' &&
           start[130] == 'C' && start[131] == 'M';
}

bool hasDicomSignature(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in && hasDicomSignature(in);
}

std::uint64_t availableMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    std::uint64_t limit = pages > 0 && pageSize > 0
                              ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                              : UINT64_MAX;
    // Under an address-space limit only what the process has not mapped yet
    // (its libraries take a good part) is left for the run.
    struct rlimit addressSpace;
    if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t mapped = mappedBytes();
        const std::uint64_t cap = addressSpace.rlim_cur;
        limit = std::min(limit, cap > mapped ? cap - mapped : 0);
    }
    // A container's memory limit ends the run as surely as the machine's does.
    limit = std::min(limit, readLimitFile("/sys/fs/cgroup/memory.max"));
    limit = std::min(limit, readLimitFile("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
    return limit;
}

bool imageFitsInMemory(const ImageSize& size, const std::uint64_t limitBytes) {
    if (size.width > UINT32_MAX || size.height > UINT32_MAX) return false;
    const std::uint64_t pixels = size.width * size.height;
    return pixels <= static_cast<std::uint64_t>(INT_MAX) && pixels * kPeakBytesPerPixel <= limitBytes;
}

std::uint64_t seedCountFor(const ImageSize& size, const int superpixels) {
    if (superpixels < 1) throw std::invalid_argument("seedCountFor: superpixels must be at least 1");
    if (size.width > UINT32_MAX || size.height > UINT32_MAX ||
        size.width * size.height > static_cast<std::uint64_t>(INT_MAX))
        throw std::invalid_argument("seedCountFor: more than 2147483647 pixels");
    const std::uint64_t pixels = size.width * size.height;
    if (pixels == 0) return 0;
    // As the engine lays its grid: strips of the interval, rounded half up.
    const double step = Vesk::ComputeGridStep(static_cast<int>(pixels), superpixels);
    const auto strips = [step](const std::uint64_t side) {
        return static_cast<std::uint64_t>(static_cast<double>(side) / step + 0.5);
    };
    return strips(size.width) * strips(size.height);
}

std::uint64_t estimatedRunBytes(const ImageSize& size, const int superpixels, const int threads) {
    if (threads < 1) throw std::invalid_argument("estimatedRunBytes: threads must be at least 1");
    const std::uint64_t seeds = seedCountFor(size, superpixels);
    return size.width * size.height * kPeakBytesPerPixel + seeds * kPeakBytesPerSeed +
           static_cast<std::uint64_t>(threads - 1) * kBytesPerWorkerThread + kFixedRunBytes;
}

int threadsWithinMemory(const ImageSize& size, const int superpixels, const int threads,
                        const std::uint64_t limitBytes) {
    const std::uint64_t one = estimatedRunBytes(size, superpixels, 1);
    if (threads < 1) throw std::invalid_argument("threadsWithinMemory: threads must be at least 1");
    if (one > limitBytes) return 0;
    const std::uint64_t workers = (limitBytes - one) / kBytesPerWorkerThread;
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(threads), workers + 1));
}

std::string imageTooLargeMessage(const std::string& image_name, const ImageSize& size,
                                 const std::uint64_t limitBytes) {
    const bool countable = size.width <= UINT32_MAX && size.height <= UINT32_MAX;
    return imageTooLargeMessage(image_name, size,
                                countable ? size.width * size.height * kPeakBytesPerPixel : 0,
                                limitBytes);
}

std::string imageTooLargeMessage(const std::string& image_name, const ImageSize& size,
                                 const std::uint64_t neededBytes, const std::uint64_t limitBytes) {
    const unsigned long long width = size.width;
    const unsigned long long height = size.height;
    char text[160];
    if (size.width > UINT32_MAX || size.height > UINT32_MAX ||
        size.width * size.height > static_cast<std::uint64_t>(INT_MAX)) {
        std::snprintf(text, sizeof text, " is too large (%llu x %llu pixels)", width, height);
    } else {
        const unsigned long long mebibyte = 1ULL << 20;
        std::snprintf(text, sizeof text,
                      " is too large (%llu x %llu pixels need about %llu MiB, %llu MiB available)",
                      width, height, static_cast<unsigned long long>(neededBytes) / mebibyte,
                      static_cast<unsigned long long>(limitBytes) / mebibyte);
    }
    return "Error : image " + image_name + text;
}

bool packImage(const cv::Mat& image, std::vector<std::uint32_t>& ubuff) {
    const int channels = image.channels();
    ubuff.reserve(static_cast<std::size_t>(image.cols) * image.rows);
    for (int y = 0; y < image.rows; y++) {
        const unsigned char* row = image.ptr<unsigned char>(y);
        for (int x = 0; x < image.cols; x++) {
            std::uint32_t word;
            if (channels == 3) {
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
        return refuse("Error : imaging library: " + vesk::oneLine(e.err));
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
        vesk::unpackToRgb(packed.pixels.data(), packed.pixels.size(), destination(packed.width, packed.height));
        return true;
    });
}

bool loadImageRgb(const std::string& path, const RgbDestination& destination, std::string& error) {
    return loadImageRgb(path, destination, error, availableMemoryBytes());
}

bool loadImage(const std::string& path, PackedImage& image, std::string& error) {
    return loadImage(path, image, error, availableMemoryBytes());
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
    std::uint32_t* out = image + static_cast<std::size_t>(firstRow) * view.width;
    for (int y = firstRow; y < endRow; y++) {
        const std::uint8_t* pixel = view.data + y * view.rowStride;
        for (int x = 0; x < view.width; x++, pixel += step) {
            if (Channels == 1) {
                const std::uint32_t grey = pixel[0];
                *out++ = grey | grey << 8 | grey << 16;
            } else {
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
    if (view.width < 0 || view.height < 0)
        throw std::invalid_argument("packPixels: negative image size");
    if (view.channels != 1 && view.channels != 3 && view.channels != 4)
        throw std::invalid_argument("packPixels: an image has 1, 3 or 4 channels, not " +
                                    std::to_string(view.channels));
    const std::uint64_t count = static_cast<std::uint64_t>(view.width) * static_cast<std::uint64_t>(view.height);
    if (count > static_cast<std::uint64_t>(INT_MAX))
        throw std::invalid_argument("packPixels: more than 2147483647 pixels");
    if (count > 0 && view.data == nullptr) throw std::invalid_argument("packPixels: no pixel data");
    PackedImage image;
    image.width = view.width;
    image.height = view.height;
    image.pixels.resize(static_cast<std::size_t>(count));
    std::uint32_t* const out = image.pixels.data();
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
            packRows<3, 0, 0>(view, first, end, out);
        }
    };
    // Bands of rows on several threads: the fresh buffer's page faults are
    // most of the cost, and they are taken in parallel too.
    const int wanted = vesk::resolveThreadCount(threads);
    vesk::WorkerPool pool(vesk::threadsForWork(wanted, static_cast<long long>(count), kPixelsPerPackingThread));
    pool.run(pool.size(), [&](const int part) {
        const std::pair<int, int> rows = vesk::splitRange(view.height, pool.size(), part);
        pack(rows.first, rows.second);
    });
    return image;
}

std::vector<std::uint8_t> unpackRgb(const std::vector<std::uint32_t>& pixels) {
    std::vector<std::uint8_t> rgb(pixels.size() * 3);
    vesk::unpackToRgb(pixels.data(), pixels.size(), rgb.data());
    return rgb;
}
