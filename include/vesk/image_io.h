// Reading an image file as the vesk tool reads it: the size check from the
// header before anything is decoded, the memory rule (vesk/memory.h), the
// DICOM refusal, decoding to 8-bit colour and packing. Nothing here prints;
// every refusal comes back as the one line the tool prints for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "vesk/error.h"
#include "vesk/memory.h"

namespace vesk {

// The width and height that a PNG, JPEG, TIFF or WebP stream declares in its
// header, read without decoding any pixel; nothing for other formats, for a
// header that is cut short, or for a JPEG whose height is only given after the scan.
// The path overloads of this and the next read a regular file only, opened
// without blocking: a FIFO, socket, device or directory gives nothing (or
// false) at once.
std::optional<ImageSize> readDeclaredImageSize(std::istream& in);
std::optional<ImageSize> readDeclaredImageSize(const std::string& path);

// True for a file that the imaging library would hand to its DICOM decoder
// ("DICM" at byte 128). That decoder stops the whole process with a failed
// assertion on some damaged files, so such files are refused ("Error while
// opening PATH", UnsupportedFormat) instead; a colour photograph is never one.
bool hasDicomSignature(std::istream& in);
bool hasDicomSignature(const std::string& path);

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
// tool's line for it, without line end, with its kind (vesk/error.h) and the
// path:
//   "Error while opening PATH"        UnreadableFile (systemError: the errno of
//                                     the open or read; EISDIR, ESPIPE or
//                                     ENODEV for a directory, a FIFO or a
//                                     device, which are never read nor waited
//                                     for), NotAnImage (an empty
//                                     file, no decoder takes it) or
//                                     UnsupportedFormat (a DICOM file)
//   "Error : image PATH is too large (...)"   ImageTooLarge
//   "Unknown number of channels N"    UnsupportedFormat
//   "Error : imaging library: ..."    DecoderFailed
//   "Error : not enough memory"       OutOfMemory
// memoryLimitBytes is the budget of the memory rule; availableMemoryBytes() by default.
bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error);
bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error,
               std::uint64_t memoryLimitBytes);
// The same decoding a JPEG file on up to threads threads (as
// Vesk::SetThreadCount: 0 means every CPU; the pixels are the same at every
// count). The overloads above decode on one.
bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error,
               std::uint64_t memoryLimitBytes, int threads);
// The same, with what the decoder warned of while it read the file, one line
// each as it would print it on standard error without its line end (libjpeg's
// "Premature end of JPEG file" for a cut-off JPEG, libpng's "libpng warning:
// ..." or "libpng error: ..."), in warnings instead of printed; empty when
// it warned of nothing. They are set whether or not the load succeeds: an
// image loaded with warnings is damaged, or not quite what its format allows.
// The overloads without warnings leave those lines to the decoder, which
// prints them on standard error.
bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error,
               std::vector<std::string>& warnings);
bool loadImage(const std::string& path, PackedImage& image, vesk::Error& error,
               std::vector<std::string>& warnings, std::uint64_t memoryLimitBytes, int threads);
// The same with the line alone in error.
bool loadImage(const std::string& path, PackedImage& image, std::string& error);
bool loadImage(const std::string& path, PackedImage& image, std::string& error,
               std::uint64_t memoryLimitBytes);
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
bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error);
bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error,
                  std::uint64_t memoryLimitBytes);
// The same with the decoder's warnings in warnings, as loadImage's overloads with them.
bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error,
                  std::vector<std::string>& warnings);
bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error,
                  std::vector<std::string>& warnings, std::uint64_t memoryLimitBytes);
// The same decoding a JPEG file on up to threads threads, as loadImage's
// overload with threads (0: every CPU; the bytes are the same at every count).
// The overloads above decode on one.
bool loadImageRgb(const std::string& path, const RgbDestination& destination, vesk::Error& error,
                  std::vector<std::string>& warnings, std::uint64_t memoryLimitBytes, int threads);
// The same with the line alone in error.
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

}  // namespace vesk
