// The streamed run's work on one band, shared by the run on one machine and
// the run whose passes are a cluster's tasks: a grid row's seeds, and a
// band's assignment with its pixels added to the clusters' sums in raster
// order.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cluster_bands.h"
#include "engine/clustering_kernels.h"
#include "engine/stages.h"
#include "infra/parallel.h"
#include "vesk/error.h"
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

// Throws StreamFailure with an error of kind and message.
[[noreturn]] void failStreamedRun(ErrorKind kind, std::string message);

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

// Adds startLabel to each of count labels but the -1 of pixels outside, on
// the pool's threads when they are many.
void offsetLabels(WorkerPool& pool, std::int32_t* labels, std::size_t count, std::int32_t startLabel);

// The words of a row's bits of run starts, for the connectivity pass.
inline std::size_t runStartWords(const int width) { return (static_cast<std::size_t>(width) + 63) / 64; }

// Marks where the runs of equal labels of a row of width pixels start (bit
// c % 64 of word c / 64; column 0 always starts one). With a mask, the
// pixels outside it count as one label of their own.
void markRowRunStarts(const std::int32_t* labels, const std::uint8_t* mask, int width, std::uint64_t* bits);

// Appends the seeds of `more` to seeds, keeping grid order.
void appendSeeds(SeedSet& seeds, const SeedSet& more);

class UpdateGroups;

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
    // When set, the update's sums, taken by groups (instead of sums).
    UpdateGroups* groups = nullptr;
};

// The update's clusters cut into groups of consecutive seeds, each with sums
// of its own, so that a band's pieces are added to several groups at once,
// each group's in raster order. A pixel keeps the label of the last window
// that reached it, so a group's pixels lie in the rows its clusters' windows
// have crossed in this iteration or an earlier one: a group reads those
// rows alone.
class UpdateGroups {
public:
    // numk clusters in about `groups` groups (at least one, at most numk).
    UpdateGroups(int numk, int groups);

    int size() const { return static_cast<int>(m_groups.size()); }
    int firstLabel(const int g) const { return m_groups[static_cast<std::size_t>(g)].firstLabel; }
    int clusters(const int g) const { return m_groups[static_cast<std::size_t>(g)].clusters; }
    // The rows [first, second) that may hold group g's pixels; none while
    // first >= second.
    std::pair<int, int> rows(const int g) const {
        const Group& group = m_groups[static_cast<std::size_t>(g)];
        return {group.firstRow, group.endRow};
    }
    // Group g's sums, clusters(g) + 2 entries as the accumulation takes them.
    ClusterSums* sums(const int g) { return m_groups[static_cast<std::size_t>(g)].sums.data(); }

    // Widens each group's rows by its clusters' windows (every seed's).
    void widen(const std::vector<Window>& windows);
    // Every sum back to zero.
    void clear();
    // addBandRows for every group; countsBefore holds every cluster's.
    void addBandRows(int r0, double* countsBefore);

private:
    struct Group {
        int firstLabel = 0, clusters = 0;
        int firstRow = INT_MAX, endRow = 0;
        std::vector<ClusterSums> sums;
    };
    std::vector<Group> m_groups;
};

// The order in which a band's pieces are assigned and the groups each
// piece's pixels are added to. The band is cut into strips where each group's
// rows start, and the strips' pieces are interleaved in proportion to their
// lengths, each strip in ascending order, so that every group finds its next
// piece finished while the others go on.
class GroupedPieces {
public:
    // Rows [r0, r1) of the image, in pieces of kPieceRows rows cut where the
    // whole image's are (firstPiece the image's piece of row r0).
    GroupedPieces(const UpdateGroups& groups, int r0, int r1);

    int pieceAt(const int turn) const { return m_order[static_cast<std::size_t>(turn)]; }

    // Piece (counted from the band's first) is assigned: each group it may
    // hold pixels of takes it once it has taken the band's pieces above, by
    // take(g, piece) from whichever thread has finished them.
    template <typename Take>
    void finished(const int piece, const Take& take) {
        for (int i = m_pieceGroupsFirst[static_cast<std::size_t>(piece)];
             i < m_pieceGroupsFirst[static_cast<std::size_t>(piece) + 1]; i++) {
            const int active = m_pieceGroups[static_cast<std::size_t>(i)];
            const int first = m_firstPiece[static_cast<std::size_t>(active)];
            const int g = m_group[static_cast<std::size_t>(active)];
            m_taken[static_cast<std::size_t>(active)].finished(piece - first, [&](const int item) {
                take(g, first + item);
                return true;
            });
        }
    }

private:
    // Per group whose rows cross the band: the group, its first piece in the
    // band and its pieces taken in order.
    std::vector<int> m_group, m_firstPiece;
    std::deque<InOrder> m_taken;
    // Piece p's groups are m_pieceGroups[m_pieceGroupsFirst[p]] ..
    // [m_pieceGroupsFirst[p + 1] - 1], indices into the above.
    std::vector<int> m_pieceGroupsFirst, m_pieceGroups;
    std::vector<int> m_order;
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
// from r0 (addBandRows below sets them). With the job's groups instead, the
// pieces are assigned in GroupedPieces' order and each group's sums take
// them as GroupedPieces hands them on. Without either, each piece's rows
// (counted from r0) go to lastPass(first, last) once assigned, while they are
// in the thread's cache. Outside the rows' spans no pixel is assigned, so
// none is read. distances holds a piece's rows per slot.
template <typename Convert, typename LastPass>
void clusterBandPieces(WorkerPool& pool, const int slots, const BandAssignment& job, const BandPlanes planes,
                       std::vector<LargeBuffer<double>>& distances, const int r0, const int r1,
                       ClusterSums* const sums, const int numk, const Convert& convert,
                       const LastPass& lastPass) {
    const int width = job.width;
    const int firstPiece = r0 / kPieceRows;
    const int pieces = (r1 - 1) / kPieceRows - firstPiece + 1;
    const auto rowsOf = [&](const int piece) {
        const int p = firstPiece + piece;
        return std::make_pair(std::max(r0, p * kPieceRows), std::min(r1, (p + 1) * kPieceRows));
    };
    InOrder order(pieces);
    std::optional<GroupedPieces> grouped;
    if (job.groups) grouped.emplace(*job.groups, r0, r1);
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
    // A group's share of a piece: the piece's rows its pixels may lie in.
    const auto accumulateGroup = [&](const int g, const int piece) {
        const std::pair<int, int> rows = rowsOf(piece);
        const std::pair<int, int> groupRows = job.groups->rows(g);
        const int first = std::max(rows.first, groupRows.first),
                  last = std::min(rows.second, groupRows.second);
        if (first < last)
            job.accumulate(first - r0, last - r0, width, bandSpans, job.groups->firstLabel(g),
                           job.groups->clusters(g), true, planes.l, planes.a, planes.b, planes.labels,
                           job.groups->sums(g));
    };
    pool.run(std::min(slots, pieces), [&](const int slot) {
        double* const dist = distances[static_cast<std::size_t>(slot)].data();
        for (int turn = nextPiece.fetch_add(1); turn < pieces; turn = nextPiece.fetch_add(1)) {
            const int piece = grouped ? grouped->pieceAt(turn) : turn;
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
                                          {planes.l, planes.a, planes.b}, planes.labels, job.centres.data());
            } else {
                assignBand(rows.first, rows.second, r0, first, last, job.windows, job.centres, assignWindow,
                           width, mask, job.spans, dist);
            }
            if (grouped)
                grouped->finished(piece, accumulateGroup);
            else if (sums)
                order.finished(piece, accumulate);
            else
                lastPass(rows.first - r0, rows.second - r0);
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
