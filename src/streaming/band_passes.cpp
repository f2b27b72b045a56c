#include "streaming/band_passes.h"

#include <cmath>

#include "engine/conversion.h"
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

void checkStreamedRun(const int width, const int height, const int superpixels) {
    if (width < 1 || height < 1) refuse(ErrorKind::BadArgument, "Error: the image has no pixels");
    if (superpixels < 1)
        refuse(ErrorKind::BadArgument, "Error: the number of superpixels must be at least 1");
    // The sums of the pixels' positions are whole numbers, exact in double
    // only below 2^53; the update relies on it.
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels * static_cast<std::uint64_t>(std::max(width, height)) >= (std::uint64_t{1} << 53))
        refuse(ErrorKind::ImageTooLarge, "Error: the image is too large for a streamed run");
}

int streamedGridStep(const std::uint64_t pixels, const int superpixels) {
    return static_cast<int>(std::sqrt(static_cast<double>(pixels) / static_cast<double>(superpixels)) + 0.5) +
           2;
}

SeedSet seedGridRow(const std::uint32_t* const words, const int wordsFirstRow, const int width,
                    const int height, const int Y, const std::vector<int>& gridColumns) {
    const int y0 = std::max(0, Y - kSeedReach);
    const int y1 = std::min(height, Y + kSeedReach + 1);
    const std::size_t count = static_cast<std::size_t>(y1 - y0) * width;
    std::vector<double> l(count), a(count), b(count);
    convertToLab(words + static_cast<std::size_t>(y0 - wordsFirstRow) * width, static_cast<int>(count),
                 l.data(), a.data(), b.data(), 1);
    SeedSet row;
    for (const int X : gridColumns) {
        const std::size_t i = static_cast<std::size_t>(Y - y0) * width + X;
        row.l.push_back(l[i]);
        row.a.push_back(a[i]);
        row.b.push_back(b[i]);
        row.x.push_back(X);
        row.y.push_back(Y - y0);
    }
    perturbSeeds({l.data(), a.data(), b.data()}, width, y1 - y0, nullptr, row, 1);
    for (double& y : row.y) y += y0;
    return row;
}

void appendSeeds(SeedSet& seeds, const SeedSet& more) {
    seeds.l.insert(seeds.l.end(), more.l.begin(), more.l.end());
    seeds.a.insert(seeds.a.end(), more.a.begin(), more.a.end());
    seeds.b.insert(seeds.b.end(), more.b.begin(), more.b.end());
    seeds.x.insert(seeds.x.end(), more.x.begin(), more.x.end());
    seeds.y.insert(seeds.y.end(), more.y.begin(), more.y.end());
}

}  // namespace vesk::detail
