// The streamed run's work on one band, shared by the run on one machine and
// the run whose passes are a cluster's tasks: a grid row's seeds, and a
// band's assignment with its pixels added to the clusters' sums in raster
// order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/cluster_bands.h"
#include "engine/clustering_kernels.h"
#include "engine/stages.h"
#include "infra/parallel.h"
#include "vesk/large_buffer.h"
#include "vesk/segment.h"

namespace vesk::detail {

// Rows per piece of a band that one thread assigns, as in memory: a piece's
// share of the planes, distances and labels stays in the cache while the
// seeds whose windows cross it are applied.
constexpr int kPieceRows = 16;
// A seed's move compares the gradients of its 3x3 neighbourhood, each of
// which reads one pixel further: rows up to two above and below the seed.
constexpr int kSeedReach = 2;

// Refuses with StreamFailure an image without pixels, K below 1, a mask
// (maskSize: its width and height, when there is one) of another size and
// other options vesk::segment refuses (BadArgument; the options' mask,
// threads and weight are not looked at), and an image whose sums of
// positions would not stay exact (ImageTooLarge).
void checkStreamedRun(int width, int height, const SegmentOptions& options,
                      const std::pair<int, int>* maskSize = nullptr);

// As Vesk::ComputeGridStep, for any pixel count.
int streamedGridStep(std::uint64_t pixels, int superpixels);

// The seeds at columns of image row Y (those inside the mask, when there is
// one), placed and moved on the few rows around it as a small image: a
// seed's move reads nothing beyond them and meets the same borders. words
// and mask (null: every pixel inside) hold the image's rows from
// wordsFirstRow on, at least to row Y + kSeedReach (or the last row).
SeedSet seedGridRow(const std::uint32_t* words, const std::uint8_t* mask, int wordsFirstRow, int width,
                    int height, int Y, const std::vector<int>& columns);

// floor(nominal * minSizeFactor), nominal the pixels inside per superpixel:
// the connectivity pass absorbs pieces of at most as many pixels.
std::int64_t absorptionThreshold(std::uint64_t inside, std::uint64_t pixels, int superpixels,
                                 double minSizeFactor);

// Adds startLabel to each of count labels but the -1 of pixels outside.
void offsetLabels(std::int32_t* labels, std::size_t count, std::int32_t startLabel);

// Appends the seeds of `more` to seeds, keeping grid order.
void appendSeeds(SeedSet& seeds, const SeedSet& more);

// What a band's assignment reads besides the band: the seeds' windows and
// centres, which seeds cross each piece of the image, and the kernels. With a
// mask, the band's mask (from its first row) and every row's inside span of
// the image; with the adaptive distance, its normalisers (one slot per
// thread) and S * S.
struct BandAssignment {
    const BandSeeds& pieceSeeds;
    const std::vector<Window>& windows;
    const std::vector<ClusterCentre>& centres;
    AssignWindowKernel assignWindow;
    AccumulateRowsKernel accumulate;
    double invwt;
    int width;
    const std::uint8_t* bandMask = nullptr;
    const std::pair<int, int>* spans = nullptr;
    ColourNormalisers* normalisers = nullptr;
    double S2 = 0.0;
};

// A band's planes and labels, each from the band's first row.
struct BandPlanes {
    double* l;
    double* a;
    double* b;
    std::int32_t* labels;
};

// Assigns rows [r0, r1) of the image, held in planes, on `slots` threads of
// pool, in pieces of kPieceRows rows cut where the whole image's are; each
// piece's rows [y0, y1) are converted by convert(y0, y1) right before, so
// that its planes are read from the cache. With sums (numk + 2 entries),
// each finished piece joins them once every piece above it has, so every
// cluster's colour sums are added in raster order; their rows are counted
// from r0 (addBandRows below sets them). Outside the rows' spans no pixel is
// assigned, so none is read. distances holds a piece's rows per slot.
template <typename Convert>
void clusterBandPieces(WorkerPool& pool, const int slots, const BandAssignment& job, const BandPlanes planes,
                       std::vector<LargeBuffer<double>>& distances, const int r0, const int r1,
                       ClusterSums* const sums, const int numk, const Convert& convert) {
    const int width = job.width;
    const int firstPiece = r0 / kPieceRows;
    const int pieces = (r1 - 1) / kPieceRows - firstPiece + 1;
    const auto rowsOf = [&](const int piece) {
        const int p = firstPiece + piece;
        return std::make_pair(std::max(r0, p * kPieceRows), std::min(r1, (p + 1) * kPieceRows));
    };
    InOrder order(pieces);
    std::atomic<int> nextPiece{0};
    const auto assignWindow = [&](const int i, double* const distrow, const int x1, const int y1,
                                  const int rows, const ClusterCentre& c, const int n, const int count) {
        job.assignWindow(planes.l + i, planes.a + i, planes.b + i, planes.labels + i, width, distrow, width,
                         x1, y1, rows, job.invwt, c, n, count);
    };
    const auto adaptiveWindow = [&](const int i, double* const distrow, const int x1, const int y1,
                                    const int rows, const ClusterCentre& c, const int n, const int count) {
        for (int r = 0; r < rows; r++) {
            const double dy = static_cast<double>(y1 + r) - c.y;
            const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(r) * width + i;
            assignRowAdaptiveScalar(planes.l + offset, planes.a + offset, planes.b + offset,
                                    distrow + static_cast<std::ptrdiff_t>(r) * width, planes.labels + offset,
                                    x1, dy * dy, job.S2, job.normalisers->values()[n], c, n, count);
        }
    };
    const std::pair<int, int>* const bandSpans = job.spans ? job.spans + r0 : nullptr;
    const auto accumulate = [&](const int piece) {
        const std::pair<int, int> rows = rowsOf(piece);
        job.accumulate(rows.first - r0, rows.second - r0, width, bandSpans, 0, numk, true, planes.l, planes.a,
                       planes.b, planes.labels, sums);
        return true;
    };
    pool.run(std::min(slots, pieces), [&](const int slot) {
        double* const dist = distances[static_cast<std::size_t>(slot)].data();
        for (int piece = nextPiece.fetch_add(1); piece < pieces; piece = nextPiece.fetch_add(1)) {
            const std::pair<int, int> rows = rowsOf(piece);
            convert(rows.first, rows.second);
            const int p = firstPiece + piece;
            const int* const first = job.pieceSeeds.seeds.data() + job.pieceSeeds.first[p];
            const int* const last = job.pieceSeeds.seeds.data() + job.pieceSeeds.first[p + 1];
            const std::uint8_t* const mask =
                job.bandMask ? job.bandMask + static_cast<std::size_t>(rows.first - r0) * width : nullptr;
            if (job.normalisers) {
                assignBand(rows.first, rows.second, r0, first, last, job.windows, job.centres, adaptiveWindow,
                           width, mask, job.spans, dist);
                job.normalisers->noteRows(slot, rows.first - r0, rows.second - r0, width,
                                          {planes.l, planes.a, planes.b}, planes.labels, job.centres);
            } else {
                assignBand(rows.first, rows.second, r0, first, last, job.windows, job.centres, assignWindow,
                           width, mask, job.spans, dist);
            }
            if (sums) order.finished(piece, accumulate);
        }
    });
}

// The sums' rows were counted from the band's first row r0: every partial
// sum of rows and counts is a whole number below 2^53, so adding r0 once per
// pixel the band added (the count now less countsBefore, which becomes the
// count) gives the sums that adding each pixel's own row gives.
inline void addBandRows(ClusterSums* const sums, const int numk, const int r0, double* const countsBefore) {
    for (int k = 0; k < numk; k++) {
        ClusterSums& s = sums[k];
        s.y += static_cast<double>(r0) * (s.count - countsBefore[k]);
        countsBefore[k] = s.count;
    }
}

}  // namespace vesk::detail
