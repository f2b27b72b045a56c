// vesk IMAGE [number_of_superpixels [spatial_proximity_weight]]
// Writes BASE_vemo.png (contours in red) and BASE.dat (int32 labels) into the
// current directory. Every failure is one line on stdout and exit status 255.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vesk/Vesk.h"
#include "vesk/render.h"
#include "vesk/utils.h"

namespace {

const int failure = -1;

// Packs rows top to bottom; a grey image gets its value in all three colours.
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
                std::printf("Unknown number of channels %d\n", channels);
                return false;
            }
            ubuff.push_back(word);
        }
    }
    return true;
}

// The imaging library's messages may span lines; the driver prints one.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int run(const int argc, char** argv) {
    if (argc < 2) {
        std::printf("Error : no filename given as input");
        std::printf("Usage : %s image_name <number_of_superpixels> <spatial_proximity_weight>\n",
                    argv[0]);
        return failure;
    }
    const std::string image_name = argv[1];
    int number_of_superpixels = 100;
    if (argc > 2) number_of_superpixels = std::atoi(argv[2]);
    double spatial_proximity_weight = 10.0;
    if (argc > 3) spatial_proximity_weight = std::atof(argv[3]);

    if (number_of_superpixels < 1) {
        std::printf("Error : number_of_superpixels must be at least 1\n");
        return failure;
    }

    const cv::Mat image = cv::imread(image_name, cv::IMREAD_COLOR);
    if (image.empty() || image.depth() != CV_8U) {
        std::printf("Error while opening %s\n", image_name.c_str());
        return failure;
    }
    const int width = image.cols;
    const int height = image.rows;
    if (static_cast<long long>(width) * height > INT_MAX) {
        std::printf("Error : image %s is too large (%d x %d pixels)\n", image_name.c_str(), width,
                    height);
        return failure;
    }

    std::vector<std::uint32_t> ubuff;
    if (!packImage(image, ubuff)) return failure;

    std::vector<int> labels;
    int numlabels = 0;
    Vesk vesk;
    std::printf("Generating superpixels...\n");
    vesk.DoSuperpixelSegmentation(ubuff, width, height, labels, numlabels, number_of_superpixels,
                                  spatial_proximity_weight);
    DrawContoursAroundSegments(ubuff, labels, width, height, 0xff0000);

    const std::string imagefile = getNameFromPathWithoutExtension(image_name) + "_vemo.png";
    std::printf("Saving image %s\n", imagefile.c_str());
    if (!SaveImage(ubuff, width, height, imagefile, labels)) {
        std::printf("Error while saving %s\n", imagefile.c_str());
        return failure;
    }

    const std::string labelfile = getNameFromPathWithoutExtension(image_name) + ".dat";
    const std::string labeldir;
    std::printf("Saving labels %s%s\n", labeldir.c_str(), labelfile.c_str());
    if (!vesk.SaveLabels(labels, width, height, labelfile, labeldir)) {
        std::printf("Error while saving %s%s\n", labeldir.c_str(), labelfile.c_str());
        return failure;
    }

    std::printf("Done!\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::printf("Error : not enough memory\n");
    } catch (const cv::Exception& e) {
        std::printf("Error : imaging library: %s\n", oneLine(e.err).c_str());
    } catch (const std::exception& e) {
        std::printf("Error : %s\n", oneLine(e.what()).c_str());
    }
    return failure;
}
