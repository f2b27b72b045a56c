// The clustering's steps on a band of rows, shared by the run in memory and
// the streamed run, which holds only a band of the image at a time: the
// seeds' search windows, which seeds cross which band, one band's
// assignment and a cluster's new centre.
#pragma once

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/clustering_kernels.h"
#include "engine/stages.h"

namespace vesk::detail {

// A seed's search window, half-open in both directions; empty when either
// range is.
struct Window {
    int y1, y2, x1, x2;
    bool empty() const { return y1 >= y2 || x1 >= x2; }
};

// Every seed's centre, and its window of half-width S clipped to the image.
inline void placeWindows(const SeedSet& seeds, const double S, const int width, const int height,
                         std::vector<ClusterCentre>& centres, std::vector<Window>& windows) {
    const std::size_t numk = seeds.l.size();
    centres.resize(numk);
    windows.resize(numk);
    for (std::size_t n = 0; n < numk; n++) {
        centres[n] = {seeds.l[n], seeds.a[n], seeds.b[n], seeds.x[n], seeds.y[n]};
        Window& w = windows[n];
        w.y1 = static_cast<int>(std::max(0.0, seeds.y[n] - S));
        w.y2 = static_cast<int>(std::min(seeds.y[n] + S, static_cast<double>(height)));
        w.x1 = static_cast<int>(std::max(0.0, seeds.x[n] - S));
        w.x2 = static_cast<int>(std::min(seeds.x[n] + S, static_cast<double>(width)));
        // The bounds are clipped to the image, so every pixel of a window
        // that is not empty lies inside it.
        assert(w.empty() || (w.y1 >= 0 && w.x1 >= 0 && w.y2 <= height && w.x2 <= width));
    }
}

// The seeds whose windows cross each band of bandRows rows, in ascending seed
// order, as one list cut into consecutive pieces (band b's seeds are
// seeds[first[b]] .. seeds[first[b + 1] - 1]).
struct BandSeeds {
    std::vector<int> first;
    std::vector<int> seeds;
};

inline void listSeedsPerBand(const std::vector<Window>& windows, const int bandRows, const int bands,
                             BandSeeds& out) {
    out.first.assign(static_cast<std::size_t>(bands) + 1, 0);
    for (const Window& w : windows) {
        if (w.empty()) continue;
        for (int b = w.y1 / bandRows; b <= (w.y2 - 1) / bandRows; b++) out.first[b + 1]++;
    }
    for (int b = 0; b < bands; b++) out.first[b + 1] += out.first[b];
    out.seeds.resize(static_cast<std::size_t>(out.first[bands]));
    std::vector<int> next(out.first.begin(), out.first.end() - 1);
    const int numk = static_cast<int>(windows.size());
    for (int n = 0; n < numk; n++) {
        const Window& w = windows[n];
        if (w.empty()) continue;
        for (int b = w.y1 / bandRows; b <= (w.y2 - 1) / bandRows; b++) out.seeds[next[b]++] = n;
    }
}

inline void setCentre(const ClusterSums& s, const int k, std::vector<double>& kseedsl,
                      std::vector<double>& kseedsa, std::vector<double>& kseedsb,
                      std::vector<double>& kseedsx, std::vector<double>& kseedsy) {
    // An empty cluster divides by one, which sends it to the origin.
    const double size = s.count <= 0 ? 1.0 : s.count;
    const double inv = 1.0 / size;
    kseedsl[k] = s.l * inv;
    kseedsa[k] = s.a * inv;
    kseedsb[k] = s.b * inv;
    kseedsx[k] = s.x * inv;
    kseedsy[k] = s.y * inv;
}

// Columns per tile of a band in the assignment: a tile's share of the planes,
// distances and labels (16 rows of 512 pixels, 300 KB) stays in a core's
// own cache while the seeds whose windows cross it are applied.
constexpr int kTileColumns = 512;

// DBL_MAX inside the mask, -1.0 outside, for count pixels. A store through
// dist could change the mask's bytes as far as the compiler knows, so the
// bytes are copied a block at a time into a local array first: the select
// then vectorises.
inline void setStartingDistances(const std::uint8_t* mask, const std::ptrdiff_t count, double* dist) {
    constexpr std::ptrdiff_t block = 32;
    std::ptrdiff_t i = 0;
    for (; i + block <= count; i += block) {
        std::uint8_t inside[block];
        std::memcpy(inside, mask + i, block);
        for (std::ptrdiff_t k = 0; k < block; k++) dist[i + k] = inside[k] ? DBL_MAX : -1.0;
    }
    for (; i < count; i++) dist[i] = mask[i] ? DBL_MAX : -1.0;
}

// Applies, in ascending order, every seed whose window crosses rows
// [r0, r1) to those rows. The distances live only while a band is assigned,
// so they are kept for the band alone (dist holds its rows from r0 on) and
// stay in the cache of the thread that assigns it. The band is taken in
// tiles of columns, each meeting every seed whose window crosses it: a
// band's seeds come in two rows of the seed grid, and the second would
// otherwise find the band's first columns fallen out of the cache. Every
// pixel still meets its seeds in ascending order, with the same arithmetic.
// A pixel outside the mask (rows from r0 on, as dist) starts at a distance
// that no distance is below, so no seed assigns it, and a window's row is
// cut to the columns from the row's first inside pixel to its last
// (rowSpans, by row, with a mask); with spans, the distances outside them
// are left as they were. assignWindow(i, distrow, x1, y1, rows, c,
// n, count) applies seed n (centre c) to `rows` rows of count pixels, the
// first from index i (column x1, row y1) on and each `width` after the one
// before, its distances at distrow, where the planes and labels the caller
// indexes begin at row planeRow0.
template <typename AssignWindow>
void assignBand(const int r0, const int r1, const int planeRow0, const int* seedsBegin, const int* seedsEnd,
                const std::vector<Window>& windows, const std::vector<ClusterCentre>& centres,
                const AssignWindow& assignWindow, const int width, const std::uint8_t* bandMask,
                const std::pair<int, int>* rowSpans, double* dist) {
    const auto distancesOf = [&](const int y, const int x) {
        return dist + static_cast<std::ptrdiff_t>(y - r0) * width + x;
    };
    const std::ptrdiff_t bandPixels = static_cast<std::ptrdiff_t>(r1 - r0) * width;
    // With spans no window reaches past a row's span, and only the spans'
    // distances are set: a half mask would otherwise set the whole band.
    // Each pass has no branch, so the select vectorises.
    if (bandMask && rowSpans) {
        for (int y = r0; y < r1; y++) {
            const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y - r0) * width;
            setStartingDistances(bandMask + row + rowSpans[y].first, rowSpans[y].second - rowSpans[y].first,
                                 dist + row + rowSpans[y].first);
        }
    } else if (bandMask) {
        setStartingDistances(bandMask, bandPixels, dist);
    } else {
        std::fill(dist, dist + bandPixels, DBL_MAX);
    }
    for (int t0 = 0; t0 < width; t0 += kTileColumns) {
        const int t1 = std::min(width, t0 + kTileColumns);
        for (const int* seed = seedsBegin; seed != seedsEnd; ++seed) {
            const int n = *seed;
            const Window& w = windows[n];
            const int x1 = std::max(w.x1, t0);
            const int x2 = std::min(w.x2, t1);
            if (x1 >= x2) continue;
            const ClusterCentre& c = centres[n];
            const int ya = std::max(w.y1, r0);
            const int yb = std::min(w.y2, r1);
            if (ya >= yb) continue;
            if (!rowSpans) {
                assignWindow((ya - planeRow0) * width + x1, distancesOf(ya, x1), x1, ya, yb - ya, c, n,
                             x2 - x1);
                continue;
            }
            for (int y = ya; y < yb; y++) {
                const int xa = std::max(x1, rowSpans[y].first);
                const int xb = std::min(x2, rowSpans[y].second);
                if (xa >= xb) continue;
                assignWindow((y - planeRow0) * width + xa, distancesOf(y, xa), xa, y, 1, c, n, xb - xa);
            }
        }
    }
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
    // of its label; r0 and r1 count from the row the planes and labels begin at.
    void noteRows(const int slot, const int r0, const int r1, const int width, const LabPlanes& planes,
                  const int* labels, const std::vector<ClusterCentre>& centres) {
        double* const largest = &m_largest[static_cast<std::size_t>(slot) * m_numk];
        const unsigned numk = static_cast<unsigned>(m_numk);
        const std::size_t end = static_cast<std::size_t>(r1) * width;
        for (std::size_t i = static_cast<std::size_t>(r0) * width; i < end; i++) {
            const int k = labels[i];
            if (static_cast<unsigned>(k) >= numk) continue;
            const ClusterCentre& c = centres[k];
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

}  // namespace vesk::detail
