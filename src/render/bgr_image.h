// Packed words as the imaging library's encoders take them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

#include "utils/packed_pixels.h"

namespace vesk::detail {

// The first width*height words, rows top to bottom, as an 8-bit BGR image.
inline cv::Mat bgrImageOf(const std::uint32_t* words, const int width, const int height) {
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        unpackToBgr(words + static_cast<std::size_t>(y) * width, static_cast<std::size_t>(width),
                    image.ptr<std::uint8_t>(y));
    return image;
}

}  // namespace vesk::detail
