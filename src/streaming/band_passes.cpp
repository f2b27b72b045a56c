#include "streaming/band_passes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/conversion.h"
#include "engine/engine_arguments.h"
#include "streaming/piece_labeling.h"
#include "streaming/streamed_segmentation.h"

namespace vesk::detail {

namespace {

// Labels a thread offsets at the least when they are many.
constexpr std::size_t kLeastOffsetLabels = std::size_t{4} << 20;

}  // namespace

UpdateGroups::UpdateGroups(const int numk, const int groups)
    : m_groups(static_cast<std::size_t>(std::clamp(groups, 1, std::max(1, numk)))) {
    const int count = size();
    for (int g = 0; g < count; g++) {
        Group& group = m_groups[static_cast<std::size_t>(g)];
        const std::pair<int, int> range = splitRange(numk, count, g);
        group.firstLabel = range.first;
        group.clusters = range.second - range.first;
        group.sums.resize(static_cast<std::size_t>(group.clusters) + 2);
    }
}

void UpdateGroups::widen(const std::vector<Window>& windows) {
    for (Group& group : m_groups)
        for (int k = group.firstLabel; k < group.firstLabel + group.clusters; k++) {
            const Window& w = windows[static_cast<std::size_t>(k)];
            if (w.empty()) continue;
            group.firstRow = std::min(group.firstRow, w.y1);
            group.endRow = std::max(group.endRow, w.y2);
        }
}

void UpdateGroups::clear() {
    for (Group& group : m_groups) std::fill(group.sums.begin(), group.sums.end(), ClusterSums{});
}

void UpdateGroups::addBandRows(const int r0, double* const countsBefore) {
    for (Group& group : m_groups)
        vesk::detail::addBandRows(group.sums.data(), group.clusters, r0, countsBefore + group.firstLabel);
}

GroupedPieces::GroupedPieces(const UpdateGroups& groups, const int r0, const int r1) {
    const int firstPiece = r0 / kPieceRows;
    const int pieces = (r1 - 1) / kPieceRows - firstPiece + 1;
    // Each group whose rows cross the band, with its pieces there.
    std::vector<int> endPiece;
    for (int g = 0; g < groups.size(); g++) {
        const std::pair<int, int> rows = groups.rows(g);
        const int first = std::max(rows.first, r0), last = std::min(rows.second, r1);
        if (first >= last) continue;
        m_group.push_back(g);
        m_firstPiece.push_back(first / kPieceRows - firstPiece);
        endPiece.push_back((last - 1) / kPieceRows - firstPiece + 1);
        m_taken.emplace_back(endPiece.back() - m_firstPiece.back());
    }
    const std::size_t active = m_group.size();
    m_pieceGroupsFirst.assign(static_cast<std::size_t>(pieces) + 1, 0);
    for (std::size_t i = 0; i < active; i++)
        for (int p = m_firstPiece[i]; p < endPiece[i]; p++)
            m_pieceGroupsFirst[static_cast<std::size_t>(p) + 1]++;
    for (int p = 0; p < pieces; p++)
        m_pieceGroupsFirst[static_cast<std::size_t>(p) + 1] +=
            m_pieceGroupsFirst[static_cast<std::size_t>(p)];
    m_pieceGroups.resize(static_cast<std::size_t>(m_pieceGroupsFirst.back()));
    std::vector<int> next(m_pieceGroupsFirst.begin(), m_pieceGroupsFirst.end() - 1);
    for (std::size_t i = 0; i < active; i++)
        for (int p = m_firstPiece[i]; p < endPiece[i]; p++)
            m_pieceGroups[static_cast<std::size_t>(next[static_cast<std::size_t>(p)]++)] =
                static_cast<int>(i);
    std::vector<int> starts(m_firstPiece);
    starts.push_back(0);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    starts.push_back(pieces);
    std::vector<std::pair<double, int>> keyed;
    keyed.reserve(static_cast<std::size_t>(pieces));
    for (std::size_t s = 0; s + 1 < starts.size(); s++) {
        const int length = starts[s + 1] - starts[s];
        for (int p = starts[s]; p < starts[s + 1]; p++) keyed.emplace_back((p - starts[s] + 0.5) / length, p);
    }
    std::sort(keyed.begin(), keyed.end());
    m_order.resize(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); i++) m_order[i] = keyed[i].second;
}

void failStreamedRun(const ErrorKind kind, std::string message) {
    Error error;
    error.kind = kind;
    error.message = std::move(message);
    throw StreamFailure(std::move(error));
}

void checkStreamedRun(const int width, const int height, const SegmentOptions& options,
                      const std::pair<int, int>* const maskSize) {
    if (width < 1 || height < 1) failStreamedRun(ErrorKind::BadArgument, "Error: the image has no pixels");
    if (options.superpixels < 1)
        failStreamedRun(ErrorKind::BadArgument, "Error: the number of superpixels must be at least 1");
    if (maskSize && (maskSize->first != width || maskSize->second != height))
        failStreamedRun(ErrorKind::BadArgument, "Error: the mask is " + std::to_string(maskSize->first) +
                                                    " x " + std::to_string(maskSize->second) +
                                                    ", the image " + std::to_string(width) + " x " +
                                                    std::to_string(height));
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
        failStreamedRun(ErrorKind::BadArgument, std::string("Error: ") + refusal.what());
    }
    // The sums of the pixels' positions are whole numbers, exact in double
    // only below 2^53; the update relies on it.
    if (pixels * static_cast<std::uint64_t>(std::max(width, height)) >= (std::uint64_t{1} << 53))
        failStreamedRun(ErrorKind::ImageTooLarge, "Error: the image is too large for a streamed run");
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

void offsetLabels(WorkerPool& pool, std::int32_t* const labels, const std::size_t count,
                  const std::int32_t startLabel) {
    if (startLabel == 0) return;
    const int parts = static_cast<int>(
        std::clamp<std::size_t>(count / kLeastOffsetLabels, 1, static_cast<std::size_t>(pool.size())));
    pool.run(parts, [&](const int part) {
        for (std::size_t i = count * part / parts; i < count * (part + 1) / parts; i++)
            if (labels[i] >= 0) labels[i] += startLabel;
    });
}

void markRowRunStarts(const std::int32_t* const labels, const std::uint8_t* const mask, const int width,
                      std::uint64_t* const bits) {
    const auto valueAt = [&](const int c) { return mask && !mask[c] ? kOutsideLabel : labels[c]; };
    for (std::size_t w = 0; w < runStartWords(width); w++) {
        const int begin = static_cast<int>(w * 64);
        const int end = std::min(width, begin + 64);
        std::uint64_t word = 0;
        if (mask)
            for (int c = std::max(begin, 1); c < end; c++)
                word |= static_cast<std::uint64_t>(valueAt(c) != valueAt(c - 1)) << (c - begin);
        else
            for (int c = std::max(begin, 1); c < end; c++)
                word |= static_cast<std::uint64_t>(labels[c] != labels[c - 1]) << (c - begin);
        bits[w] = word | (begin == 0 ? 1u : 0u);
    }
}

void appendSeeds(SeedSet& seeds, const SeedSet& more) {
    seeds.l.insert(seeds.l.end(), more.l.begin(), more.l.end());
    seeds.a.insert(seeds.a.end(), more.a.begin(), more.a.end());
    seeds.b.insert(seeds.b.end(), more.b.begin(), more.b.end());
    seeds.x.insert(seeds.x.end(), more.x.begin(), more.x.end());
    seeds.y.insert(seeds.y.end(), more.y.begin(), more.y.end());
}

}  // namespace vesk::detail
