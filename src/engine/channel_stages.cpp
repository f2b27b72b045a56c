#include "engine/channel_stages.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstddef>
#include <memory>

#include "engine/seed_moves.h"
#include "infra/parallel.h"
#include "vesk/large_buffer.h"

namespace vesk::detail {

namespace {

// The squared differences of a and b, added in channel order.
inline double squaredDistance(const double* a, const double* b, const int channels) {
    const double d0 = a[0] - b[0];
    double sum = d0 * d0;
    for (int c = 1; c < channels; c++) {
        const double d = a[c] - b[c];
        sum = sum + d * d;
    }
    return sum;
}

// The squared central differences of every channel at interior pixel i:
// across the row, then down the column, each added in channel order.
inline double edgeStrength(const ChannelPixels& p, const int width, const int i) {
    const std::ptrdiff_t C = p.channels;
    const double* const v = p.values;
    const double across = squaredDistance(v + (i - 1) * C, v + (i + 1) * C, p.channels);
    const double down = squaredDistance(v + static_cast<std::ptrdiff_t>(i - width) * C,
                                        v + static_cast<std::ptrdiff_t>(i + width) * C, p.channels);
    return across + down;
}

const double* pixelAt(const ChannelPixels& p, const int i) {
    return p.values + static_cast<std::ptrdiff_t>(i) * p.channels;
}

// Below this many pixels per thread, starting a thread costs more than it saves.
const long long minPixelsPerThread = 32768;
// Rows per assignment band: a band's share of the pixels, distances and
// labels stays in the cache while the seeds whose windows cross it are applied.
const int targetBandRows = 16;

// A seed's search window, half-open in both directions.
struct Window {
    int y1, y2, x1, x2;
    bool empty() const { return y1 >= y2 || x1 >= x2; }
};

Window windowOf(const double x, const double y, const double S, const int width, const int height) {
    Window w;
    w.y1 = static_cast<int>(std::max(0.0, y - S));
    w.y2 = static_cast<int>(std::min(y + S, static_cast<double>(height)));
    w.x1 = static_cast<int>(std::max(0.0, x - S));
    w.x2 = static_cast<int>(std::min(x + S, static_cast<double>(width)));
    return w;
}

// The seeds whose windows cross each band, in ascending seed order.
std::vector<std::vector<int>> seedsPerBand(const std::vector<Window>& windows, const int bandRows,
                                           const int bands) {
    std::vector<std::vector<int>> perBand(static_cast<std::size_t>(bands));
    const int numk = static_cast<int>(windows.size());
    for (int n = 0; n < numk; n++) {
        const Window& w = windows[n];
        if (w.empty()) continue;
        for (int b = w.y1 / bandRows; b <= (w.y2 - 1) / bandRows; b++) perBand[b].push_back(n);
    }
    return perBand;
}

// The clusters' sums in one raster-order pass: per cluster its channels,
// column, row and count, as one pass over the pixels adds them.
class ChannelSums {
public:
    ChannelSums(const int numk, const int channels)
        : m_channels(channels), m_stride(channels + 3),
          m_sums(static_cast<std::size_t>(numk) * static_cast<std::size_t>(m_stride)) {}

    void reset() { std::fill(m_sums.begin(), m_sums.end(), 0.0); }

    void addRows(const int r0, const int r1, const int width, const ChannelPixels& p, const int* labels) {
        const unsigned numk = static_cast<unsigned>(m_sums.size() / m_stride);
        for (int r = r0; r < r1; r++)
            for (int c = 0; c < width; c++) {
                const int i = r * width + c;
                const int k = labels[i];
                if (static_cast<unsigned>(k) >= numk) continue;
                double* const s = &m_sums[static_cast<std::size_t>(k) * m_stride];
                const double* const v = pixelAt(p, i);
                for (int ch = 0; ch < m_channels; ch++) s[ch] += v[ch];
                s[m_channels] += c;
                s[m_channels + 1] += r;
                s[m_channels + 2] += 1.0;
            }
    }

    // The new centres; an empty cluster divides by one, which sends it to the origin.
    void setCentres(ChannelSeeds& seeds) const {
        const int numk = seeds.count();
        for (int k = 0; k < numk; k++) {
            const double* const s = &m_sums[static_cast<std::size_t>(k) * m_stride];
            const double size = s[m_channels + 2] <= 0 ? 1.0 : s[m_channels + 2];
            const double inv = 1.0 / size;
            double* const centre = &seeds.values[static_cast<std::size_t>(k) * m_channels];
            for (int ch = 0; ch < m_channels; ch++) centre[ch] = s[ch] * inv;
            seeds.x[k] = s[m_channels] * inv;
            seeds.y[k] = s[m_channels + 1] * inv;
        }
    }

private:
    int m_channels;
    int m_stride;
    std::vector<double> m_sums;
};

// The adaptive distance's normalisers (vesk/segment.h): m_k per cluster, and
// each thread's largest colour distance of the round per cluster (a largest
// value is the same whichever thread finds it, so the result is too).
class Normalisers {
public:
    Normalisers(const int numk, const int slots, const double weight)
        : m_numk(numk), m_slots(slots), m_normaliser(static_cast<std::size_t>(numk), weight * weight),
          m_largest(static_cast<std::size_t>(slots) * numk) {}

    double of(const int k) const { return m_normaliser[k]; }

    void startRound() { std::fill(m_largest.begin(), m_largest.end(), 0.0); }

    void noteRows(const int slot, const int r0, const int r1, const int width, const ChannelPixels& p,
                  const int* labels, const std::vector<double>& centres) {
        double* const largest = &m_largest[static_cast<std::size_t>(slot) * m_numk];
        for (int i = r0 * width; i < r1 * width; i++) {
            const int k = labels[i];
            if (static_cast<unsigned>(k) >= static_cast<unsigned>(m_numk)) continue;
            const double dc = squaredDistance(pixelAt(p, i),
                                              &centres[static_cast<std::size_t>(k) * p.channels], p.channels);
            if (dc > largest[k]) largest[k] = dc;
        }
    }

    void endRound() {
        for (int k = 0; k < m_numk; k++) {
            double largest = 0.0;
            for (int s = 0; s < m_slots; s++) largest = std::max(largest, m_largest[s * m_numk + k]);
            // A flat cluster keeps its normaliser rather than divide by zero.
            if (largest > 0.0) m_normaliser[k] = largest;
        }
    }

private:
    int m_numk, m_slots;
    std::vector<double> m_normaliser;
    std::vector<double> m_largest;
};

}  // namespace

void placeChannelSeeds(const ChannelPixels& pixels, const int width, const int height, const int step,
                       const std::uint8_t* mask, ChannelSeeds& seeds) {
    const std::vector<int> grid = gridSeedPixels(width, height, step, mask);
    const auto strengthAt = [&pixels, width](const int i) { return edgeStrength(pixels, width, i); };
    seeds.values.clear();
    seeds.x.clear();
    seeds.y.clear();
    for (const int i : grid) {
        const int moved = lowestGradientPixel(width, height, mask, i % width, i / width, strengthAt);
        const double* const v = pixelAt(pixels, moved);
        seeds.values.insert(seeds.values.end(), v, v + pixels.channels);
        seeds.x.push_back(moved % width);
        seeds.y.push_back(moved / width);
    }
}

void clusterChannels(const ChannelPixels& pixels, const int width, const int height, ChannelSeeds& seeds,
                     std::vector<int>& klabels, const int step, const double weight, const int threads,
                     const ClusteringChoices& choices) {
    const int numk = seeds.count();
    const int C = pixels.channels;
    const double S = step;
    const double S2 = S * S;
    // Squared distances are compared directly, so the spatial term is scaled
    // by 1/(S/weight)^2 rather than by its root.
    const double q = S / weight;
    const double invwt = 1.0 / (q * q);
    const int sz = width * height;
    WorkerPool pool(threadsForWork(threads, sz, minPixelsPerThread));
    // Any cut of the image into bands gives the same labels, because every
    // pixel still meets the seeds in ascending order.
    const int bandRows =
        std::max(1, std::min(targetBandRows, (height + 4 * threads - 1) / std::max(1, 4 * threads)));
    const int bands = height > 0 ? (height + bandRows - 1) / bandRows : 0;
    const int slots = std::max(1, std::min(pool.size(), bands));
    std::vector<LargeBuffer<double>> bandDistances(static_cast<std::size_t>(slots));
    std::vector<Window> windows(static_cast<std::size_t>(numk));
    // The centres stay as they are through a round's assignment; the update
    // replaces them once every band is summed.
    const std::vector<double>& centres = seeds.values;
    ChannelSums sums(numk, C);
    InOrder bandOrder(bands);
    std::unique_ptr<Normalisers> normalisers;
    if (choices.adaptive) normalisers = std::make_unique<Normalisers>(numk, slots, weight);
    int* const labels = klabels.data();

    const auto assignBand = [&](const int r0, const int r1, const std::vector<int>& bandSeeds, double* dist) {
        const std::ptrdiff_t bandPixels = static_cast<std::ptrdiff_t>(r1 - r0) * width;
        std::fill(dist, dist + bandPixels, DBL_MAX);
        // A pixel outside the mask starts at a distance that no distance is
        // below, so no seed assigns it.
        if (choices.mask)
            for (std::ptrdiff_t i = 0; i < bandPixels; i++)
                if (!choices.mask[static_cast<std::ptrdiff_t>(r0) * width + i]) dist[i] = -1.0;
        for (const int n : bandSeeds) {
            const Window& w = windows[n];
            const double* const centre = &centres[static_cast<std::size_t>(n) * C];
            const double cx = seeds.x[n], cy = seeds.y[n];
            const double m = normalisers ? normalisers->of(n) : 0.0;
            for (int y = std::max(w.y1, r0); y < std::min(w.y2, r1); y++) {
                const double ddy = y - cy;
                const double dy2 = ddy * ddy;
                for (int x = w.x1; x < w.x2; x++) {
                    const int i = y * width + x;
                    const double dc = squaredDistance(pixelAt(pixels, i), centre, C);
                    const double dx = x - cx;
                    const double D =
                        normalisers ? dc / m + (dx * dx + dy2) / S2 : (dx * dx + dy2) * invwt + dc;
                    double& best = dist[i - r0 * width];
                    if (D < best) {
                        best = D;
                        labels[i] = n;
                    }
                }
            }
        }
    };

    for (int itr = 0; itr < choices.iterations; itr++) {
        for (int n = 0; n < numk; n++) windows[n] = windowOf(seeds.x[n], seeds.y[n], S, width, height);
        const std::vector<std::vector<int>> perBand = seedsPerBand(windows, bandRows, bands);
        sums.reset();
        bandOrder.reset();
        if (normalisers) normalisers->startRound();
        std::atomic<int> nextBand{0};
        // The sums are taken band after band in ascending order, interleaved
        // with the assignment: whichever thread finishes a band adds every
        // finished band that is next in order, so the centres see the pixels
        // in raster order.
        pool.run(slots, [&](const int slot) {
            LargeBuffer<double>& dist = bandDistances[slot];
            for (int band = nextBand.fetch_add(1); band < bands; band = nextBand.fetch_add(1)) {
                if (dist.empty()) dist.resize(static_cast<std::size_t>(bandRows) * width);
                const int r0 = band * bandRows;
                const int r1 = std::min(height, r0 + bandRows);
                assignBand(r0, r1, perBand[band], dist.data());
                if (normalisers) normalisers->noteRows(slot, r0, r1, width, pixels, labels, centres);
                bandOrder.finished(band, [&](const int b) {
                    sums.addRows(b * bandRows, std::min(height, (b + 1) * bandRows), width, pixels, labels);
                    return true;
                });
            }
        });
        if (normalisers) normalisers->endRound();
        sums.setCentres(seeds);
    }
}

}  // namespace vesk::detail
