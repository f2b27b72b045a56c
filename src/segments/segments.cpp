#include "vesk/segments.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "utils/packed_pixels.h"
#include "vesk/Vesk.h"

namespace vesk {

namespace {

// Lab planes are made this many pixels at a time, so the statistics never
// hold three planes of a whole large image.
constexpr std::size_t kLabChunkPixels = std::size_t{1} << 20;
// Collected touching pairs are sorted and made unique whenever they pass this
// many, which keeps their memory near the number of distinct pairs.
constexpr std::size_t kPairCompactThreshold = std::size_t{1} << 20;
// The label of a pixel outside every segment (outside a mask).
constexpr int kOutside = -1;

void checkLabelMap(const std::vector<int>& labels, const int width, const int height, const int numlabels,
                   const char* function) {
    const std::string where = std::string(function) + ": ";
    if (width < 0 || height < 0) throw std::invalid_argument(where + "negative width or height");
    if (numlabels < 0) throw std::invalid_argument(where + "negative label count");
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (labels.size() != count)
        throw std::invalid_argument(where + "the label map does not hold width*height entries");
    for (const int label : labels)
        if (label < kOutside || label >= numlabels)
            throw std::invalid_argument(where + "a label lies outside -1..numlabels-1");
}

// Compares with the label map only, so checkLabelMap has to run first for the message about
// width*height to hold.
void checkPixels(const std::vector<std::uint32_t>& pixels, const std::vector<int>& labels,
                 const char* function) {
    if (pixels.size() != labels.size())
        throw std::invalid_argument(std::string(function) + ": the image does not hold width*height pixels");
}

// Channel totals of one segment. They are 64 bits wide because a 32-bit total of 255s is full
// after 16,843,009 pixels.
struct ColourSums {
    std::uint64_t count = 0;
    std::uint64_t red = 0;
    std::uint64_t green = 0;
    std::uint64_t blue = 0;
};

std::vector<ColourSums> colourSums(const std::vector<std::uint32_t>& pixels, const std::vector<int>& labels,
                                   const int numlabels) {
    std::vector<ColourSums> sums(static_cast<std::size_t>(numlabels));
    for (std::size_t i = 0; i < labels.size(); i++) {
        if (labels[i] == kOutside) continue;
        ColourSums& s = sums[static_cast<std::size_t>(labels[i])];
        s.count++;
        s.red += detail::redOf(pixels[i]);
        s.green += detail::greenOf(pixels[i]);
        s.blue += detail::blueOf(pixels[i]);
    }
    return sums;
}

// Packs a pair into one number with the lower label in the upper half, so (7, 3) and (3, 7) both
// give (3 << 32) | 7. Plain numeric order is then order by lower label, then by higher. Labels
// must not be negative.
std::uint64_t pairKey(const int a, const int b) {
    const auto low = static_cast<std::uint64_t>(std::min(a, b));
    const auto high = static_cast<std::uint64_t>(std::max(a, b));
    return (low << 32) | high;
}

// The sort has to come first, since std::unique drops only equal neighbours.
void compact(std::vector<std::uint64_t>& pairs) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

// Every unordered pair of different labels that meet across a side or a
// corner, each once, ascending.
std::vector<std::uint64_t> touchingPairs(const std::vector<int>& labels, const int width, const int height) {
    std::vector<std::uint64_t> pairs;
    std::size_t compactedSize = 0;
    const auto add = [&](const int a, const int b) {
        if (a == b || a == kOutside || b == kOutside) return;
        const std::uint64_t key = pairKey(a, b);
        // Along a boundary the same pair comes up pixel after pixel.
        if (!pairs.empty() && pairs.back() == key) return;
        pairs.push_back(key);
        if (pairs.size() - compactedSize >= kPairCompactThreshold) {
            compact(pairs);
            compactedSize = pairs.size();
        }
    };
    for (int y = 0; y < height; y++) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; x++) {
            const int label = labels[row + static_cast<std::size_t>(x)];
            if (x + 1 < width) add(label, labels[row + static_cast<std::size_t>(x) + 1]);
            if (y + 1 < height) {
                const std::size_t below = row + static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
                add(label, labels[below]);
                if (x > 0) add(label, labels[below - 1]);
                if (x + 1 < width) add(label, labels[below + 1]);
            }
        }
    }
    compact(pairs);
    return pairs;
}

void addLabSums(const std::vector<std::uint32_t>& pixels, const std::vector<int>& labels, const int threads,
                std::vector<SegmentStats>& stats) {
    Vesk engine;
    engine.SetThreadCount(threads);
    std::vector<std::uint32_t> chunk;
    std::vector<double> l, a, b;
    for (std::size_t begin = 0; begin < pixels.size(); begin += kLabChunkPixels) {
        const std::size_t end = std::min(pixels.size(), begin + kLabChunkPixels);
        chunk.assign(pixels.begin() + static_cast<std::ptrdiff_t>(begin),
                     pixels.begin() + static_cast<std::ptrdiff_t>(end));
        engine.DoRGBtoLABConversion(chunk, l, a, b);
        for (std::size_t i = 0; i < chunk.size(); i++) {
            if (labels[begin + i] == kOutside) continue;
            SegmentStats& s = stats[static_cast<std::size_t>(labels[begin + i])];
            s.meanL += l[i];
            s.meanA += a[i];
            s.meanB += b[i];
        }
    }
}

// Four decimals with a point whatever the locale, so 12.5 becomes 12.5000 and cannot bring a stray
// comma into the CSV.
std::string fixed4(const double value) {
    char buffer[64];
    // std::to_chars writes no terminating zero; the returned pointer marks the end of the text.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
    return std::string(buffer, result.ptr);
}

}  // namespace

// Entry k lists the labels touching label k, ascending and without repeats; it is empty for a
// label without pixels.
std::vector<std::vector<int>> segmentNeighbours(const std::vector<int>& labels, const int width,
                                                const int height, const int numlabels) {
    checkLabelMap(labels, width, height, numlabels, "segmentNeighbours");
    std::vector<std::vector<int>> neighbours(static_cast<std::size_t>(numlabels));
    // The pairs come sorted by their lower label, then the higher one: adding
    // every label's lower neighbours first and its higher ones second leaves
    // each list ascending without another sort.
    const std::vector<std::uint64_t> pairs = touchingPairs(labels, width, height);
    // For the pairs 0-2, 1-2 and 2-3, this loop gives label 2 the list 0, 1 and the next one
    // appends 3.
    for (const std::uint64_t key : pairs)
        neighbours[static_cast<std::size_t>(key & 0xffffffffu)].push_back(static_cast<int>(key >> 32));
    for (const std::uint64_t key : pairs)
        neighbours[static_cast<std::size_t>(key >> 32)].push_back(static_cast<int>(key & 0xffffffffu));
    return neighbours;
}

std::vector<SegmentStats> computeSegmentStats(const std::vector<std::uint32_t>& pixels,
                                              const std::vector<int>& labels, const int width,
                                              const int height, const int numlabels, const int threads) {
    checkLabelMap(labels, width, height, numlabels, "computeSegmentStats");
    checkPixels(pixels, labels, "computeSegmentStats");

    std::vector<SegmentStats> stats(static_cast<std::size_t>(numlabels));
    std::vector<std::uint64_t> sumX(stats.size(), 0), sumY(stats.size(), 0);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const std::size_t i =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
            if (labels[i] == kOutside) continue;
            const auto label = static_cast<std::size_t>(labels[i]);
            SegmentStats& s = stats[label];
            if (s.pixelCount == 0) {
                s.minX = s.maxX = x;
                s.minY = s.maxY = y;
            } else {
                s.minX = std::min(s.minX, x);
                s.maxX = std::max(s.maxX, x);
                s.maxY = y;
            }
            s.pixelCount++;
            sumX[label] += static_cast<std::uint64_t>(x);
            sumY[label] += static_cast<std::uint64_t>(y);
        }
    }
    addLabSums(pixels, labels, threads, stats);
    const std::vector<ColourSums> colours = colourSums(pixels, labels, numlabels);
    for (const std::uint64_t key : touchingPairs(labels, width, height)) {
        stats[static_cast<std::size_t>(key >> 32)].neighbourCount++;
        stats[static_cast<std::size_t>(key & 0xffffffffu)].neighbourCount++;
    }

    for (std::size_t label = 0; label < stats.size(); label++) {
        SegmentStats& s = stats[label];
        s.label = static_cast<int>(label);
        if (s.pixelCount == 0) continue;
        const auto n = static_cast<double>(s.pixelCount);
        s.centroidX = static_cast<double>(sumX[label]) / n;
        s.centroidY = static_cast<double>(sumY[label]) / n;
        s.meanRed = static_cast<double>(colours[label].red) / n;
        s.meanGreen = static_cast<double>(colours[label].green) / n;
        s.meanBlue = static_cast<double>(colours[label].blue) / n;
        s.meanL /= n;
        s.meanA /= n;
        s.meanB /= n;
    }
    return stats;
}

std::vector<std::uint32_t> meanColourImage(const std::vector<std::uint32_t>& pixels,
                                           const std::vector<int>& labels, const int width, const int height,
                                           const int numlabels) {
    checkLabelMap(labels, width, height, numlabels, "meanColourImage");
    checkPixels(pixels, labels, "meanColourImage");
    const std::vector<ColourSums> sums = colourSums(pixels, labels, numlabels);
    // Rounded in integers, (2 sum + count) / (2 count), so a mean of x.5 goes
    // up on every build.
    const auto rounded = [](const std::uint64_t sum, const std::uint64_t count) {
        return static_cast<std::uint32_t>((2 * sum + count) / (2 * count));
    };
    std::vector<std::uint32_t> words(sums.size(), 0);
    for (std::size_t label = 0; label < sums.size(); label++) {
        const ColourSums& s = sums[label];
        if (s.count == 0) continue;
        words[label] =
            (rounded(s.red, s.count) << 16) | (rounded(s.green, s.count) << 8) | rounded(s.blue, s.count);
    }
    std::vector<std::uint32_t> image(labels.size());
    for (std::size_t i = 0; i < labels.size(); i++)
        image[i] = labels[i] == kOutside ? pixels[i] : words[static_cast<std::size_t>(labels[i])];
    return image;
}

// Names and order must match segmentStatsFields entry by entry, as the CSV pairs them by position
// alone.
std::vector<std::string> segmentStatsColumns() {
    return {"label",    "pixels",     "centroid_x", "centroid_y", "min_x", "min_y", "max_x",     "max_y",
            "mean_red", "mean_green", "mean_blue",  "lab_l",      "lab_a", "lab_b", "neighbours"};
}

std::vector<std::string> segmentStatsFields(const SegmentStats& s) {
    return {std::to_string(s.label),
            std::to_string(s.pixelCount),
            fixed4(s.centroidX),
            fixed4(s.centroidY),
            std::to_string(s.minX),
            std::to_string(s.minY),
            std::to_string(s.maxX),
            std::to_string(s.maxY),
            fixed4(s.meanRed),
            fixed4(s.meanGreen),
            fixed4(s.meanBlue),
            fixed4(s.meanL),
            fixed4(s.meanA),
            fixed4(s.meanB),
            std::to_string(s.neighbourCount)};
}

namespace {

// Fields are joined without quoting, so none may contain a comma or a line break.
void appendLine(std::string& text, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); i++) {
        if (i > 0) text += ',';
        text += fields[i];
    }
    text += '\n';
}

}  // namespace

// The header is written even when there are no segments.
std::string segmentStatsCsv(const std::vector<SegmentStats>& stats) {
    std::string text;
    appendLine(text, segmentStatsColumns());
    for (const SegmentStats& s : stats) appendLine(text, segmentStatsFields(s));
    return text;
}

}  // namespace vesk
