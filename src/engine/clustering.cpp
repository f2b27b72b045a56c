#include <algorithm>
#include <atomic>
#include <cassert>
#include <cfloat>
#include <cstdint>
#include <memory>
#include <utility>

#include "engine/cluster_bands.h"
#include "engine/clustering_kernels.h"
#include "engine/engine_arguments.h"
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
// The parallel update reads the planes once more, scattered, from memory
// and takes about six times the processor time of the raster pass, which
// runs beside the assignment while each band is still cached but on one
// thread at a time; below this many threads the raster pass ends sooner
// (on a 15-core machine they are about even at nine, and on a machine busy
// with other work the raster pass is ahead even at fifteen).
const int minThreadsForParallelUpdate = 10;

using vesk::detail::BandSeeds;
using vesk::detail::setCentre;
using vesk::detail::Window;
using Centre = vesk::detail::ClusterCentre;
using vesk::detail::ClusterSums;

// The update step. Each cluster's colour sums must be taken in raster order,
// as one pass over the image takes them. With few threads that is the plain
// pass. With more, every cluster is summed on its own: the pixels assigned in
// this iteration that carry its label all lie in its window, which is scanned
// row by row, and the few pixels that kept the label from an earlier iteration
// and lie outside that window are merged in by their raster index.
class ClusterUpdate {
public:
    ClusterUpdate(const int width, const int height, const int numk, const int threads,
                  const vesk::detail::AccumulateRowsKernel accumulate)
        : m_width(width), m_numk(numk), m_accumulate(accumulate) {
        const long long sz = static_cast<long long>(width) * height;
        // The parallel form sums positions as integers; they equal the plain
        // floating-point sums only while every partial sum stays below 2^53.
        const bool positionSumsExact = sz * std::max(width, height) < (1LL << 53);
        m_positionsExact = positionSumsExact;
        m_parallel = threads >= minThreadsForParallelUpdate && positionSumsExact && sz > 0;
        if (m_parallel) {
            m_clusterTasks = std::min(numk, 4 * threads);
            m_keptFirst.resize(static_cast<std::size_t>(numk) + 1);
        } else {
            m_sums.resize(static_cast<std::size_t>(numk) + 2);
        }
    }

    // True when the sums are taken in one raster-order pass, which may be
    // split into consecutive row ranges handed to accumulateRows in order.
    bool sequential() const { return !m_parallel; }

    void reset() { std::fill(m_sums.begin(), m_sums.end(), ClusterSums{}); }

    // Adds rows [r0, r1) to the sums of the sequential form.
    void accumulateRows(const int r0, const int r1, const LabPlanes& planes, const std::vector<int>& labels) {
        m_accumulate(r0, r1, m_width, m_numk, m_positionsExact, planes.l, planes.a, planes.b, labels.data(),
                     m_sums.data());
    }

    // Turns the sums into the new centres. In the sequential form every row
    // must have been accumulated since reset(); in the parallel form `kept`
    // lists, in raster order, the labelled pixels that no window assigned in
    // this iteration.
    void finish(vesk::detail::WorkerPool& pool, const LabPlanes& planes, const std::vector<int>& labels,
                const std::vector<Window>& windows, const std::vector<int>& kept,
                std::vector<double>& kseedsl, std::vector<double>& kseedsa, std::vector<double>& kseedsb,
                std::vector<double>& kseedsx, std::vector<double>& kseedsy) {
        if (!m_parallel) {
            for (int k = 0; k < m_numk; k++) {
                setCentre(m_sums[k], k, kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
            }
            return;
        }
        groupKeptOutsideWindows(labels, windows, kept);
        pool.run(m_clusterTasks, [&](const int task) {
            const auto clusters = vesk::detail::splitRange(m_numk, m_clusterTasks, task);
            for (int k = clusters.first; k < clusters.second; k++)
                setCentre(sumsOfCluster(k, windows[k], planes, labels), k, kseedsl, kseedsa, kseedsb, kseedsx,
                          kseedsy);
        });
    }

private:
    // Cluster k's kept pixels outside its window become
    // m_kept[m_keptFirst[k]] .. m_kept[m_keptFirst[k + 1] - 1], in raster order.
    void groupKeptOutsideWindows(const std::vector<int>& labels, const std::vector<Window>& windows,
                                 const std::vector<int>& kept) {
        std::fill(m_keptFirst.begin(), m_keptFirst.end(), 0);
        m_kept.clear();
        if (kept.empty()) return;
        const auto outside = [&](const int i, const int k) {
            const Window& w = windows[k];
            const int y = i / m_width, x = i % m_width;
            return y < w.y1 || y >= w.y2 || x < w.x1 || x >= w.x2;
        };
        for (const int i : kept)
            if (outside(i, labels[i])) m_keptFirst[labels[i] + 1]++;
        for (int k = 0; k < m_numk; k++) m_keptFirst[k + 1] += m_keptFirst[k];
        m_kept.resize(static_cast<std::size_t>(m_keptFirst[m_numk]));
        std::vector<int> next(m_keptFirst.begin(), m_keptFirst.end() - 1);
        for (const int i : kept)
            if (outside(i, labels[i])) m_kept[next[labels[i]]++] = i;
    }

    ClusterSums sumsOfCluster(const int k, const Window& w, const LabPlanes& planes,
                              const std::vector<int>& labels) const {
        const int* const kept = m_kept.data() + m_keptFirst[k];
        return vesk::detail::sumWindowOfClusterScalar(
            k, w.y1, w.y2, w.x1, w.x2, m_width, labels.data(), kept,
            static_cast<std::size_t>(m_keptFirst[k + 1] - m_keptFirst[k]), planes.l, planes.a, planes.b);
    }

    int m_width, m_numk;
    bool m_positionsExact = false;
    bool m_parallel = false;
    int m_clusterTasks = 1;
    vesk::detail::AccumulateRowsKernel m_accumulate;
    std::vector<ClusterSums> m_sums;
    std::vector<int> m_keptFirst;
    std::vector<int> m_kept;
};

// The update on many threads when the image has few clusters per band: each
// band counts its runs (a row's consecutive pixels of one label) per cluster
// right after its assignment, the counts give every (cluster, band) pair its
// place in one list of runs grouped by cluster, the bands fill it in
// parallel, and every cluster then sums the pixels of its own runs. Within a
// cluster the list follows the bands, each band its rows and each row its
// columns, so the colour sums are taken in raster order, as one pass over the
// image takes them; positions are summed as integers, exact in any order.
// Every labelled pixel is in a run, whichever iteration labelled it. A run is
// one word, its first pixel's index above its length. A clustering of a
// photo leaves a run per six pixels or so (never more runs than pixels), so
// against a list of pixels the form spares most of the writing and reading
// of one index per pixel, the memory traffic that bounds it on many threads.
class RunListUpdate {
public:
    // Worth its per-band counts (4 bytes per band and cluster) only while
    // they stay well below the pixels.
    static bool fits(const long long bands, const long long numk, const long long sz) {
        return numk > 0 && bands * numk <= sz / 4;
    }

    RunListUpdate(const int width, const int height, const int numk, const int bands, const int bandRows,
                  const int threads)
        : m_width(width), m_height(height), m_numk(numk), m_bands(bands), m_bandRows(bandRows),
          m_clusterTasks(std::max(1, std::min(numk, 4 * threads))),
          m_counts(static_cast<std::size_t>(bands) * numk), m_first(static_cast<std::size_t>(numk) + 1) {}

    // Counts band's runs per cluster; called once per band after its
    // assignment, from any thread.
    void countBand(const int band, const std::vector<int>& labels) {
        int* counts = &m_counts[static_cast<std::size_t>(band) * m_numk];
        std::fill(counts, counts + m_numk, 0);
        forEachRun(band, labels, [counts](const int k, std::size_t, int) { counts[k]++; });
    }

    // Lists the runs and sets the new centres.
    void finish(vesk::detail::WorkerPool& pool, const LabPlanes& planes, const std::vector<int>& labels,
                std::vector<double>& kseedsl, std::vector<double>& kseedsa, std::vector<double>& kseedsb,
                std::vector<double>& kseedsx, std::vector<double>& kseedsy) {
        // Each count becomes the place where its band's runs of the cluster
        // begin.
        int place = 0;
        for (int k = 0; k < m_numk; k++) {
            m_first[k] = place;
            for (int b = 0; b < m_bands; b++) {
                int& count = m_counts[static_cast<std::size_t>(b) * m_numk + k];
                const int n = count;
                count = place;
                place += n;
            }
        }
        m_first[m_numk] = place;
        m_runs.resize(static_cast<std::size_t>(place));
        pool.run(m_bands, [&](const int band) {
            int* next = &m_counts[static_cast<std::size_t>(band) * m_numk];
            std::uint64_t* runs = m_runs.data();
            forEachRun(band, labels, [next, runs](const int k, const std::size_t start, const int length) {
                runs[next[k]++] =
                    static_cast<std::uint64_t>(start) << 32 | static_cast<std::uint32_t>(length);
            });
        });
        pool.run(m_clusterTasks, [&](const int task) {
            const auto clusters = vesk::detail::splitRange(m_numk, m_clusterTasks, task);
            for (int k = clusters.first; k < clusters.second; k++)
                setCentre(sumsOfCluster(k, planes), k, kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
        });
    }

private:
    // Calls take(label, first pixel, length) for every run of the band whose
    // label is a cluster's, in raster order. A label outside 0..numk-1 (no
    // window reached the pixel, or a caller's map labelled it past the seeds)
    // belongs to no cluster.
    template <typename Take>
    void forEachRun(const int band, const std::vector<int>& labels, const Take& take) const {
        const int r0 = band * m_bandRows;
        const int r1 = std::min(m_height, r0 + m_bandRows);
        const unsigned numk = static_cast<unsigned>(m_numk);
        for (int r = r0; r < r1; r++) {
            const std::size_t rowStart = static_cast<std::size_t>(r) * m_width;
            const int* row = labels.data() + rowStart;
            int c = 0;
            while (c < m_width) {
                const int k = row[c];
                const int runStart = c;
                while (++c < m_width && row[c] == k) {
                }
                if (static_cast<unsigned>(k) < numk) take(k, rowStart + runStart, c - runStart);
            }
        }
    }

    ClusterSums sumsOfCluster(const int k, const LabPlanes& planes) const {
        return vesk::detail::sumRunsOfClusterScalar(m_runs.data() + m_first[k],
                                                    static_cast<std::size_t>(m_first[k + 1] - m_first[k]),
                                                    m_width, planes.l, planes.a, planes.b);
    }

    int m_width, m_height, m_numk, m_bands, m_bandRows, m_clusterTasks;
    std::vector<int> m_counts;
    std::vector<int> m_first;
    vesk::LargeBuffer<std::uint64_t> m_runs;
};

// Per row, the columns from its first inside pixel to one past its last
// (an empty span for a row with none); nothing without a mask.
std::vector<std::pair<int, int>> insideSpans(const std::uint8_t* mask, const int width, const int height) {
    std::vector<std::pair<int, int>> spans;
    if (!mask) return spans;
    spans.resize(static_cast<std::size_t>(height), {0, 0});
    for (int y = 0; y < height; y++) {
        const std::uint8_t* const row = mask + static_cast<std::ptrdiff_t>(y) * width;
        int first = 0, end = width;
        while (first < width && !row[first]) first++;
        while (end > first && !row[end - 1]) end--;
        spans[y] = {first, end};
    }
    return spans;
}

// The adaptive distance's normalisers: m_k per cluster, and each thread's
// largest colour distance of the round per cluster (a largest value is the
// same whichever thread finds it, so the result is too).
class ColourNormalisers {
public:
    ColourNormalisers(const int numk, const int slots, const double weight)
        : m_numk(numk), m_normaliser(static_cast<std::size_t>(numk), weight * weight),
          m_largest(static_cast<std::size_t>(slots) * numk) {}

    const double* values() const { return m_normaliser.data(); }

    void startRound() { std::fill(m_largest.begin(), m_largest.end(), 0.0); }

    // Notes the colour distance of each pixel of rows [r0, r1) to the centre
    // of its label.
    void noteRows(const int slot, const int r0, const int r1, const int width, const LabPlanes& planes,
                  const std::vector<int>& labels, const std::vector<Centre>& centres) {
        double* const largest = &m_largest[static_cast<std::size_t>(slot) * m_numk];
        const unsigned numk = static_cast<unsigned>(m_numk);
        const std::size_t end = static_cast<std::size_t>(r1) * width;
        for (std::size_t i = static_cast<std::size_t>(r0) * width; i < end; i++) {
            const int k = labels[i];
            if (static_cast<unsigned>(k) >= numk) continue;
            const Centre& c = centres[k];
            const double dl = planes.l[i] - c.l;
            const double da = planes.a[i] - c.a;
            const double db = planes.b[i] - c.b;
            const double dc = (dl * dl + da * da) + db * db;
            if (dc > largest[k]) largest[k] = dc;
        }
    }

    void endRound() {
        const std::size_t slots = m_largest.size() / std::max<std::size_t>(1, m_normaliser.size());
        for (int k = 0; k < m_numk; k++) {
            double largest = 0.0;
            for (std::size_t s = 0; s < slots; s++) largest = std::max(largest, m_largest[s * m_numk + k]);
            // A flat cluster keeps its normaliser rather than divide by zero.
            if (largest > 0.0) m_normaliser[k] = largest;
        }
    }

private:
    int m_numk;
    std::vector<double> m_normaliser;
    std::vector<double> m_largest;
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
    const vesk::detail::AssignRowKernel assignRow = vesk::detail::assignRowKernelFor(kernel);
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
    std::vector<std::vector<int>> keptPerBand(static_cast<std::size_t>(bands));
    std::vector<int> kept;
    ClusterUpdate update(width, height, numk, threads, vesk::detail::accumulateRowsKernelFor(kernel));
    vesk::detail::InOrder bandOrder(bands);
    // The run list replaces the window scans wherever its counts fit.
    std::unique_ptr<RunListUpdate> listed;
    if (!update.sequential() && RunListUpdate::fits(bands, numk, sz))
        listed = std::make_unique<RunListUpdate>(width, height, numk, bands, bandRows, threads);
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
    const auto fixedWeightRow = [&](const int i, double* const distrow, const int x1, const double dy2,
                                    const Centre& c, const int n, const int count) {
        assignRow(planes.l + i, planes.a + i, planes.b + i, distrow, labels + i, x1, dy2, invwt, c, n, count);
    };
    const auto adaptiveRow = [&](const int i, double* const distrow, const int x1, const double dy2,
                                 const Centre& c, const int n, const int count) {
        vesk::detail::assignRowAdaptiveScalar(planes.l + i, planes.a + i, planes.b + i, distrow, labels + i,
                                              x1, dy2, S2, normalisers->values()[n], c, n, count);
    };

    for (int itr = 0; itr < choices.iterations; itr++) {
        vesk::detail::placeWindows(seeds, S, width, height, centres, windows);
        vesk::detail::listSeedsPerBand(windows, bandRows, bands, bandSeeds);

        // In the sequential form the sums are taken band after band in
        // ascending order, interleaved with the assignment: whichever thread
        // finishes a band adds every finished band that is next in order,
        // while the others go on assigning, and each band joins the sums
        // while still cached.
        if (update.sequential()) {
            update.reset();
            bandOrder.reset();
        }
        if (normalisers) normalisers->startRound();
        const auto processBand = [&](const int band, const int slot, double* const dist) {
            const int r0 = band * bandRows;
            const int r1 = std::min(height, r0 + bandRows);
            const int* const first = bandSeeds.seeds.data() + bandSeeds.first[band];
            const int* const last = bandSeeds.seeds.data() + bandSeeds.first[band + 1];
            const std::uint8_t* const bandMask =
                choices.mask ? choices.mask + static_cast<std::ptrdiff_t>(r0) * width : nullptr;
            if (normalisers) {
                vesk::detail::assignBand(r0, r1, 0, first, last, windows, centres, adaptiveRow, width,
                                         bandMask, spans, dist);
                normalisers->noteRows(slot, r0, r1, width, planes, klabels, centres);
            } else {
                vesk::detail::assignBand(r0, r1, 0, first, last, windows, centres, fixedWeightRow, width,
                                         bandMask, spans, dist);
            }
            if (update.sequential()) {
                bandOrder.finished(band, [&](const int b) {
                    update.accumulateRows(b * bandRows, std::min(height, (b + 1) * bandRows), planes,
                                          klabels);
                    return true;
                });
                return;
            }
            if (listed) {
                listed->countBand(band, klabels);
                return;
            }
            // An assigned pixel's distance is below DBL_MAX; a labelled pixel
            // still at DBL_MAX kept its label from an earlier iteration.
            std::vector<int>& bandKept = keptPerBand[band];
            bandKept.clear();
            const int begin = r0 * width;
            const int end = r1 * width;
            for (int i = begin; i < end; i++)
                if (dist[i - begin] == DBL_MAX && klabels[i] >= 0 && klabels[i] < numk) bandKept.push_back(i);
        };
        nextBand.store(0);
        pool.run(slots, [&](const int slot) {
            Plane& dist = bandDistances[slot];
            for (int band = nextBand.fetch_add(1); band < bands; band = nextBand.fetch_add(1)) {
                if (dist.empty()) dist.resize(static_cast<std::size_t>(bandRows) * width);
                processBand(band, slot, dist.data());
            }
        });
        assert(!update.sequential() || bandOrder.allTaken());
        if (normalisers) normalisers->endRound();
        if (listed) {
            listed->finish(pool, planes, klabels, kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
            continue;
        }
        kept.clear();
        if (!update.sequential())
            for (const std::vector<int>& bandKept : keptPerBand)
                kept.insert(kept.end(), bandKept.begin(), bandKept.end());
        update.finish(pool, planes, klabels, windows, kept, kseedsl, kseedsa, kseedsb, kseedsx, kseedsy);
    }
}
