// Painting segment boundaries into a packed buffer and writing packed buffers
// as image files. A packed word holds blue in bits 0-7, green in 8-15 and red
// in 16-23; bits 24-31 are ignored when a word is unpacked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Paints colour over every pixel that has at least two not-yet-painted
// neighbours with another label, visiting pixels in raster order; only painted
// words of ubuff change. Throws std::invalid_argument when width or height is negative or width*height passes 2147483647
// or labels or ubuff holds fewer than width*height entries.
void DrawContoursAroundSegments(std::vector<std::uint32_t>& ubuff, std::vector<int>& labels, const int& width,
                                const int& height, const std::uint32_t& color);

namespace vesk {

// Which pixels DrawContoursAroundSegments paints for these labels: width*height
// bytes, row-major, 1 for a painted pixel and 0 for any other, by the same
// rule (so -1 is a label like any other). Throws std::invalid_argument when
// width or height is negative or width*height passes 2147483647 or labels
// holds fewer than width*height entries.
std::vector<unsigned char> contourPixels(const std::vector<int>& labels, int width, int height);

}  // namespace vesk

// Encodes the first width*height words of ubuff as an 8-bit BGR image in the
// format of filename's extension and replaces filename with it only once it is
// complete; true on success. label is neither read nor changed. False, with
// nothing written, when width or height is negative or width*height passes 2147483647 or ubuff
// holds fewer than width*height words.
bool SaveImage(const std::vector<std::uint32_t>& ubuff, const int& width, const int& height,
               const std::string& filename, std::vector<int>& label);

// Writes the first width*height entries of labels as raw native-endian int32 to
// dumpPath, then the buffer as SaveImage does to fileNameImage; each file is
// replaced only once complete, and a failed dump still leaves the image saved.
// fileName and fileNameDump are not used and labels is only read. True only
// when both files were written. False, with nothing written, when
// width or height is negative or width*height passes 2147483647 or ubuff or labels holds
// fewer than width*height entries.
bool SaveUINTBuffer(const std::vector<std::uint32_t>& ubuff, const int& width, const int& height,
                    const std::string& fileName, const std::string& fileNameImage,
                    const std::string& fileNameDump, std::vector<int>& labels, const std::string& dumpPath);
