// Generated images as the imaging library holds them, for tests that write
// input files for the tool.
#pragma once

#include <opencv2/core.hpp>

namespace vesk_test {

// Noise from a fixed linear congruential sequence, so a failure reproduces;
// it compresses badly, which makes large PNG files from small images.
inline cv::Mat noiseMat(const int width, const int height, unsigned seed) {
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            seed = seed * 1103515245u + 12345u;
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(seed >> 8 & 0xff, seed >> 16 & 0xff, seed >> 24);
        }
    return image;
}

}  // namespace vesk_test
