// vesk IMAGE [number_of_superpixels [spatial_proximity_weight]]
// Writes BASE_vemo.png (contours in red) and BASE.dat (int32 labels) into the
// current directory. Every failure is one line on stdout and exit status 255.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "vesk/tool.h"

namespace {

const int failure = -1;

void printStage(const ToolStage stage, const std::string& file) {
    switch (stage) {
    case ToolStage::Segmenting:
        std::printf("Generating superpixels...\n");
        break;
    case ToolStage::SavingImage:
        std::printf("Saving image %s\n", file.c_str());
        break;
    case ToolStage::SavingLabels:
        std::printf("Saving labels %s\n", file.c_str());
        break;
    }
}

int run(const int argc, char** argv) {
    if (argc < 2) {
        std::printf("Error : no filename given as input");
        std::printf("Usage : %s image_name <number_of_superpixels> <spatial_proximity_weight>\n",
                    argv[0]);
        return failure;
    }
    ToolJob job;
    job.imagePath = argv[1];
    if (argc > 2) job.superpixels = std::atoi(argv[2]);
    if (argc > 3) job.weight = std::atof(argv[3]);
    job.contourFile = contourFileName(job.imagePath);
    job.labelFile = labelFileName(job.imagePath);

    const ToolResult result = runToolJob(job, printStage);
    if (!result.ok) {
        std::printf("%s\n", result.error.c_str());
        return failure;
    }
    std::printf("Done!\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::printf("Error : %s\n", e.what());
    }
    return failure;
}
