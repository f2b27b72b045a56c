// Packing a decoded image into the engine's words and unpacking them; shared
// by the loader, the tests and the decode fuzzer.
#pragma once

#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace vesk::detail {

// Appends one packed word per pixel, rows top to bottom; a grey image gets its
// value in all three colours. Any other channel count returns false with
// nothing appended.
bool packImage(const cv::Mat& image, std::vector<std::uint32_t>& ubuff);

}  // namespace vesk::detail
