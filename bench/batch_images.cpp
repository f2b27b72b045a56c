// vesk_batch_images OUTPUT_DIR COUNT WIDTH HEIGHT PHOTO...
// Writes COUNT JPEG images of WIDTH x HEIGHT named crop_NNNN.jpg: crops of the
// photos, taken in turn, at positions and sizes (one to four times the target)
// from a fixed seed, box-downscaled to the target size. The set is the same
// on every machine that has the same photos.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "bench_support.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::printf("usage: vesk_batch_images OUTPUT_DIR COUNT WIDTH HEIGHT PHOTO...\n");
        return 2;
    }
    try {
        const std::string outputDir = argv[1];
        const int count = std::atoi(argv[2]);
        const int width = std::atoi(argv[3]);
        const int height = std::atoi(argv[4]);
        std::vector<cv::Mat> photos;
        for (int i = 5; i < argc; i++) photos.push_back(bench::decodeImage(argv[i]));
        std::mt19937 random(481321);
        for (int i = 0; i < count; i++) {
            const cv::Mat& photo = photos[static_cast<std::size_t>(i) % photos.size()];
            const double largest = std::min(
                {4.0, static_cast<double>(photo.cols) / width, static_cast<double>(photo.rows) / height});
            const double factor = 1.0 + std::uniform_real_distribution<double>(0.0, largest - 1.0)(random);
            const int cropWidth = std::min(photo.cols, static_cast<int>(width * factor));
            const int cropHeight = std::min(photo.rows, static_cast<int>(height * factor));
            const int x = std::uniform_int_distribution<int>(0, photo.cols - cropWidth)(random);
            const int y = std::uniform_int_distribution<int>(0, photo.rows - cropHeight)(random);
            const cv::Mat crop = photo(cv::Rect(x, y, cropWidth, cropHeight)).clone();
            char name[32];
            std::snprintf(name, sizeof name, "/crop_%04d.jpg", i);
            if (!cv::imwrite(outputDir + name, bench::boxDownscale(crop, width, height),
                             {cv::IMWRITE_JPEG_QUALITY, 95}))
                return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}
