#include "streaming/band_passes.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/conversion.h"
#include "engine/engine_arguments.h"
#include "streaming/streamed_segmentation.h"

namespace vesk::detail {

namespace {

[[noreturn]] void refuse(const ErrorKind kind, std::string message) {
    Error error;
    error.kind = kind;
    error.message = std::move(message);
    throw StreamFailure(std::move(error));
}

}  // namespace

void checkStreamedRun(const int width, const int height, const SegmentOptions& options,
                      const std::pair<int, int>* const maskSize) {
    if (width < 1 || height < 1) refuse(ErrorKind::BadArgument, "Error: the image has no pixels");
    if (options.superpixels < 1)
        refuse(ErrorKind::BadArgument, "Error: the number of superpixels must be at least 1");
    if (maskSize && (maskSize->first != width || maskSize->second != height))
        refuse(ErrorKind::BadArgument, "Error: the mask is " + std::to_string(maskSize->first) + " x " +
                                           std::to_string(maskSize->second) + ", the image " +
                                           std::to_string(width) + " x " + std::to_string(height));
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    SegmentOptions checked = options;
    checked.mask = MaskView();
    checked.threads = 0;
    // Any weight is taken, as Vesk::DoSuperpixelSegmentation takes it.
    checked.weight = 1.0;
    try {
        // An image beyond the in-memory range takes the first label 0 alone.
        checkSegmentOptions(checked, static_cast<std::size_t>(std::min<std::uint64_t>(pixels, INT_MAX)),
                            "a streamed run", "width*height");
    } catch (const std::invalid_argument& refusal) {
        refuse(ErrorKind::BadArgument, std::string("Error: ") + refusal.what());
    }
    // The sums of the pixels' positions are whole numbers, exact in double
    // only below 2^53; the update relies on it.
    if (pixels * static_cast<std::uint64_t>(std::max(width, height)) >= (std::uint64_t{1} << 53))
        refuse(ErrorKind::ImageTooLarge, "Error: the image is too large for a streamed run");
}

int streamedGridStep(const std::uint64_t pixels, const int superpixels) {
    return static_cast<int>(std::sqrt(static_cast<double>(pixels) / static_cast<double>(superpixels)) + 0.5) +
           2;
}

SeedSet seedGridRow(const std::uint32_t* const words, const std::uint8_t* const mask, const int wordsFirstRow,
                    const int width, const int height, const int Y, const std::vector<int>& columns) {
    const int y0 = std::max(0, Y - kSeedReach);
    const int y1 = std::min(height, Y + kSeedReach + 1);
    const std::size_t first = static_cast<std::size_t>(y0 - wordsFirstRow) * width;
    const std::uint8_t* const rowsMask = mask ? mask + first : nullptr;
    const std::size_t count = static_cast<std::size_t>(y1 - y0) * width;
    std::vector<double> l(count), a(count), b(count);
    convertToLab(words + first, static_cast<int>(count), l.data(), a.data(), b.data(), 1);
    SeedSet row;
    for (const int X : columns) {
        const std::size_t i = static_cast<std::size_t>(Y - y0) * width + X;
        if (rowsMask && !rowsMask[i]) continue;
        row.l.push_back(l[i]);
        row.a.push_back(a[i]);
        row.b.push_back(b[i]);
        row.x.push_back(X);
        row.y.push_back(Y - y0);
    }
    perturbSeeds({l.data(), a.data(), b.data()}, width, y1 - y0, rowsMask, row, 1);
    for (double& y : row.y) y += y0;
    return row;
}

std::int64_t absorptionThreshold(const std::uint64_t inside, const std::uint64_t pixels,
                                 const int superpixels, const double minSizeFactor) {
    const std::uint64_t nominal = inside / static_cast<std::uint64_t>(superpixels);
    const double threshold = std::floor(static_cast<double>(nominal) * minSizeFactor);
    // No piece is larger than the image, so a larger threshold means the same.
    return threshold >= static_cast<double>(pixels) ? static_cast<std::int64_t>(pixels)
                                                    : static_cast<std::int64_t>(threshold);
}

void offsetLabels(std::int32_t* const labels, const std::size_t count, const std::int32_t startLabel) {
    if (startLabel == 0) return;
    for (std::size_t i = 0; i < count; i++)
        if (labels[i] >= 0) labels[i] += startLabel;
}

void appendSeeds(SeedSet& seeds, const SeedSet& more) {
    seeds.l.insert(seeds.l.end(), more.l.begin(), more.l.end());
    seeds.a.insert(seeds.a.end(), more.a.begin(), more.a.end());
    seeds.b.insert(seeds.b.end(), more.b.begin(), more.b.end());
    seeds.x.insert(seeds.x.end(), more.x.begin(), more.x.end());
    seeds.y.insert(seeds.y.end(), more.y.begin(), more.y.end());
}

}  // namespace vesk::detail
