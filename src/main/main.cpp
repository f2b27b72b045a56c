// vesk IMAGE [number_of_superpixels [spatial_proximity_weight]]
// Writes BASE_vemo.png (contours in red) and BASE.dat (int32 labels) into the
// current directory. Every failure is one line on stdout and exit status 255.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vesk/Vesk.h"
#include "vesk/render.h"
#include "vesk/utils.h"
#include "image_input.h"

namespace {

const int failure = -1;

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

    // The library's DICOM decoder aborts the process on some damaged files.
    if (hasDicomSignature(image_name)) {
        std::printf("Error while opening %s\n", image_name.c_str());
        return failure;
    }
    // A size that cannot fit is refused from the header alone, before the
    // decoder allocates for it; the decoded size is checked for every format.
    const std::uint64_t memoryLimit = availableMemoryBytes();
    if (const std::optional<ImageSize> declared = readDeclaredImageSize(image_name)) {
        if (!checkImageFits(image_name, *declared, memoryLimit)) return failure;
    }
    const cv::Mat image = cv::imread(image_name, cv::IMREAD_COLOR);
    if (image.empty() || image.depth() != CV_8U) {
        std::printf("Error while opening %s\n", image_name.c_str());
        return failure;
    }
    const int width = image.cols;
    const int height = image.rows;
    if (!checkImageFits(image_name,
                        ImageSize{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)},
                        memoryLimit))
        return failure;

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
