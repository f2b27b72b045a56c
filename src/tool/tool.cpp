#include "vesk/tool.h"

#include <exception>
#include <new>
#include <utility>

#include "vesk/Vesk.h"
#include "vesk/image_io.h"
#include "vesk/render.h"
#include "vesk/utils.h"

namespace {

constexpr std::uint32_t kContourColour = 0xff0000;

void announce(const ToolProgress& progress, const ToolStage stage, const std::string& file) {
    if (progress) progress(stage, file);
}

// An exception's message may span lines; the tool prints one.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

ToolResult failed(ToolResult result, std::string error) {
    result.ok = false;
    result.error = std::move(error);
    return result;
}

ToolResult runStages(const ToolJob& job, const ToolProgress& progress) {
    ToolResult result;
    if (job.superpixels < 1) return failed(std::move(result), "Error : number_of_superpixels must be at least 1");

    PackedImage image;
    std::string error;
    if (!loadImage(job.imagePath, image, error)) return failed(std::move(result), error);
    result.width = image.width;
    result.height = image.height;

    Vesk vesk;
    vesk.SetThreadCount(job.threads);
    announce(progress, ToolStage::Segmenting, std::string());
    vesk.DoSuperpixelSegmentation(image.pixels, image.width, image.height, result.labels,
                                  result.numlabels, job.superpixels, job.weight);
    if (job.keepPixels) result.pixels = image.pixels;

    if (!job.contourFile.empty()) {
        DrawContoursAroundSegments(image.pixels, result.labels, image.width, image.height,
                                   kContourColour);
        announce(progress, ToolStage::SavingImage, job.contourFile);
        if (!SaveImage(image.pixels, image.width, image.height, job.contourFile, result.labels))
            return failed(std::move(result), "Error while saving " + job.contourFile);
    }
    if (!job.labelFile.empty()) {
        announce(progress, ToolStage::SavingLabels, job.labelFile);
        if (!vesk.SaveLabels(result.labels, image.width, image.height, job.labelFile, std::string()))
            return failed(std::move(result), "Error while saving " + job.labelFile);
    }
    result.ok = true;
    return result;
}

}  // namespace

ToolResult runToolJob(const ToolJob& job, const ToolProgress& progress) {
    try {
        return runStages(job, progress);
    } catch (const std::bad_alloc&) {
        return failed(ToolResult(), "Error : not enough memory");
    } catch (const std::exception& e) {
        return failed(ToolResult(), "Error : " + oneLine(e.what()));
    }
}

std::string contourFileName(const std::string& imagePath) {
    return getNameFromPathWithoutExtension(imagePath) + "_vemo.png";
}

std::string labelFileName(const std::string& imagePath) {
    return getNameFromPathWithoutExtension(imagePath) + ".dat";
}
