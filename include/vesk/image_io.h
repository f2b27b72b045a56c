// Reading an image file as the vesk tool reads it: the size check from the
// header before anything is decoded, the memory rule, the DICOM refusal,
// decoding to 8-bit colour and packing. Nothing here prints; every refusal
// comes back as the one line the tool prints for it.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

struct ImageSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Peak working memory of one run per pixel: the decoded image (3 bytes), the
// packed buffer (4), the label map (4), the three Lab planes (24), the
// clustering's distances (8) and, at the smallest grid interval of 2, one seed
// per 4 pixels with its 12 doubles (24), rounded up for the writers' copies.
constexpr std::uint64_t kPeakBytesPerPixel = 72;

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
// 32-bit signed index and its estimated peak memory within limitBytes.
bool imageFitsInMemory(const ImageSize& size, std::uint64_t limitBytes);

// The tool's refusal of an image that does not fit (no line end), e.g.
// "Error : image big.png is too large (9000 x 9000 pixels need about 5561 MiB, 4096 MiB available)".
std::string imageTooLargeMessage(const std::string& image_name, const ImageSize& size,
                                 std::uint64_t limitBytes);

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
