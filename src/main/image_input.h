// The driver's input side: sizing an image before it is decoded, deciding
// whether a run on it fits in memory, and packing the decoded pixels.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace cv {
class Mat;
}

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
// assertion on some damaged files, so the driver refuses such files as
// unreadable instead; a colour photograph is never one.
bool hasDicomSignature(std::istream& in);
bool hasDicomSignature(const std::string& path);

// The memory a run may use: physical memory, lowered by the address-space
// limit and by the memory limit of the process's control group when either is set.
std::uint64_t availableMemoryBytes();

// True when a run on an image of this size keeps its pixel count within a
// 32-bit signed index and its estimated peak memory within limitBytes.
bool imageFitsInMemory(const ImageSize& size, std::uint64_t limitBytes);

// Prints the driver's one-line refusal for an image that does not fit and
// returns false; returns true, silently, when it fits.
bool checkImageFits(const std::string& image_name, const ImageSize& size,
                    std::uint64_t limitBytes);

// Appends one packed word per pixel, rows top to bottom; a grey image gets its
// value in all three colours. Any other channel count prints the driver's
// message and returns false.
bool packImage(const cv::Mat& image, std::vector<std::uint32_t>& ubuff);
