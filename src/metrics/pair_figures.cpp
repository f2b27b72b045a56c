// The figures of S against one ground truth G, in three passes over the rows
// and one over S's labels:
//  1. marks every counted pixel that is a boundary pixel of S or of G, widens
//     both marks along the row by the tolerance, and counts the counted
//     pixels of each label of S per band;
//  2. widens the row marks down the columns with a running count per column
//     (so the cost does not grow with the tolerance), counts the boundary
//     pixels of each map that the other's widened boundary reaches, and sorts
//     G's label of every counted pixel into buckets by S's label;
//  3. per label of S, counts its bucket's G labels: |S n G| for every G it
//     meets, without any table of all pairs.
#include <algorithm>
#include <stdexcept>

#include "metrics/figures.h"

namespace vesk::detail {

namespace {

constexpr std::uint8_t kLabelBoundary = 1;
constexpr std::uint8_t kTruthBoundary = 2;
constexpr std::uint8_t kNearLabelBoundary = 4;  // along the row only, after pass 1
constexpr std::uint8_t kNearTruthBoundary = 8;

struct BoundaryCounts {
    std::int64_t labelBoundary = 0;
    std::int64_t truthBoundary = 0;
    std::int64_t labelBoundaryReached = 0;  // S's boundary pixels with G's boundary near
    std::int64_t truthBoundaryReached = 0;  // G's boundary pixels with S's boundary near
};

// Sets `near` on every pixel of the row within `tolerance` of one marked `mark`.
void widenAlongRow(std::uint8_t* marks, const int width, const int tolerance, const std::uint8_t mark,
                   const std::uint8_t near) {
    int inWindow = 0;  // marked pixels in [x - tolerance, x + tolerance]
    for (int x = 0; x < std::min(tolerance, width - 1) + 1; x++) inWindow += (marks[x] & mark) != 0;
    for (int x = 0; x < width; x++) {
        if (inWindow > 0) marks[x] |= near;
        if (x + 1 + tolerance < width) inWindow += (marks[x + 1 + tolerance] & mark) != 0;
        if (x - tolerance >= 0) inWindow -= (marks[x - tolerance] & mark) != 0;
    }
}

struct PairInput {
    const std::int32_t* labels;
    const std::uint8_t* labelBoundary;
    const std::int32_t* truth;
    int width;
    int height;
    int tolerance;
};

void markBand(const PairInput& in, const int y0, const int y1, std::uint8_t* marks, std::int64_t* labelSizes,
              BoundaryCounts& counts) {
    const int width = in.width;
    for (int y = y0; y < y1; y++) {
        const std::size_t rowStart = static_cast<std::size_t>(y) * width;
        const std::int32_t* s = in.labels + rowStart;
        const std::int32_t* g = in.truth + rowStart;
        const std::int32_t* above = y > 0 ? g - width : nullptr;
        const std::int32_t* below = y + 1 < in.height ? g + width : nullptr;
        const std::uint8_t* sb = in.labelBoundary + rowStart;
        std::uint8_t* row = marks + rowStart;
        for (int x = 0; x < width; x++) {
            const std::int32_t label = g[x];
            if (label < 0 || s[x] < 0) {
                row[x] = 0;
                continue;
            }
            labelSizes[s[x]]++;
            const bool truthEdge = (x > 0 && g[x - 1] != label) || (x + 1 < width && g[x + 1] != label) ||
                                   (above && above[x] != label) || (below && below[x] != label);
            row[x] =
                static_cast<std::uint8_t>((sb[x] ? kLabelBoundary : 0) | (truthEdge ? kTruthBoundary : 0));
            counts.labelBoundary += sb[x] != 0;
            counts.truthBoundary += truthEdge;
        }
        widenAlongRow(row, width, in.tolerance, kLabelBoundary, kNearLabelBoundary);
        widenAlongRow(row, width, in.tolerance, kTruthBoundary, kNearTruthBoundary);
    }
}

// Pass 2 on one band: `next` holds where the band's next pixel of each label of S goes in byLabel.
void reachAndSortBand(const PairInput& in, const int y0, const int y1, const std::uint8_t* marks,
                      std::int64_t* next, std::int32_t* byLabel, BoundaryCounts& counts) {
    const int width = in.width;
    std::vector<int> nearLabel(static_cast<std::size_t>(width), 0);
    std::vector<int> nearTruth(static_cast<std::size_t>(width), 0);
    const auto addRow = [&](const int y, const int step) {
        const std::uint8_t* row = marks + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; x++) {
            nearLabel[static_cast<std::size_t>(x)] += step * ((row[x] & kNearLabelBoundary) != 0);
            nearTruth[static_cast<std::size_t>(x)] += step * ((row[x] & kNearTruthBoundary) != 0);
        }
    };
    if (y0 >= y1) return;
    for (int y = std::max(0, y0 - in.tolerance); y <= std::min(in.height - 1, y0 + in.tolerance); y++)
        addRow(y, 1);
    for (int y = y0; y < y1; y++) {
        const std::size_t rowStart = static_cast<std::size_t>(y) * width;
        const std::uint8_t* row = marks + rowStart;
        const std::int32_t* s = in.labels + rowStart;
        const std::int32_t* g = in.truth + rowStart;
        for (int x = 0; x < width; x++) {
            if ((row[x] & kTruthBoundary) && nearLabel[static_cast<std::size_t>(x)] > 0)
                counts.truthBoundaryReached++;
            if ((row[x] & kLabelBoundary) && nearTruth[static_cast<std::size_t>(x)] > 0)
                counts.labelBoundaryReached++;
            if (s[x] >= 0 && g[x] >= 0) byLabel[next[s[x]]++] = g[x];
        }
        if (y + 1 + in.tolerance < in.height) addRow(y + 1 + in.tolerance, 1);
        if (y - in.tolerance >= 0) addRow(y - in.tolerance, -1);
    }
}

// Pass 3's sums over a range of S's labels.
struct OverlapSums {
    std::int64_t undersegmented = 0;         // sum of min(|S n G|, |S \ G|)
    std::int64_t achievable = 0;             // sum of max_G |S n G|
    std::vector<std::int64_t> coveringSize;  // per G: sum of |S| over the S meeting it
    std::vector<std::int64_t> truthSize;     // per G: |G|
};

void overlapRange(const std::int32_t first, const std::int32_t end,
                  const std::vector<std::int64_t>& bucketStart, const std::int32_t* byLabel,
                  const std::int32_t truthRange, OverlapSums& sums) {
    sums.coveringSize.assign(static_cast<std::size_t>(truthRange), 0);
    sums.truthSize.assign(static_cast<std::size_t>(truthRange), 0);
    std::vector<std::int64_t> meeting(static_cast<std::size_t>(truthRange), 0);
    std::vector<std::int32_t> met;
    for (std::int32_t k = first; k < end; k++) {
        const std::int64_t begin = bucketStart[static_cast<std::size_t>(k)];
        const std::int64_t stop = bucketStart[static_cast<std::size_t>(k) + 1];
        const std::int64_t size = stop - begin;
        for (std::int64_t i = begin; i < stop; i++) {
            const std::size_t g = static_cast<std::size_t>(byLabel[i]);
            if (meeting[g]++ == 0) met.push_back(byLabel[i]);
        }
        std::int64_t largest = 0;
        for (const std::int32_t g : met) {
            const std::size_t i = static_cast<std::size_t>(g);
            const std::int64_t common = meeting[i];
            sums.undersegmented += std::min(common, size - common);
            largest = std::max(largest, common);
            sums.coveringSize[i] += size;
            sums.truthSize[i] += common;
            meeting[i] = 0;
        }
        sums.achievable += largest;
        met.clear();
    }
}

// Splits S's labels into `parts` ranges of about equal pixel counts.
std::vector<std::int32_t> balancedLabelRanges(const std::vector<std::int64_t>& bucketStart, const int parts) {
    const std::int64_t total = bucketStart.back();
    std::vector<std::int32_t> cuts(static_cast<std::size_t>(parts) + 1, 0);
    for (int p = 1; p < parts; p++) {
        const std::int64_t target = total * p / parts;
        cuts[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(
            std::lower_bound(bucketStart.begin(), bucketStart.end() - 1, target) - bucketStart.begin());
    }
    cuts[static_cast<std::size_t>(parts)] = static_cast<std::int32_t>(bucketStart.size() - 1);
    return cuts;
}

}  // namespace

GroundTruthScores pairFigures(const DenseLabels& labels, const LargeBuffer<std::uint8_t>& labelBoundary,
                              const DenseLabels& truth, const int width, const int height,
                              const int tolerance, WorkerPool& pool, PairScratch& scratch) {
    const long long pixels = static_cast<long long>(width) * height;
    const PairInput in{labels.data(), labelBoundary.data(),
                       truth.data(),  width,
                       height,        std::min(tolerance, std::max(width, height))};
    scratch.marks.resize(static_cast<std::size_t>(pixels));
    const int bands = bandsForTables(pool, pixels, labels.range());
    std::vector<std::vector<std::int64_t>> next(static_cast<std::size_t>(bands));
    std::vector<BoundaryCounts> counts(static_cast<std::size_t>(bands));
    forEachBand(pool, bands, height, [&](const int band, const int y0, const int y1) {
        const std::size_t b = static_cast<std::size_t>(band);
        next[b].assign(static_cast<std::size_t>(labels.range()), 0);
        markBand(in, y0, y1, scratch.marks.data(), next[b].data(), counts[b]);
    });

    // Each label's bucket holds band 0's pixels of it, then band 1's, and so on.
    std::vector<std::int64_t> bucketStart(static_cast<std::size_t>(labels.range()) + 1, 0);
    std::int64_t placed = 0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(labels.range()); k++) {
        bucketStart[k] = placed;
        for (std::vector<std::int64_t>& band : next) {
            const std::int64_t size = band[k];
            band[k] = placed;
            placed += size;
        }
    }
    bucketStart.back() = placed;
    scratch.byLabel.resize(static_cast<std::size_t>(placed));
    forEachBand(pool, bands, height, [&](const int band, const int y0, const int y1) {
        const std::size_t b = static_cast<std::size_t>(band);
        reachAndSortBand(in, y0, y1, scratch.marks.data(), next[b].data(), scratch.byLabel.data(), counts[b]);
    });

    const int parts = bandsForTables(pool, pixels, truth.range());
    const std::vector<std::int32_t> cuts = balancedLabelRanges(bucketStart, parts);
    std::vector<OverlapSums> overlaps(static_cast<std::size_t>(parts));
    pool.run(parts, [&](const int part) {
        const std::size_t p = static_cast<std::size_t>(part);
        overlapRange(cuts[p], cuts[p + 1], bucketStart, scratch.byLabel.data(), truth.range(), overlaps[p]);
    });

    BoundaryCounts boundary;
    for (const BoundaryCounts& c : counts) {
        boundary.labelBoundary += c.labelBoundary;
        boundary.truthBoundary += c.truthBoundary;
        boundary.labelBoundaryReached += c.labelBoundaryReached;
        boundary.truthBoundaryReached += c.truthBoundaryReached;
    }
    std::int64_t undersegmented = 0, achievable = 0;
    std::vector<std::vector<std::int64_t>> covering, truthSizes;
    for (OverlapSums& o : overlaps) {
        undersegmented += o.undersegmented;
        achievable += o.achievable;
        covering.push_back(std::move(o.coveringSize));
        truthSizes.push_back(std::move(o.truthSize));
    }
    sumIntoFirst(pool, covering);
    sumIntoFirst(pool, truthSizes);

    GroundTruthScores scores;
    scores.boundaryRecall = boundary.truthBoundary == 0 ? 1.0
                                                        : static_cast<double>(boundary.truthBoundaryReached) /
                                                              static_cast<double>(boundary.truthBoundary);
    scores.boundaryPrecision = boundary.labelBoundary == 0
                                   ? 1.0
                                   : static_cast<double>(boundary.labelBoundaryReached) /
                                         static_cast<double>(boundary.labelBoundary);
    scores.undersegmentationError =
        placed == 0 ? 0.0 : static_cast<double>(undersegmented) / static_cast<double>(placed);
    scores.asa = placed == 0 ? 1.0 : static_cast<double>(achievable) / static_cast<double>(placed);
    double leakage = 0;
    int regions = 0;
    for (std::size_t g = 0; g < static_cast<std::size_t>(truth.range()); g++) {
        const std::int64_t size = truthSizes[0][g];
        if (size == 0) continue;
        leakage += static_cast<double>(covering[0][g] - size) / static_cast<double>(size);
        regions++;
    }
    scores.undersegmentationErrorLev = regions == 0 ? 0.0 : leakage / regions;
    return scores;
}

}  // namespace vesk::detail
