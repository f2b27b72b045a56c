#include "vesk/segment.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/channel_stages.h"
#include "engine/conversion.h"
#include "engine/engine_arguments.h"
#include "engine/image_views.h"
#include "engine/stages.h"
#include "infra/parallel.h"
#include "utils/arguments.h"
#include "vesk/Vesk.h"
#include "vesk/image_io.h"
#include "vesk/large_buffer.h"
#include "vesk/threads.h"

namespace vesk {

namespace {

const char* const kFunction = "segment";

void checkOptions(const SegmentOptions& options, const std::size_t sz) {
    detail::checkSegmentOptions(options, sz, kFunction, "width*height");
}

// Eight bytes a step: each non-zero byte leaves a one in its low bit, and the
// multiplication sums the eight bits into the top byte.
long long insideCount(const MaskView& mask) {
    const std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL, ones = 0x0101010101010101ULL;
    long long inside = 0;
    std::size_t i = 0;
    for (; i + 8 <= mask.size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, mask.data + i, sizeof word);
        const std::uint64_t nonZero = (((word & low7) + low7) | word) >> 7 & ones;
        inside += static_cast<long long>((nonZero * ones) >> 56);
    }
    for (; i < mask.size; i++) inside += mask.data[i] != 0;
    return inside;
}

// The mask the stages take: null when every pixel is inside, so that such a
// mask runs exactly the unmasked road.
const std::uint8_t* effectiveMask(const MaskView& mask, long long& inside) {
    inside = static_cast<long long>(mask.size);
    if (!mask.data) return nullptr;
    inside = insideCount(mask);
    return inside == static_cast<long long>(mask.size) ? nullptr : mask.data;
}

// floor(nominal * factor), held within the int range.
int absorptionThreshold(const int nominal, const double factor) {
    const double threshold = std::floor(static_cast<double>(nominal) * factor);
    // Compared as a double before the cast, since converting a value beyond the int range is
    // undefined. A nominal size of 33 and a factor of 0.25 give 8.25, so 8.
    return threshold >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(threshold);
}

// What every road shares: the image's size, the threads, the mask the
// stages take (null for every pixel), the count of pixels inside it and the
// grid interval that count gives.
struct Frame {
    int width = 0;
    int height = 0;
    int threads = 1;
    const std::uint8_t* mask = nullptr;
    long long inside = 0;
    int step = 0;

    // True when the mask holds no pixel: every label -1, no segment.
    bool nothingInside() const { return inside == 0 && mask; }
};

Frame frameOf(const int width, const int height, const std::size_t sz, const SegmentOptions& options) {
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.threads = resolveThreadCount(options.threads);
    MaskView mask = options.mask;
    if (!mask.data) mask.size = sz;
    frame.mask = effectiveMask(mask, frame.inside);
    if (!frame.nothingInside())
        frame.step = Vesk::ComputeGridStep(static_cast<int>(frame.inside), options.superpixels);
    return frame;
}

// The connectivity pass (or the clusters' count without it) and the first label.
void finishLabels(SegmentResult& result, const Frame& frame, const SegmentOptions& options, const int seeds) {
    if (options.enforce_connectivity) {
        const int nominal = static_cast<int>(frame.inside) / options.superpixels;
        result.count = detail::relabelConnectedPieces(result.labels, frame.width, frame.height,
                                                      absorptionThreshold(nominal, options.min_size_factor),
                                                      frame.threads, frame.mask);
    } else {
        result.count = seeds;
    }
    if (options.start_label != 0)
        for (int& label : result.labels)
            if (label >= 0) label += options.start_label;
}

detail::ClusteringChoices choicesOf(const Frame& frame, const SegmentOptions& options) {
    detail::ClusteringChoices choices;
    choices.iterations = options.iterations;
    choices.mask = frame.mask;
    choices.adaptive = options.adaptive;
    return choices;
}

SegmentResult segmentPlanes(const detail::LabPlanes& planes, const Frame& frame,
                            const SegmentOptions& options) {
    SegmentResult result;
    result.labels.assign(static_cast<std::size_t>(frame.width) * frame.height, -1);
    if (frame.nothingInside()) return result;
    detail::SeedSet seeds;
    detail::placeSeeds(planes, frame.width, frame.height, frame.step, true, frame.mask, seeds, frame.threads);
    detail::clusterLocally(planes, frame.width, frame.height, seeds, result.labels, frame.step,
                           options.weight, frame.threads, choicesOf(frame, options));
    finishLabels(result, frame, options, static_cast<int>(seeds.l.size()));
    return result;
}

SegmentResult segmentChannels(const detail::ChannelPixels& pixels, const Frame& frame,
                              const SegmentOptions& options) {
    SegmentResult result;
    result.labels.assign(static_cast<std::size_t>(frame.width) * frame.height, -1);
    if (frame.nothingInside()) return result;
    detail::ChannelSeeds seeds;
    detail::placeChannelSeeds(pixels, frame.width, frame.height, frame.step, frame.mask, seeds);
    detail::clusterChannels(pixels, frame.width, frame.height, seeds, result.labels, frame.step,
                            options.weight, frame.threads, choicesOf(frame, options));
    finishLabels(result, frame, options, seeds.count());
    return result;
}

const int kMostChannels = 16;

bool knownType(const PixelType type) {
    return type == PixelType::UInt8 || type == PixelType::UInt16 || type == PixelType::Float32 ||
           type == PixelType::Float64;
}

bool labTakes(const int channels) { return channels == 1 || channels == 3 || channels == 4; }

ColourSpace resolvedSpace(const ColourSpace asked, const int channels) {
    if (asked == ColourSpace::Automatic) return labTakes(channels) ? ColourSpace::Lab : ColourSpace::None;
    return asked;
}

void checkView(const ImageView& image, const ColourSpace space, const std::size_t sz) {
    using detail::reject;
    if (image.channels < 1 || image.channels > kMostChannels)
        reject(kFunction, "an image has 1 to 16 channels, not " + std::to_string(image.channels));
    if (!knownType(image.type)) reject(kFunction, "the pixel type is none of PixelType's");
    if (space != ColourSpace::Lab && space != ColourSpace::None)
        reject(kFunction, "the colour space is none of ColourSpace's");
    if (space == ColourSpace::Lab && !labTakes(image.channels))
        reject(kFunction,
               "the Lab colour space takes 1, 3 or 4 channels, not " + std::to_string(image.channels));
    if (sz > 0 && !image.data) reject(kFunction, "the image has no data");
}

[[noreturn]] void rejectNonFinite() { detail::reject(kFunction, "a floating-point value is not finite"); }

}  // namespace

SegmentResult segment(const PackedImage& image, const SegmentOptions& options) {
    const std::size_t sz = detail::pixelCount(image.width, image.height, kFunction);
    if (image.pixels.size() != sz)
        detail::reject(kFunction, "the image holds " + std::to_string(image.pixels.size()) +
                                      " words, not width*height = " + std::to_string(sz));
    checkOptions(options, sz);
    const Frame frame = frameOf(image.width, image.height, sz, options);
    if (frame.nothingInside()) return segmentPlanes({}, frame, options);
    LargeBuffer<double> l(sz), a(sz), b(sz);
    // No outside pixel's colour enters any result, so none is converted, and
    // the planes' pages outside the rows' spans are never touched.
    detail::convertToLab(image.pixels.data(), static_cast<int>(sz), l.data(), a.data(), b.data(),
                         frame.threads, frame.mask, frame.width);
    return segmentPlanes({l.data(), a.data(), b.data()}, frame, options);
}

SegmentResult segment(const ImageView& image, const SegmentOptions& options) {
    const std::size_t sz = detail::pixelCount(image.width, image.height, kFunction);
    const ColourSpace space = resolvedSpace(options.colour_space, image.channels);
    checkView(image, space, sz);
    checkOptions(options, sz);
    const Frame frame = frameOf(image.width, image.height, sz, options);

    if (space == ColourSpace::Lab && image.type == PixelType::UInt8) {
        const PixelView view{static_cast<const std::uint8_t*>(image.data),
                             image.width,
                             image.height,
                             image.channels,
                             image.rowStride,
                             image.columnStride,
                             image.channelStride};
        return segment(packPixels(view, frame.threads), options);
    }
    // Every value is read, whatever the mask holds, so that a value that is
    // not finite is refused wherever it lies.
    if (space == ColourSpace::Lab) {
        LargeBuffer<double> l(sz), a(sz), b(sz);
        if (!detail::convertViewToLab(image, l.data(), a.data(), b.data(), frame.threads, frame.mask))
            rejectNonFinite();
        return segmentPlanes({l.data(), a.data(), b.data()}, frame, options);
    }
    if (image.channels <= 3) {
        // The three-plane engine with the missing planes all zero: adding
        // 0.0 to a sum of squares is exact, so the distances and gradients
        // are those of the channels given.
        LargeBuffer<double> planes(3 * sz);
        if (!detail::copyViewValues(image, planes.data(), 1, static_cast<std::ptrdiff_t>(sz), frame.threads))
            rejectNonFinite();
        std::fill(planes.data() + image.channels * sz, planes.data() + 3 * sz, 0.0);
        const double* const p = planes.data();
        return segmentPlanes({p, p + sz, p + 2 * sz}, frame, options);
    }
    LargeBuffer<double> values(static_cast<std::size_t>(image.channels) * sz);
    if (!detail::copyViewValues(image, values.data(), image.channels, 1, frame.threads)) rejectNonFinite();
    return segmentChannels({values.data(), image.channels}, frame, options);
}

}  // namespace vesk
