#include <algorithm>
#include <atomic>
#include <cassert>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/cluster_bands.h"
#include "engine/clustering_kernels.h"
#include "engine/engine_arguments.h"
#include "engine/row_spans.h"
#include "engine/stages.h"
#include "infra/parallel.h"
#include "vesk/Vesk.h"

namespace {

using Plane = vesk::LargeBuffer<double>;
using vesk::detail::LabPlanes;

// Below this many pixels per thread, starting a thread costs more than it saves.
const long long minPixelsPerThread = 32768;
// Rows per assignment band: a band's share of the planes, distances and labels
// stays in the cache while the seeds whose windows cross it are applied.
const int targetBandRows = 16;
// Below this many seeds per thread, the per-seed set-up of an iteration is
// not worth sharing.
const int minSeedsPerPart = 4096;

using vesk::detail::BandSeeds;
using vesk::detail::setCentre;
using vesk::detail::Window;
using Centre = vesk::detail::ClusterCentre;
using vesk::detail::ClusterSums;
using vesk::detail::ColourNormalisers;

// Lists the seeds in parts, each taking a consecutive range of seeds:
// every part counts its seeds per band, the counts give each (band, part)
// pair its place, and the parts fill them in, so each band still lists its
// seeds in ascending order (counts is the parts' scratch).
void listSeedsInParts(vesk::detail::WorkerPool& pool, const std::vector<Window>& windows, const int bandRows,
                      const int bands, BandSeeds& out, std::vector<int>& counts) {
    const int numk = static_cast<int>(windows.size());
    const int parts = std::max(1, std::min(pool.size(), numk / minSeedsPerPart));
    const std::size_t stride = static_cast<std::size_t>(bands) + 1;
    counts.assign(static_cast<std::size_t>(parts) * stride, 0);
    const auto forEachBandOf = [&](const int part, const auto& take) {
        const auto seeds = vesk::detail::splitRange(numk, parts, part);
        for (int n = seeds.first; n < seeds.second; n++) {
            const Window& w = windows[n];
            if (w.empty()) continue;
            for (int b = w.y1 / bandRows; b <= (w.y2 - 1) / bandRows; b++) take(b, n);
        }
    };
    pool.run(parts, [&](const int part) {
        int* const own = &counts[static_cast<std::size_t>(part) * stride];
        forEachBandOf(part, [own](const int b, int) { own[b]++; });
    });
    out.first.assign(stride, 0);
    int place = 0;
    for (int b = 0; b < bands; b++) {
        out.first[b] = place;
        for (int part = 0; part < parts; part++) {
            int& count = counts[static_cast<std::size_t>(part) * stride + b];
            const int n = count;
            count = place;
            place += n;
        }
    }
    out.first[bands] = place;
    out.seeds.resize(static_cast<std::size_t>(place));
    pool.run(parts, [&](const int part) {
        int* const next = &counts[static_cast<std::size_t>(part) * stride];
        int* const seeds = out.seeds.data();
        forEachBandOf(part, [next, seeds](const int b, const int n) { seeds[next[b]++] = n; });
    });
}

// The groups of the grouped update: one per thread, each at least four grid
// intervals high. A group's windows reach an interval above and below its
// seeds, and those rows are scanned by the neighbouring group too, so
// thinner groups scan more than they share.
int updateGroups(const int height, const int step, const int threads) {
    return std::max(1, std::min(threads, height / std::max(1, 4 * step)));
}

// The update in raster order, shared among threads. The clusters are cut
// into groups of consecutive seeds (laid in grid order, a group holds a few
// rows of the grid, and its windows cross a strip of bands); each group
// keeps sums of its own and takes the bands its windows cross in ascending
// order, each as soon as its assignment is finished and while it is still
// cached, adding its own clusters' pixels alone. Every cluster so receives
// the additions of one raster pass over the image. A pixel that no window
// reaches keeps its label, so a group's bands are all those its windows have
// crossed in any iteration, and those of the labels it had in the caller's
// map: these are found in the first iteration, which then takes the sums
// of their groups again in one raster pass over all their bands.
class GroupedUpdate {
public:
    GroupedUpdate(const int width, const int height, const int numk, const int groups, const int bandRows,
                  const int bands, const vesk::detail::AccumulateRowsKernel accumulate,
                  const std::pair<int, int>* rowSpans)
        : m_width(width), m_height(height), m_numk(numk), m_bandRows(bandRows), m_bands(bands),
          m_rowSpans(rowSpans),
          m_positionsExact(static_cast<long long>(width) * height * std::max(width, height) < (1LL << 53)),
          m_accumulate(accumulate), m_groups(static_cast<std::size_t>(std::max(1, std::min(groups, numk)))),
          m_order(static_cast<std::size_t>(bands)) {
        const int count = static_cast<int>(m_groups.size());
        for (int g = 0; g < count; g++) {
            Group& group = m_groups[g];
            const auto clusters = vesk::detail::splitRange(numk, count, g);
            group.firstLabel = clusters.first;
            group.clusters = clusters.second - clusters.first;
            group.sums.resize(static_cast<std::size_t>(group.clusters) + 2);
            m_taken.emplace_back(bands);
        }
    }

    // Readies the groups for an iteration with these windows; the first
    // looks for the caller's labels.
    void plan(vesk::detail::WorkerPool& pool, const std::vector<Window>& windows, const bool first) {
        m_lookForStrays = first;
        pool.run(static_cast<int>(m_groups.size()), [&](const int g) {
            Group& group = m_groups[static_cast<std::size_t>(g)];
            for (int k = group.firstLabel; k < group.firstLabel + group.clusters; k++) {
                const Window& w = windows[k];
                if (w.empty()) continue;
                group.firstBand = std::min(group.firstBand, w.y1 / m_bandRows);
                group.endBand = std::max(group.endBand, (w.y2 - 1) / m_bandRows + 1);
            }
            std::fill(group.sums.begin(), group.sums.end(), ClusterSums{});
            group.strayBands = {m_bands, 0};
            m_taken[static_cast<std::size_t>(g)].reset();
        });
        listGroupsPerBand();
        orderBands();
    }

    // The band to assign at the given turn: the groups' strips are taken
    // side by side, each from its first band on, so that every group finds
    // its next band finished while the others go on.
    int bandAt(const int turn) const { return m_order[static_cast<std::size_t>(turn)]; }

    // Takes a band whose assignment is finished; dist holds its distances
    // (below zero outside the mask, DBL_MAX where no window reached; with a
    // mask, inside each row's span alone).
    void bandAssigned(const int band, const double* dist, const LabPlanes& planes,
                      const std::vector<int>& labels) {
        if (m_lookForStrays) noteStrays(band, dist, labels);
        for (int i = m_bandGroupsFirst[band]; i < m_bandGroupsFirst[band + 1]; i++) {
            const int g = m_bandGroups[static_cast<std::size_t>(i)];
            Group& group = m_groups[static_cast<std::size_t>(g)];
            m_taken[static_cast<std::size_t>(g)].finished(band - group.firstBand, [&](const int item) {
                const int r0 = (group.firstBand + item) * m_bandRows;
                accumulate(group, r0, std::min(m_height, r0 + m_bandRows), planes, labels);
                return true;
            });
        }
    }

    // Sets the new centres once every band is taken.
    void finish(vesk::detail::WorkerPool& pool, const LabPlanes& planes, const std::vector<int>& labels,
                std::vector<double>& kseedsl, std::vector<double>& kseedsa, std::vector<double>& kseedsb,
                std::vector<double>& kseedsx, std::vector<double>& kseedsy) {
        pool.run(static_cast<int>(m_groups.size()), [&](const int g) {
            Group& group = m_groups[static_cast<std::size_t>(g)];
            if (group.strayBands.first < group.strayBands.second) sumAgain(group, planes, labels);
            for (int k = 0; k < group.clusters; k++)
                setCentre(group.sums[k], group.firstLabel + k, kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
        });
    }

private:
    struct Group {
        int firstLabel = 0, clusters = 0;
        // The bands [firstBand, endBand) that may hold its pixels; none
        // while firstBand >= endBand.
        int firstBand = INT_MAX, endBand = 0;
        // The bands [first, second) of its pixels found outside those.
        std::pair<int, int> strayBands;
        std::vector<ClusterSums> sums;
    };

    void accumulate(Group& group, const int r0, const int r1, const LabPlanes& planes,
                    const std::vector<int>& labels) const {
        m_accumulate(r0, r1, m_width, m_rowSpans, group.firstLabel, group.clusters, m_positionsExact,
                     planes.l, planes.a, planes.b, labels.data(), group.sums.data());
    }

    int groupOf(const int label) const {
        const auto after = std::upper_bound(m_groups.begin(), m_groups.end(), label,
                                            [](const int k, const Group& g) { return k < g.firstLabel; });
        return static_cast<int>(after - m_groups.begin()) - 1;
    }

    // A pixel some window assigned lies in its window, inside its group's
    // bands; only the others can lie outside.
    void noteStrays(const int band, const double* dist, const std::vector<int>& labels) {
        const int r0 = band * m_bandRows;
        const int r1 = std::min(m_height, r0 + m_bandRows);
        const unsigned numk = static_cast<unsigned>(m_numk);
        // Every stray of the band marks the same band: each group once.
        int noted = -1;
        // Outside the spans every label is outside the clusters.
        for (int y = r0; y < r1; y++) {
            const std::size_t row = static_cast<std::size_t>(y) * m_width;
            const std::size_t distRow = static_cast<std::size_t>(y - r0) * m_width;
            const int x1 = m_rowSpans ? m_rowSpans[y].first : 0;
            const int x2 = m_rowSpans ? m_rowSpans[y].second : m_width;
            for (int x = x1; x < x2; x++) {
                const double d = dist[distRow + x];
                if (d >= 0.0 && d < DBL_MAX) continue;
                const int k = labels[row + x];
                if (static_cast<unsigned>(k) >= numk) continue;
                const int g = groupOf(k);
                Group& group = m_groups[static_cast<std::size_t>(g)];
                if (g == noted || (band >= group.firstBand && band < group.endBand)) continue;
                noted = g;
                const std::lock_guard<std::mutex> lock(m_strayMutex);
                group.strayBands.first = std::min(group.strayBands.first, band);
                group.strayBands.second = std::max(group.strayBands.second, band + 1);
            }
        }
    }

    // One raster pass over every band that holds a pixel of the group,
    // which keeps them all from now on.
    void sumAgain(Group& group, const LabPlanes& planes, const std::vector<int>& labels) const {
        group.firstBand = std::min(group.firstBand, group.strayBands.first);
        group.endBand = std::max(group.endBand, group.strayBands.second);
        std::fill(group.sums.begin(), group.sums.end(), ClusterSums{});
        accumulate(group, group.firstBand * m_bandRows, std::min(m_height, group.endBand * m_bandRows),
                   planes, labels);
    }

    // The groups whose bands include each band, in ascending order (band
    // b's are m_bandGroups[m_bandGroupsFirst[b]] .. [m_bandGroupsFirst[b + 1] - 1]).
    void listGroupsPerBand() {
        m_bandGroupsFirst.assign(static_cast<std::size_t>(m_bands) + 1, 0);
        for (const Group& group : m_groups)
            for (int b = group.firstBand; b < group.endBand; b++) m_bandGroupsFirst[b + 1]++;
        for (int b = 0; b < m_bands; b++) m_bandGroupsFirst[b + 1] += m_bandGroupsFirst[b];
        m_bandGroups.resize(static_cast<std::size_t>(m_bandGroupsFirst[m_bands]));
        std::vector<int> next(m_bandGroupsFirst.begin(), m_bandGroupsFirst.end() - 1);
        for (std::size_t g = 0; g < m_groups.size(); g++)
            for (int b = m_groups[g].firstBand; b < m_groups[g].endBand; b++)
                m_bandGroups[next[b]++] = static_cast<int>(g);
    }

    // The bands cut into strips, one from each group's first band to the
    // next group's, and the strips interleaved in proportion to their
    // lengths, each in ascending order.
    void orderBands() {
        std::vector<int> starts{0};
        for (const Group& group : m_groups)
            if (group.firstBand < group.endBand) starts.push_back(group.firstBand);
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        starts.push_back(m_bands);
        std::vector<std::pair<double, int>> keyed;
        keyed.reserve(static_cast<std::size_t>(m_bands));
        for (std::size_t s = 0; s + 1 < starts.size(); s++) {
            const int length = starts[s + 1] - starts[s];
            for (int b = starts[s]; b < starts[s + 1]; b++)
                keyed.emplace_back((b - starts[s] + 0.5) / length, b);
        }
        std::sort(keyed.begin(), keyed.end());
        for (std::size_t i = 0; i < keyed.size(); i++) m_order[i] = keyed[i].second;
    }

    int m_width, m_height, m_numk, m_bandRows, m_bands;
    // With a mask, each row's inside span: the update reads no pixel
    // outside it, as the assignment assigns none.
    const std::pair<int, int>* m_rowSpans;
    bool m_positionsExact;
    vesk::detail::AccumulateRowsKernel m_accumulate;
    std::vector<Group> m_groups;
    // Each group's bands as they are taken, counted from its first band.
    std::deque<vesk::detail::InOrder> m_taken;
    std::vector<int> m_bandGroupsFirst;
    std::vector<int> m_bandGroups;
    std::vector<int> m_order;
    bool m_lookForStrays = false;
    std::mutex m_strayMutex;
};

}  // namespace

void Vesk::PerformVeskClustering(std::vector<double>& kseedsl, std::vector<double>& kseedsa,
                                 std::vector<double>& kseedsb, std::vector<double>& kseedsx,
                                 std::vector<double>& kseedsy, std::vector<int>& klabels, const int& STEP,
                                 const double weight) {
    const char* const function = "PerformVeskClustering";
    const int sz = static_cast<int>(vesk::detail::pixelCount(m_width, m_height, function));
    vesk::detail::requirePlanes(m_lChannel, m_aChannel, m_bChannel, static_cast<std::size_t>(sz), function);
    vesk::detail::requireLength(klabels.size(), static_cast<std::size_t>(sz), function, "the label map");
    if (STEP < 1) vesk::detail::reject(function, "STEP must be at least 1");
    vesk::detail::seedCount(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy, m_width, m_height, function);
    vesk::detail::SeedSet seeds;
    seeds.swapWith(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
    vesk::detail::clusterLocally({m_lChannel.data(), m_aChannel.data(), m_bChannel.data()}, m_width, m_height,
                                 seeds, klabels, STEP, weight, ThreadCount(),
                                 vesk::detail::ClusteringChoices{});
    seeds.swapWith(kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
}

void vesk::detail::clusterLocally(const LabPlanes& planes, const int width, const int height, SeedSet& seeds,
                                  std::vector<int>& klabels, const int STEP, const double weight,
                                  const int threads, const ClusteringChoices& choices) {
    const int sz = width * height;
    const int numk = static_cast<int>(seeds.l.size());
    std::vector<double>& kseedsl = seeds.l;
    std::vector<double>& kseedsa = seeds.a;
    std::vector<double>& kseedsb = seeds.b;
    std::vector<double>& kseedsx = seeds.x;
    std::vector<double>& kseedsy = seeds.y;
    const double S = STEP;
    // Squared distances are compared directly, so the spatial term is scaled
    // by 1/(S/weight)^2 rather than by its root.
    const double q = S / weight;
    const double invwt = 1.0 / (q * q);

    const vesk::SimdKernel kernel = vesk::activeSimdKernel();
    const vesk::detail::AssignWindowKernel assignWindow = vesk::detail::assignWindowKernelFor(kernel);
    vesk::detail::WorkerPool pool(vesk::detail::threadsForWork(threads, sz, minPixelsPerThread));

    // Any cut of the image into bands gives the same labels, because every
    // pixel still meets the seeds in ascending order. Small images get at
    // least a few bands per thread.
    const int bandRows =
        std::max(1, std::min(targetBandRows, (height + 4 * threads - 1) / std::max(1, 4 * threads)));
    const int bands = height > 0 ? (height + bandRows - 1) / bandRows : 0;

    std::vector<Window> windows(static_cast<std::size_t>(numk));
    std::vector<Centre> centres(static_cast<std::size_t>(numk));
    BandSeeds bandSeeds;

    // One band's distances per thread, each written only by the thread
    // that took its slot, and allocated there, so its pages are that
    // thread's; bands are handed out one at a time to whichever is free.
    const int slots = std::max(1, std::min(pool.size(), bands));
    std::vector<Plane> bandDistances(static_cast<std::size_t>(slots));
    std::atomic<int> nextBand{0};
    std::unique_ptr<ColourNormalisers> normalisers;
    if (choices.adaptive) normalisers = std::make_unique<ColourNormalisers>(numk, slots, weight);
    const double S2 = S * S;
    int* const labels = klabels.data();
    const std::vector<std::pair<int, int>> rowSpans = insideSpans(choices.mask, width, height);
    const std::pair<int, int>* const spans = choices.mask ? rowSpans.data() : nullptr;
    GroupedUpdate update(width, height, numk, updateGroups(height, STEP, threads), bandRows, bands,
                         vesk::detail::accumulateRowsKernelFor(kernel), spans);
    const auto fixedWeightWindow = [&](const int i, double* const distrow, const int x1, const int y1,
                                       const int rows, const Centre& c, const int n, const int count) {
        assignWindow(planes.l + i, planes.a + i, planes.b + i, labels + i, width, distrow, width, x1, y1,
                     rows, invwt, c, n, count);
    };
    const auto adaptiveWindow = [&](const int i, double* const distrow, const int x1, const int y1,
                                    const int rows, const Centre& c, const int n, const int count) {
        for (int r = 0; r < rows; r++) {
            const double dy = static_cast<double>(y1 + r) - c.y;
            const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(r) * width;
            vesk::detail::assignRowAdaptiveScalar(
                planes.l + i + offset, planes.a + i + offset, planes.b + i + offset, distrow + offset,
                labels + i + offset, x1, dy * dy, S2, normalisers->values()[n], c, n, count);
        }
    };

    std::vector<int> partCounts;
    for (int itr = 0; itr < choices.iterations; itr++) {
        vesk::detail::placeWindows(seeds, S, width, height, centres, windows);
        listSeedsInParts(pool, windows, bandRows, bands, bandSeeds, partCounts);
        update.plan(pool, windows, itr == 0);
        if (normalisers) normalisers->startRound();
        const auto processBand = [&](const int band, const int slot, double* const dist) {
            const int r0 = band * bandRows;
            const int r1 = std::min(height, r0 + bandRows);
            const int* const first = bandSeeds.seeds.data() + bandSeeds.first[band];
            const int* const last = bandSeeds.seeds.data() + bandSeeds.first[band + 1];
            const std::uint8_t* const bandMask =
                choices.mask ? choices.mask + static_cast<std::ptrdiff_t>(r0) * width : nullptr;
            if (normalisers) {
                vesk::detail::assignBand(r0, r1, 0, first, last, windows, centres, adaptiveWindow, width,
                                         bandMask, spans, dist);
                normalisers->noteRows(slot, r0, r1, width, planes, labels, centres);
            } else {
                vesk::detail::assignBand(r0, r1, 0, first, last, windows, centres, fixedWeightWindow, width,
                                         bandMask, spans, dist);
            }
            update.bandAssigned(band, dist, planes, klabels);
        };
        nextBand.store(0);
        pool.run(slots, [&](const int slot) {
            Plane& dist = bandDistances[slot];
            for (int turn = nextBand.fetch_add(1); turn < bands; turn = nextBand.fetch_add(1)) {
                if (dist.empty()) dist.resize(static_cast<std::size_t>(bandRows) * width);
                processBand(update.bandAt(turn), slot, dist.data());
            }
        });
        if (normalisers) normalisers->endRound();
        update.finish(pool, planes, klabels, kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
    }
}
