// Reading an image file as the vesk tool reads it: the size check from the
// header before anything is decoded, the memory rule, the DICOM refusal,
// decoding to 8-bit colour and packing. Nothing here prints; every refusal
// comes back as the one line the tool prints for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

struct ImageSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The memory estimate of one run: what it maps at its peak, beyond what the
// process had mapped before it, is about
//   kPeakBytesPerPixel * pixels + kPeakBytesPerSeed * seeds
//   + kBytesPerWorkerThread * (threads - 1) + kFixedRunBytes
// (estimatedRunBytes). Measured on a 3840 x 2160 photo, the smallest
// address-space limit a run succeeds under lies 2 to 5 % below this.
//
// Per pixel, alive together during the clustering: the packed buffer (4
// bytes), the label map (4), the three Lab planes (24) and the distances (8),
// with 2 to spare; decoding (up to 12 for a progressive file's coefficients,
// read on two decompressors, + 4) and writing (4 + 4 + 3 + the encoded file)
// take less.
constexpr std::uint64_t kPeakBytesPerPixel = 42;
// Per seed: its five coordinates (40 bytes), window (16), centre copy (40),
// sums of the update (48) and band lists (8). At the smallest grid interval of
// 2 there is one seed per 4 pixels, 38 bytes per pixel more.
constexpr std::uint64_t kPeakBytesPerSeed = 152;
// Per worker thread: its stack and guard page, with room for the thread's
// own bookkeeping. Thread caches of the allocator are left out: when the
// address space is short, the allocator goes without them.
constexpr std::uint64_t kBytesPerWorkerThread = (std::uint64_t{512} + 64) << 10;
// The decoder's and encoders' own buffers and the small tables of a run.
constexpr std::uint64_t kFixedRunBytes = std::uint64_t{8} << 20;

// The width and height that a PNG, JPEG, TIFF or WebP stream declares in its
// header, read without decoding any pixel; nothing for other formats, for a
// header that is cut short, or for a JPEG whose height is only given after the scan.
std::optional<ImageSize> readDeclaredImageSize(std::istream& in);
std::optional<ImageSize> readDeclaredImageSize(const std::string& path);

// True for a file that the imaging library would hand to its DICOM decoder
// ("DICM" at byte 128). That decoder stops the whole process with a failed
// assertion on some damaged files, so such files are refused as unreadable
// instead; a colour photograph is never one.
bool hasDicomSignature(std::istream& in);
bool hasDicomSignature(const std::string& path);

// The memory a run may use: physical memory, lowered by the address-space
// limit and by the memory limit of the process's control group when either is set.
std::uint64_t availableMemoryBytes();

// True when a run on an image of this size keeps its pixel count within a
// 32-bit signed index and its per-pixel memory (kPeakBytesPerPixel) within
// limitBytes: the check made before the number of superpixels and threads
// is known.
bool imageFitsInMemory(const ImageSize& size, std::uint64_t limitBytes);

// The seeds the engine lays for superpixels (at least 1) on an image of this
// size, from its grid interval; 0 for an empty image. Throws
// std::invalid_argument when superpixels is below 1 or the pixel count passes
// 2147483647.
std::uint64_t seedCountFor(const ImageSize& size, int superpixels);

// The estimate above for a run with this many superpixels (at least 1) and
// threads (at least 1). Throws std::invalid_argument when superpixels or
// threads is below 1 or the pixel count passes 2147483647.
std::uint64_t estimatedRunBytes(const ImageSize& size, int superpixels, int threads);

// The most threads, up to `threads` (at least 1), whose run fits within
// limitBytes; 0 when not even one thread's does. Throws std::invalid_argument
// as estimatedRunBytes does.
int threadsWithinMemory(const ImageSize& size, int superpixels, int threads,
                        std::uint64_t limitBytes);

// The tool's refusal of an image that does not fit (no line end), e.g.
// "Error : image big.png is too large (9000 x 9000 pixels need about 5561 MiB, 4096 MiB available)".
std::string imageTooLargeMessage(const std::string& image_name, const ImageSize& size,
                                 std::uint64_t limitBytes);
// The same with the need given: "... pixels need about NEED MiB, ...".
std::string imageTooLargeMessage(const std::string& image_name, const ImageSize& size,
                                 std::uint64_t neededBytes, std::uint64_t limitBytes);

// An image as the engine takes it: one word per pixel, row-major, blue in
// bits 0-7, green in 8-15, red in 16-23, bits 24-31 zero.
struct PackedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// Loads the image file at path exactly as the vesk tool does: refuses a DICOM
// file, refuses a size that does not fit the memory rule from the header (PNG,
// JPEG, TIFF, WebP) and again once decoded, decodes to 8-bit colour and packs
// it. True on success. Otherwise image is left empty and error holds the
// tool's line for it, without line end: "Error while opening PATH",
// "Error : image PATH is too large (...)", "Unknown number of channels N",
// "Error : imaging library: ..." or "Error : not enough memory".
// memoryLimitBytes is the budget of the memory rule; availableMemoryBytes() by default.
bool loadImage(const std::string& path, PackedImage& image, std::string& error);
bool loadImage(const std::string& path, PackedImage& image, std::string& error,
               std::uint64_t memoryLimitBytes);
// The same decoding a JPEG file on up to threads threads (as
// Vesk::SetThreadCount: 0 means every CPU; the pixels are the same at every
// count). The overloads above decode on one.
bool loadImage(const std::string& path, PackedImage& image, std::string& error,
               std::uint64_t memoryLimitBytes, int threads);

// Where loadImageRgb writes a decoded image: called once with its width and
// height, it returns room for 3 * width * height bytes (red, green and blue of
// every pixel, row-major: the layout of other languages' image arrays). An
// exception it throws leaves loadImageRgb as it came.
using RgbDestination = std::function<std::uint8_t*(int width, int height)>;

// loadImage with the same refusals and error lines, writing the decoded pixels
// as RGB bytes instead of packed words; packing them with packPixels gives
// exactly the words loadImage gives. destination is called only on success.
bool loadImageRgb(const std::string& path, const RgbDestination& destination, std::string& error);
bool loadImageRgb(const std::string& path, const RgbDestination& destination, std::string& error,
                  std::uint64_t memoryLimitBytes);

// An 8-bit image in a caller's memory, read through byte strides so that any
// layout (rows or columns reversed, transposed, column-major, part of a larger
// buffer) is taken as it stands. A pixel of 3 channels holds red, green and
// blue in that order; of 4, the same followed by alpha, which is ignored as the
// tool ignores a file's alpha; of 1, a grey value, which becomes all three
// colours as it does when the tool reads a grey file.
struct PixelView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int channels = 3;
    std::ptrdiff_t rowStride = 0;      // bytes from a pixel to the one below it
    std::ptrdiff_t columnStride = 0;   // bytes from a pixel to the one on its right
    std::ptrdiff_t channelStride = 1;  // bytes from one channel of a pixel to the next
};

// Packs view into the engine's words exactly as loadImage packs a decoded
// file, on up to threads threads (as Vesk::SetThreadCount: 0 means every CPU;
// the words are the same at every count). Throws std::invalid_argument for a
// negative size, a channel count other than 1, 3 or 4, more than 2147483647
// pixels, or no data for a non-empty view.
PackedImage packPixels(const PixelView& view, int threads = 1);

// The red, green and blue bytes of every packed word, in order (3 bytes a word).
std::vector<std::uint8_t> unpackRgb(const std::vector<std::uint32_t>& pixels);
