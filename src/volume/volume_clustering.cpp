#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/clustering_kernels.h"
#include "infra/parallel.h"
#include "vesk/large_buffer.h"
#include "vesk/simd.h"
#include "volume/volume_stages.h"

namespace vesk::detail {

namespace {

// Below this many voxels per thread, starting a thread costs more than it saves.
const long long minVoxelsPerThread = 32768;
// Rows per assignment band, within one slice: a band's share of the planes,
// distances and labels stays in the cache while its seeds are applied.
const int targetBandRows = 16;
// Columns per tile of a band, for the same reason on wide volumes.
const int tileColumns = 512;

// A cluster's search window, half-open along each axis.
struct Window {
    int z1, z2, y1, y2, x1, x2;
    bool empty() const { return z1 >= z2 || y1 >= y2 || x1 >= x2; }
};

int windowStart(const double centre, const double reach) {
    return static_cast<int>(std::max(0.0, centre - reach));
}

int windowEnd(const double centre, const double reach, const int side) {
    return static_cast<int>(std::min(centre + reach, static_cast<double>(side)));
}

// The slices within reach of the centre, both ends included, and always the
// slice nearest to it: a slice spacing far above the interval keeps each
// cluster to its own slice.
int sliceWindowStart(const double centre, const double reach) {
    return static_cast<int>(std::max(0.0, std::min(std::ceil(centre - reach), std::floor(centre + 0.5))));
}

int sliceWindowEnd(const double centre, const double reach, const int depth) {
    const double last = std::max(std::floor(centre + reach), std::floor(centre + 0.5));
    return static_cast<int>(std::min(last + 1.0, static_cast<double>(depth)));
}

// The colour distance over every channel, added in channel order.
inline double colourDistance(const VoxelColours& colours, const std::size_t i, const double* centre) {
    double dc = 0.0;
    for (int c = 0; c < colours.channels(); c++) {
        const double d = colours.planes[c][i] - centre[c];
        dc = c == 0 ? d * d : dc + d * d;
    }
    return dc;
}

// The bands (a slice's block of rows) and the clusters whose windows cross
// each, in ascending cluster order, as one list cut into consecutive pieces.
class Bands {
public:
    Bands(const VolumeShape& shape, const int threads) {
        const int blocksWanted = (4 * threads + shape.depth - 1) / std::max(1, shape.depth);
        const int rows = (shape.height + blocksWanted - 1) / std::max(1, blocksWanted);
        bandRows = std::max(1, std::min(targetBandRows, rows));
        blocksPerSlice = (shape.height + bandRows - 1) / bandRows;
        count = blocksPerSlice * shape.depth;
        first.resize(static_cast<std::size_t>(count) + 1);
    }

    void list(const std::vector<Window>& windows) {
        std::fill(first.begin(), first.end(), 0);
        forEachCrossing(windows, [&](const int band, int) { first[band + 1]++; });
        for (int b = 0; b < count; b++) first[b + 1] += first[b];
        clusters.resize(static_cast<std::size_t>(first[count]));
        std::vector<int> next(first.begin(), first.end() - 1);
        forEachCrossing(windows, [&](const int band, const int n) { clusters[next[band]++] = n; });
    }

    int bandRows = 1, blocksPerSlice = 0, count = 0;
    std::vector<int> first;
    std::vector<int> clusters;

private:
    template <typename Take>
    void forEachCrossing(const std::vector<Window>& windows, const Take& take) const {
        const int numk = static_cast<int>(windows.size());
        for (int n = 0; n < numk; n++) {
            const Window& w = windows[n];
            if (w.empty()) continue;
            for (int z = w.z1; z < w.z2; z++)
                for (int b = w.y1 / bandRows; b <= (w.y2 - 1) / bandRows; b++)
                    take(z * blocksPerSlice + b, n);
        }
    }
};

// The adaptive distance's normalisers (vesk/segment.h): m_k per cluster and
// each thread's largest colour distance of the round per cluster.
class Normalisers {
public:
    Normalisers(const int numk, const int slots, const double weight)
        : m_numk(numk), m_values(static_cast<std::size_t>(numk), weight * weight),
          m_largest(static_cast<std::size_t>(slots) * numk) {}

    double value(const int k) const { return m_values[k]; }
    void startRound() { std::fill(m_largest.begin(), m_largest.end(), 0.0); }

    void note(const int slot, const int k, const double dc) {
        double& largest = m_largest[static_cast<std::size_t>(slot) * m_numk + k];
        if (dc > largest) largest = dc;
    }

    void endRound() {
        const std::size_t slots = m_largest.size() / std::max<std::size_t>(1, m_values.size());
        for (int k = 0; k < m_numk; k++) {
            double largest = 0.0;
            for (std::size_t s = 0; s < slots; s++) largest = std::max(largest, m_largest[s * m_numk + k]);
            if (largest > 0.0) m_values[k] = largest;
        }
    }

private:
    int m_numk;
    std::vector<double> m_values;
    std::vector<double> m_largest;
};

// The update (vesk/volume.h): each cluster's sums taken slice by slice, in
// raster order within each slice from 0, and the slices' sums then added
// in slice order. The slices are summed on every thread at once, each into
// sums of its own; only the short second step, one addition per cluster
// and slice it met, runs in order.
class SliceUpdate {
public:
    SliceUpdate(const VolumeShape& shape, const int numk, const int channels, const int slots)
        : m_shape(shape), m_numk(numk), m_channels(channels), m_stride(channels + 4),
          m_slots(static_cast<std::size_t>(slots)), m_parts(static_cast<std::size_t>(shape.depth)),
          m_totals(static_cast<std::size_t>(numk) * m_stride) {}

    void update(WorkerPool& pool, const VoxelColours& colours, const std::vector<int>& labels,
                VolumeSeeds& seeds) {
        std::atomic<int> nextSlice{0};
        const int slots = static_cast<int>(m_slots.size());
        pool.run(slots, [&](const int slot) {
            Slot& own = m_slots[slot];
            if (own.sums.empty()) own.sums.assign(static_cast<std::size_t>(m_numk) * m_stride, 0.0);
            for (int z = nextSlice.fetch_add(1); z < m_shape.depth; z = nextSlice.fetch_add(1)) {
                if (m_channels == 3)
                    sumSlice<3>(z, colours, labels, own);
                else
                    sumSlice<0>(z, colours, labels, own);
                keepSlice(z, own);
            }
        });
        std::fill(m_totals.begin(), m_totals.end(), 0.0);
        for (const SlicePart& part : m_parts)
            for (std::size_t e = 0; e < part.clusters.size(); e++) {
                double* const total = &m_totals[static_cast<std::size_t>(part.clusters[e]) * m_stride];
                const double* const sums = &part.sums[e * m_stride];
                for (int j = 0; j < m_stride; j++) total[j] += sums[j];
            }
        for (int k = 0; k < m_numk; k++) setCentre(k, seeds);
    }

private:
    struct Slot {
        std::vector<double> sums;  // per cluster: channels, x, y, z, count
        std::vector<int> met;      // the clusters the slice met, in the order met
    };

    struct SlicePart {
        std::vector<int> clusters;
        std::vector<double> sums;
    };

    // Fixed is the channel count when known at compile time, else 0.
    template <int Fixed>
    void sumSlice(const int z, const VoxelColours& colours, const std::vector<int>& labels, Slot& own) const {
        const int channels = Fixed > 0 ? Fixed : m_channels;
        const std::size_t stride = static_cast<std::size_t>(m_stride);
        const unsigned numk = static_cast<unsigned>(m_numk);
        const double* const* planes = colours.planes.data();
        std::size_t i = z * m_shape.sliceSize();
        for (int y = 0; y < m_shape.height; y++)
            for (int x = 0; x < m_shape.width; x++, i++) {
                const unsigned k = static_cast<unsigned>(labels[i]);
                if (k >= numk) continue;
                double* const s = &own.sums[k * stride];
                if (s[channels + 3] == 0.0) own.met.push_back(static_cast<int>(k));
                for (int c = 0; c < channels; c++) s[c] += planes[c][i];
                s[channels] += x;
                s[channels + 1] += y;
                s[channels + 2] += z;
                s[channels + 3] += 1.0;
            }
    }

    // Moves the slice's sums out of the slot's, which are left at 0.
    void keepSlice(const int z, Slot& own) {
        SlicePart& part = m_parts[z];
        part.clusters = own.met;
        part.sums.resize(own.met.size() * m_stride);
        for (std::size_t e = 0; e < own.met.size(); e++) {
            double* const s = &own.sums[static_cast<std::size_t>(own.met[e]) * m_stride];
            std::copy(s, s + m_stride, part.sums.begin() + static_cast<std::ptrdiff_t>(e * m_stride));
            std::fill(s, s + m_stride, 0.0);
        }
        own.met.clear();
    }

    void setCentre(const int k, VolumeSeeds& seeds) const {
        const double* const s = &m_totals[static_cast<std::size_t>(k) * m_stride];
        // An empty cluster divides by one, which sends it to the origin.
        const double size = s[m_channels + 3] <= 0.0 ? 1.0 : s[m_channels + 3];
        const double inv = 1.0 / size;
        for (int c = 0; c < m_channels; c++)
            seeds.colour[static_cast<std::size_t>(k) * m_channels + c] = s[c] * inv;
        seeds.x[k] = s[m_channels] * inv;
        seeds.y[k] = s[m_channels + 1] * inv;
        seeds.z[k] = s[m_channels + 2] * inv;
    }

    VolumeShape m_shape;
    int m_numk;
    int m_channels;
    int m_stride;
    std::vector<Slot> m_slots;
    std::vector<SlicePart> m_parts;
    std::vector<double> m_totals;
};

// One round's assignment of one band, on the planes as they are.
class BandAssignment {
public:
    BandAssignment(const VoxelColours& colours, const VolumeShape& shape, const VolumeGrid& grid,
                   const VolumeClustering& choices, const std::vector<Window>& windows,
                   const std::vector<ClusterCentre>& centres, const VolumeSeeds& seeds, int* labels,
                   Normalisers* normalisers)
        : m_colours(colours), m_shape(shape), m_grid(grid), m_choices(choices), m_windows(windows),
          m_centres(centres), m_seeds(seeds), m_labels(labels), m_normalisers(normalisers),
          m_kernel(assignRowKernelFor(activeSimdKernel())) {
        const double q = grid.step / choices.weight;
        m_f = 1.0 / (q * q);
        m_s2 = static_cast<double>(grid.step) * grid.step;
    }

    void assign(const int z, const int r0, const int r1, const int* clustersBegin, const int* clustersEnd,
                const int slot, double* dist) const {
        const int width = m_shape.width;
        const std::size_t base = z * m_shape.sliceSize() + static_cast<std::size_t>(r0) * width;
        const std::size_t bandVoxels = static_cast<std::size_t>(r1 - r0) * width;
        std::fill(dist, dist + bandVoxels, DBL_MAX);
        // An outside voxel starts below every distance, so no cluster takes it.
        if (m_choices.mask)
            for (std::size_t i = 0; i < bandVoxels; i++)
                if (!m_choices.mask[base + i]) dist[i] = -1.0;
        for (int t0 = 0; t0 < width; t0 += tileColumns) {
            const int t1 = std::min(width, t0 + tileColumns);
            for (const int* cluster = clustersBegin; cluster != clustersEnd; ++cluster) {
                const int n = *cluster;
                const Window& w = m_windows[n];
                const int x1 = std::max(w.x1, t0);
                const int x2 = std::min(w.x2, t1);
                if (x1 >= x2) continue;
                const ClusterCentre& c = m_centres[n];
                const double ddz = (z - m_seeds.z[n]) * m_grid.rz;
                const double dz2 = ddz * ddz;
                for (int y = std::max(w.y1, r0); y < std::min(w.y2, r1); y++) {
                    const double ddy = (y - c.y) * m_grid.ry;
                    const double dy2 = ddy * ddy + dz2;
                    const std::size_t i = z * m_shape.sliceSize() + static_cast<std::size_t>(y) * width + x1;
                    assignRow(i, dist + static_cast<std::size_t>(y - r0) * width + x1, x1, dy2, c, n,
                              x2 - x1);
                }
            }
        }
        if (m_normalisers) noteLargest(base, bandVoxels, slot);
    }

private:
    void assignRow(const std::size_t i, double* distrow, const int x1, const double dy2,
                   const ClusterCentre& c, const int n, const int count) const {
        const std::vector<const double*>& p = m_colours.planes;
        if (p.size() == 3 && !m_normalisers) {
            m_kernel(p[0] + i, p[1] + i, p[2] + i, distrow, m_labels + i, x1, dy2, m_f, c, n, count);
        } else if (p.size() == 3) {
            assignRowAdaptiveScalar(p[0] + i, p[1] + i, p[2] + i, distrow, m_labels + i, x1, dy2, m_s2,
                                    m_normalisers->value(n), c, n, count);
        } else {
            assignRowChannels(i, distrow, x1, dy2, c, n, count);
        }
    }

    // The rows of assignRowScalar and assignRowAdaptiveScalar over any channel count.
    void assignRowChannels(const std::size_t i, double* distrow, const int x1, const double dy2,
                           const ClusterCentre& c, const int n, const int count) const {
        const double* const centre = &m_seeds.colour[static_cast<std::size_t>(n) * m_seeds.channels];
        const double m = m_normalisers ? m_normalisers->value(n) : 0.0;
        for (int k = 0; k < count; k++) {
            const double dc = colourDistance(m_colours, i + k, centre);
            const double dx = static_cast<double>(x1 + k) - c.x;
            const double D = m_normalisers ? dc / m + (dx * dx + dy2) / m_s2 : (dx * dx + dy2) * m_f + dc;
            if (D < distrow[k]) {
                distrow[k] = D;
                m_labels[i + k] = n;
            }
        }
    }

    void noteLargest(const std::size_t base, const std::size_t count, const int slot) const {
        const unsigned numk = static_cast<unsigned>(m_centres.size());
        for (std::size_t i = base; i < base + count; i++) {
            const int k = m_labels[i];
            if (static_cast<unsigned>(k) >= numk) continue;
            const double* const centre = &m_seeds.colour[static_cast<std::size_t>(k) * m_seeds.channels];
            m_normalisers->note(slot, k, colourDistance(m_colours, i, centre));
        }
    }

    const VoxelColours& m_colours;
    const VolumeShape& m_shape;
    const VolumeGrid& m_grid;
    const VolumeClustering& m_choices;
    const std::vector<Window>& m_windows;
    const std::vector<ClusterCentre>& m_centres;
    const VolumeSeeds& m_seeds;
    int* m_labels;
    Normalisers* m_normalisers;
    AssignRowKernel m_kernel;
    double m_f = 0.0;
    double m_s2 = 0.0;
};

}  // namespace

void clusterVolume(const VoxelColours& colours, const VolumeShape& shape, const VolumeGrid& grid,
                   const VolumeClustering& choices, const int threads, VolumeSeeds& seeds,
                   std::vector<int>& labels) {
    const int numk = seeds.count();
    const double S = grid.step;
    WorkerPool pool(threadsForWork(threads, static_cast<long long>(shape.voxels()), minVoxelsPerThread));
    Bands bands(shape, pool.size());
    std::vector<Window> windows(static_cast<std::size_t>(numk));
    std::vector<ClusterCentre> centres(static_cast<std::size_t>(numk));
    const int slots = std::max(1, std::min(pool.size(), bands.count));
    std::unique_ptr<Normalisers> normalisers;
    if (choices.adaptive) normalisers = std::make_unique<Normalisers>(numk, slots, choices.weight);
    SliceUpdate update(shape, numk, colours.channels(), pool.size());
    std::vector<LargeBuffer<double>> distances(static_cast<std::size_t>(slots));
    const BandAssignment assignment(colours, shape, grid, choices, windows, centres, seeds, labels.data(),
                                    normalisers.get());
    std::atomic<int> nextBand{0};

    for (int itr = 0; itr < choices.iterations; itr++) {
        for (int n = 0; n < numk; n++) {
            const std::size_t c = static_cast<std::size_t>(n) * seeds.channels;
            // The kernels for three planes read the centre's colour from here.
            centres[n] = {seeds.colour[c], seeds.channels > 1 ? seeds.colour[c + 1] : 0.0,
                          seeds.channels > 2 ? seeds.colour[c + 2] : 0.0, seeds.x[n], seeds.y[n]};
            windows[n] = {sliceWindowStart(seeds.z[n], grid.sliceReach),
                          sliceWindowEnd(seeds.z[n], grid.sliceReach, shape.depth),
                          windowStart(seeds.y[n], grid.rowReach),
                          windowEnd(seeds.y[n], grid.rowReach, shape.height),
                          windowStart(seeds.x[n], S),
                          windowEnd(seeds.x[n], S, shape.width)};
        }
        bands.list(windows);
        if (normalisers) normalisers->startRound();
        nextBand.store(0);
        pool.run(slots, [&](const int slot) {
            LargeBuffer<double>& dist = distances[slot];
            for (int band = nextBand.fetch_add(1); band < bands.count; band = nextBand.fetch_add(1)) {
                if (dist.empty()) dist.resize(static_cast<std::size_t>(bands.bandRows) * shape.width);
                const int z = band / bands.blocksPerSlice;
                const int r0 = band % bands.blocksPerSlice * bands.bandRows;
                const int r1 = std::min(shape.height, r0 + bands.bandRows);
                const int* const first = bands.clusters.data() + bands.first[band];
                const int* const last = bands.clusters.data() + bands.first[band + 1];
                assignment.assign(z, r0, r1, first, last, slot, dist.data());
            }
        });
        if (normalisers) normalisers->endRound();
        update.update(pool, colours, labels, seeds);
    }
}

}  // namespace vesk::detail
