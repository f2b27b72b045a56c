#include "vesk/segment.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <string>

#include "engine/conversion.h"
#include "engine/stages.h"
#include "infra/parallel.h"
#include "utils/arguments.h"
#include "vesk/Vesk.h"
#include "vesk/large_buffer.h"
#include "vesk/threads.h"

namespace vesk {

namespace {

const char* const kFunction = "segment";

void checkOptions(const PackedImage& image, const SegmentOptions& options, const std::size_t sz) {
    using detail::reject;
    if (image.pixels.size() != sz)
        reject(kFunction, "the image holds " + std::to_string(image.pixels.size()) +
                              " words, not width*height = " + std::to_string(sz));
    if (options.superpixels < 1) reject(kFunction, "superpixels must be at least 1");
    if (!std::isfinite(options.weight) || !(options.weight > 0.0))
        reject(kFunction, "weight must be finite and above 0");
    if (options.iterations < 1) reject(kFunction, "iterations must be at least 1");
    if (!std::isfinite(options.min_size_factor) || options.min_size_factor < 0.0)
        reject(kFunction, "min_size_factor must be finite and at least 0");
    if (options.mask.data && options.mask.size != sz)
        reject(kFunction, "the mask holds " + std::to_string(options.mask.size) +
                              " bytes, not width*height = " + std::to_string(sz));
    if (!options.mask.data && options.mask.size != 0) reject(kFunction, "the mask has a size but no data");
    if (options.start_label < 0 || options.start_label > INT_MAX - static_cast<long long>(sz))
        reject(kFunction, "start_label must lie from 0 to 2147483647 - width*height");
    if (options.threads < 0) reject(kFunction, "threads must not be negative");
}

// The mask the stages take: null when every pixel is inside, so that such a
// mask runs exactly the unmasked road.
const std::uint8_t* effectiveMask(const MaskView& mask, long long& inside) {
    inside = static_cast<long long>(mask.size);
    if (!mask.data) return nullptr;
    inside = std::count_if(mask.data, mask.data + mask.size, [](const std::uint8_t m) { return m != 0; });
    return inside == static_cast<long long>(mask.size) ? nullptr : mask.data;
}

// floor(nominal * factor), held within the int range.
int absorptionThreshold(const int nominal, const double factor) {
    const double threshold = std::floor(static_cast<double>(nominal) * factor);
    return threshold >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(threshold);
}

}  // namespace

SegmentResult segment(const PackedImage& image, const SegmentOptions& options) {
    const std::size_t sz = detail::pixelCount(image.width, image.height, kFunction);
    checkOptions(image, options, sz);
    const int width = image.width;
    const int height = image.height;
    const int threads = resolveThreadCount(options.threads);
    long long inside = 0;
    MaskView mask = options.mask;
    if (!mask.data) mask.size = sz;
    const std::uint8_t* const stageMask = effectiveMask(mask, inside);

    SegmentResult result;
    result.labels.assign(sz, -1);
    if (inside == 0 && stageMask) return result;

    LargeBuffer<double> l(sz), a(sz), b(sz);
    detail::convertToLab(image.pixels.data(), static_cast<int>(sz), l.data(), a.data(), b.data(), threads);
    const detail::LabPlanes planes{l.data(), a.data(), b.data()};

    const int step = Vesk::ComputeGridStep(static_cast<int>(inside), options.superpixels);
    detail::SeedSet seeds;
    detail::placeSeeds(planes, width, height, step, true, stageMask, seeds, threads);
    detail::ClusteringChoices choices;
    choices.iterations = options.iterations;
    choices.mask = stageMask;
    choices.adaptive = options.adaptive;
    detail::clusterLocally(planes, width, height, seeds, result.labels, step, options.weight, threads,
                           choices);

    if (options.enforce_connectivity) {
        const int nominal = static_cast<int>(inside) / options.superpixels;
        result.count = detail::relabelConnectedPieces(result.labels, width, height,
                                                      absorptionThreshold(nominal, options.min_size_factor),
                                                      threads, stageMask);
    } else {
        result.count = static_cast<int>(seeds.l.size());
    }
    if (options.start_label != 0)
        for (int& label : result.labels)
            if (label >= 0) label += options.start_label;
    return result;
}

}  // namespace vesk
