// Each metric straight from its definition, pixel by pixel and pair by pair,
// with maps and sets instead of tables: slow, and independent of the
// library's passes, so the tests compare the two on random label maps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace plain_metrics {

// Keeps only a reference to the labels, so the vector must outlive the Map. A negative label marks
// a pixel that is not counted.
struct Map {
    int width, height;
    const std::vector<std::int32_t>& labels;
    // No bounds check: callers test the neighbour's coordinates first.
    std::int32_t at(const int x, const int y) const {
        return labels[static_cast<std::size_t>(y) * width + x];
    }
};

// Only the four side neighbours matter, and the image edge by itself makes no boundary. A pixel
// beside a -1 pixel is a boundary pixel, because the labels differ.
inline bool isBoundary(const Map& m, const int x, const int y) {
    const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
    for (int k = 0; k < 4; k++) {
        const int nx = x + dx[k], ny = y + dy[k];
        if (nx >= 0 && ny >= 0 && nx < m.width && ny < m.height && m.at(nx, ny) != m.at(x, y)) return true;
    }
    return false;
}

inline bool counted(const Map& s, const Map& g, const int x, const int y) {
    return s.at(x, y) >= 0 && g.at(x, y) >= 0;
}

// The fraction of a's boundary pixels with one of b's within Chebyshev r, over the pair's counted pixels.
inline double boundaryReach(const Map& a, const Map& b, const int r) {
    long long boundary = 0, reached = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
            // Both ends of a match must be counted in both maps, but isBoundary still looks at
            // uncounted neighbours.
            if (!counted(a, b, x, y) || !isBoundary(a, x, y)) continue;
            boundary++;
            bool found = false;
            // The window is clipped to the map, and both loops stop at the first hit, so a pixel
            // adds at most 1 to reached.
            for (int v = std::max(0, y - r); v <= std::min(a.height - 1, y + r) && !found; v++)
                for (int u = std::max(0, x - r); u <= std::min(a.width - 1, x + r) && !found; u++)
                    found = counted(a, b, u, v) && isBoundary(b, u, v);
            reached += found;
        }
    // With no boundary to reach, nothing was missed, so the score is 1.
    return boundary == 0 ? 1.0 : static_cast<double>(reached) / static_cast<double>(boundary);
}

struct Overlaps {
    // Only pairs that really overlap get an entry. The sizes cover just the pixels counted in both
    // maps, so they can be smaller than the full regions.
    std::map<std::pair<int, int>, long long> common;  // (s, g) -> |S n G|
    std::map<int, long long> sSize, gSize;
    long long n = 0;
};

inline Overlaps overlaps(const Map& s, const Map& g) {
    Overlaps o;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            if (!counted(s, g, x, y)) continue;
            o.common[{s.at(x, y), g.at(x, y)}]++;
            o.sSize[s.at(x, y)]++;
            o.gSize[g.at(x, y)]++;
            o.n++;
        }
    return o;
}

inline double undersegmentation(const Map& s, const Map& g) {
    const Overlaps o = overlaps(s, g);
    long long sum = 0;
    // Each overlap costs the smaller of the part of S inside the region and the part outside. An S
    // of 4 pixels split 3 and 1 adds 1 + 1 = 2, and one lying inside a single region adds 0.
    for (const auto& [pair, common] : o.common) sum += std::min(common, o.sSize.at(pair.first) - common);
    return o.n == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(o.n);
}

inline double undersegmentationLev(const Map& s, const Map& g) {
    const Overlaps o = overlaps(s, g);
    double sum = 0;
    for (const auto& [region, size] : o.gSize) {
        // Adds the whole size of every S that touches the region, so covering is never below size.
        // A region of 12 touched by four squares of 4 gives (16 - 12) / 12.
        long long covering = 0;
        for (const auto& [pair, common] : o.common)
            if (pair.second == region) covering += o.sSize.at(pair.first);
        sum += static_cast<double>(covering - size) / static_cast<double>(size);
    }
    // Regions are averaged without weighting by size, unlike the pixel-weighted error above.
    return o.gSize.empty() ? 0.0 : sum / static_cast<double>(o.gSize.size());
}

inline double asa(const Map& s, const Map& g) {
    const Overlaps o = overlaps(s, g);
    std::map<int, long long> best;
    // A new entry starts at 0, so the first overlap replaces it. An S split 3 and 1 contributes 3.
    for (const auto& [pair, common] : o.common) best[pair.first] = std::max(best[pair.first], common);
    long long sum = 0;
    for (const auto& entry : best) sum += entry.second;
    return o.n == 0 ? 1.0 : static_cast<double>(sum) / static_cast<double>(o.n);
}

inline double compactness(const Map& s) {
    std::map<int, long long> area, perimeter;
    long long n = 0;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            const int l = s.at(x, y);
            if (l < 0) continue;
            n++;
            area[l]++;
            // Counts the pixel's sides that face another label or the image edge, so the border is
            // part of the perimeter here, though it is not in isBoundary.
            perimeter[l] += (x == 0 || s.at(x - 1, y) != l) + (x == s.width - 1 || s.at(x + 1, y) != l) +
                            (y == 0 || s.at(x, y - 1) != l) + (y == s.height - 1 || s.at(x, y + 1) != l);
        }
    double sum = 0;
    for (const auto& [l, a] : area) {
        const double p = static_cast<double>(perimeter[l]);
        // Compares the area with that of a circle of equal perimeter, weighted by area. A 4x1
        // strip has a = 4 and p = 10, giving 16 pi / 100, about 0.50. A region has at least 4
        // outer sides, so p is never 0.
        sum += a * (4 * M_PI * a / (p * p));
    }
    return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

inline double contourDensity(const Map& s) {
    long long n = 0, boundary = 0;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            if (s.at(x, y) < 0) continue;
            n++;
            // Uncounted pixels are left out of both totals, but they still turn their counted
            // neighbours into boundary.
            boundary += isBoundary(s, x, y);
        }
    return n == 0 ? 0.0 : static_cast<double>(boundary) / static_cast<double>(n);
}

inline int superpixels(const Map& s) {
    // Counts distinct labels, so gaps in the numbering and separate pieces of one label make no
    // difference.
    std::set<int> seen;
    for (const std::int32_t l : s.labels)
        if (l >= 0) seen.insert(l);
    return static_cast<int>(seen.size());
}

// rgb: three bytes a pixel, row-major.
inline double explainedVariation(const Map& s, const std::vector<std::uint8_t>& rgb) {
    std::map<int, std::vector<double>> sums;
    std::map<int, long long> area;
    double mean[3] = {0, 0, 0};
    long long n = 0;
    for (std::size_t p = 0; p < s.labels.size(); p++) {
        const int l = s.labels[p];
        if (l < 0) continue;
        // Creates three zero sums when the label first appears and changes nothing afterwards.
        sums[l].resize(3);
        for (int k = 0; k < 3; k++) {
            sums[l][k] += rgb[3 * p + k];
            mean[k] += rgb[3 * p + k];
        }
        area[l]++;
        n++;
    }
    if (n == 0) return 1.0;
    for (double& m : mean) m /= static_cast<double>(n);
    double total = 0;
    for (std::size_t p = 0; p < s.labels.size(); p++) {
        if (s.labels[p] < 0) continue;
        for (int k = 0; k < 3; k++) total += (rgb[3 * p + k] - mean[k]) * (rgb[3 * p + k] - mean[k]);
    }
    // A flat image has nothing to explain, and returning 1 avoids 0 / 0.
    if (total == 0) return 1.0;
    double explained = 0;
    for (const auto& [l, a] : area)
        for (int k = 0; k < 3; k++) {
            // The distance of the region's mean from the overall mean. Its square is weighted by
            // the region's area, so the result is the share of the total variation that lies
            // between regions.
            const double d = sums[l][k] / static_cast<double>(a) - mean[k];
            explained += static_cast<double>(a) * d * d;
        }
    return explained / total;
}

}  // namespace plain_metrics
