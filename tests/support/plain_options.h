// The straightforward single-thread forms of the engine's options: a mask, an
// iteration count, the absorption factor, no connectivity pass, the adaptive
// distance and a first label, one loop per stage over every pixel (a whole
// edge map, one raster pass for the sums, pixel-by-pixel growth). The option
// tests compare vesk::segment with these, on the Lab planes of a packed image
// and on channels of any count as given.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/plain_forms.h"

namespace plain {

struct Options {
    int superpixels = 100;
    double weight = 10.0;
    int iterations = 10;
    // Empty for no mask, else one byte per pixel, non-zero inside.
    std::vector<std::uint8_t> mask;
    double minSizeFactor = 0.25;
    bool enforceConnectivity = true;
    bool adaptive = false;
    int startLabel = 0;
};

struct Result {
    std::vector<int> labels;
    int count = 0;
};

inline bool inside(const Options& o, const int i) { return o.mask.empty() || o.mask[i] != 0; }

// Pixel i's channel c at values[i * count + c]: the Lab planes (3 channels)
// or a caller's channels as given.
struct Channels {
    int count = 3;
    std::vector<double> values;
};

inline Channels channelsOf(const Planes& p) {
    Channels c;
    for (std::size_t i = 0; i < p.l.size(); i++) c.values.insert(c.values.end(), {p.l[i], p.a[i], p.b[i]});
    return c;
}

// Seed n's channel c at values[n * channels + c].
struct ChannelSeeds {
    std::vector<double> values, x, y;
};

// The squared differences of every channel, added in channel order:
// ((d0*d0 + d1*d1) + d2*d2) + ...
inline double squaredDistance(const double* a, const double* b, const int channels) {
    double sum = 0.0;
    for (int c = 0; c < channels; c++) {
        const double d = a[c] - b[c];
        sum = c == 0 ? d * d : sum + d * d;
    }
    return sum;
}

// The grid, grid points outside dropped (or the first inside pixel when none
// is left), then every seed moved to the lowest-gradient inside pixel of its
// 3x3 neighbourhood in a whole edge map, where a pixel on the border or next
// to one outside has 0.
inline ChannelSeeds maskedSeeds(const Channels& p, const int width, const int height, const int STEP,
                                const Options& o) {
    ChannelSeeds s;
    const int C = p.count;
    const auto at = [&p, C](const int i) { return p.values.data() + static_cast<std::size_t>(i) * C; };
    const int xstrips = static_cast<int>(static_cast<double>(width) / STEP + 0.5);
    const int ystrips = static_cast<int>(static_cast<double>(height) / STEP + 0.5);
    const double xerrperstrip = static_cast<double>(width - STEP * xstrips) / xstrips;
    const double yerrperstrip = static_cast<double>(height - STEP * ystrips) / ystrips;
    std::vector<int> grid;
    for (int y = 0; y < ystrips; y++)
        for (int x = 0; x < xstrips; x++) {
            const int X = std::min(STEP / 2 + x * STEP + static_cast<int>(x * xerrperstrip), width - 1);
            const int Y = std::min(STEP / 2 + y * STEP + static_cast<int>(y * yerrperstrip), height - 1);
            if (inside(o, Y * width + X)) grid.push_back(Y * width + X);
        }
    const int sz = width * height;
    if (grid.empty() && !o.mask.empty())
        for (int i = 0; i < sz; i++)
            if (inside(o, i)) {
                grid.push_back(i);
                break;
            }
    std::vector<double> edges(static_cast<std::size_t>(sz), 0.0);
    for (int j = 1; j < height - 1; j++)
        for (int k = 1; k < width - 1; k++) {
            const int i = j * width + k;
            if (!inside(o, i - 1) || !inside(o, i + 1) || !inside(o, i - width) || !inside(o, i + width))
                continue;
            edges[i] =
                squaredDistance(at(i - 1), at(i + 1), C) + squaredDistance(at(i - width), at(i + width), C);
        }
    for (const int g : grid) {
        const int ox = g % width, oy = g / width;
        int best = g;
        for (int t = 0; t < 8; t++) {
            const int nx = ox + dx8[t], ny = oy + dy8[t];
            if (nx >= 0 && nx < width && ny >= 0 && ny < height && inside(o, ny * width + nx) &&
                edges[ny * width + nx] < edges[best])
                best = ny * width + nx;
        }
        s.values.insert(s.values.end(), at(best), at(best) + C);
        s.x.push_back(best % width);
        s.y.push_back(best / width);
    }
    return s;
}

// Every centre moves to the mean of its pixels, summed in raster order; an
// empty cluster divides by one.
inline void updateChannelCentres(const Channels& p, const int width, const int height,
                                 const std::vector<int>& labels, ChannelSeeds& s) {
    const int numk = static_cast<int>(s.x.size());
    const int C = p.count;
    std::vector<double> sums(static_cast<std::size_t>(numk) * C), sx(numk), sy(numk), count(numk);
    for (int r = 0, i = 0; r < height; r++)
        for (int c = 0; c < width; c++, i++) {
            const int k = labels[i];
            if (k < 0) continue;
            for (int ch = 0; ch < C; ch++) sums[k * C + ch] += p.values[static_cast<std::size_t>(i) * C + ch];
            sx[k] += c;
            sy[k] += r;
            count[k] += 1.0;
        }
    for (int k = 0; k < numk; k++) {
        const double inv = 1.0 / (count[k] <= 0 ? 1.0 : count[k]);
        for (int ch = 0; ch < C; ch++) s.values[k * C + ch] = sums[k * C + ch] * inv;
        s.x[k] = sx[k] * inv;
        s.y[k] = sy[k] * inv;
    }
}

// o.iterations rounds of one pass over every seed's window (inside pixels
// only) and one raster pass for the sums. With o.adaptive, cluster n's
// distance divides the colour term by its own m[n] (from weight^2), which
// each round's largest colour distance of its pixels to the round's centre
// replaces when above 0.
inline void clusterWith(const Channels& p, const int width, const int height, const int step,
                        const Options& o, ChannelSeeds& s, std::vector<int>& labels) {
    const int numk = static_cast<int>(s.x.size());
    const int C = p.count;
    const auto at = [&p, C](const std::size_t i) { return p.values.data() + i * C; };
    std::vector<double> dist(static_cast<std::size_t>(width) * height);
    const double S = step;
    const double q = S / o.weight;
    const double f = 1.0 / (q * q);
    std::vector<double> m(numk, o.weight * o.weight);
    for (int itr = 0; itr < o.iterations; itr++) {
        std::fill(dist.begin(), dist.end(), DBL_MAX);
        for (int n = 0; n < numk; n++) {
            const int y1 = static_cast<int>(std::max(0.0, s.y[n] - S));
            const int y2 = static_cast<int>(std::min(s.y[n] + S, static_cast<double>(height)));
            const int x1 = static_cast<int>(std::max(0.0, s.x[n] - S));
            const int x2 = static_cast<int>(std::min(s.x[n] + S, static_cast<double>(width)));
            for (int y = y1; y < y2; y++)
                for (int x = x1; x < x2; x++) {
                    const int i = y * width + x;
                    if (!inside(o, i)) continue;
                    const double dc = squaredDistance(at(i), &s.values[static_cast<std::size_t>(n) * C], C);
                    const double ddx = x - s.x[n], ddy = y - s.y[n];
                    const double D = o.adaptive ? dc / m[n] + (ddx * ddx + ddy * ddy) / (S * S)
                                                : (ddx * ddx + ddy * ddy) * f + dc;
                    if (D < dist[i]) {
                        dist[i] = D;
                        labels[i] = n;
                    }
                }
        }
        if (o.adaptive) {
            std::vector<double> largest(numk, 0.0);
            for (std::size_t i = 0; i < labels.size(); i++) {
                const int k = labels[i];
                if (k < 0) continue;
                largest[k] = std::max(largest[k],
                                      squaredDistance(at(i), &s.values[static_cast<std::size_t>(k) * C], C));
            }
            for (int k = 0; k < numk; k++)
                if (largest[k] > 0.0) m[k] = largest[k];
        }
        updateChannelCentres(p, width, height, labels, s);
    }
}

// Grows each segment pixel by pixel over the inside pixels; one of at most
// threshold pixels takes the last labelled neighbour of its first pixel (with
// a mask, and no labelled neighbour inside, it is numbered instead).
inline int connectWith(std::vector<int>& labels, const int width, const int height, const int threshold,
                       const Options& o) {
    const int sz = width * height;
    std::vector<int> nlabels(sz, -1), xvec(sz), yvec(sz);
    int lab = 0;
    int adjlabel = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const int index = y * width + x;
            if (nlabels[index] >= 0 || !inside(o, index)) continue;
            nlabels[index] = lab;
            bool found = false;
            for (int n = 0; n < 8; n++) {
                const int nx = x + dx8[n], ny = y + dy8[n];
                if (nx >= 0 && nx < width && ny >= 0 && ny < height && nlabels[ny * width + nx] >= 0) {
                    adjlabel = nlabels[ny * width + nx];
                    found = true;
                }
            }
            xvec[0] = x;
            yvec[0] = y;
            int count = 1;
            for (int next = 0; next < count; next++)
                for (int n = 0; n < 8; n++) {
                    const int nx = xvec[next] + dx8[n], ny = yvec[next] + dy8[n];
                    if (nx < 0 || nx >= width || ny < 0 || ny >= height) continue;
                    const int j = ny * width + nx;
                    if (nlabels[j] < 0 && inside(o, j) && labels[j] == labels[index]) {
                        nlabels[j] = lab;
                        xvec[count] = nx;
                        yvec[count] = ny;
                        count++;
                    }
                }
            if (count <= threshold && (found || o.mask.empty())) {
                for (int c = 0; c < count; c++) nlabels[yvec[c] * width + xvec[c]] = adjlabel;
            } else {
                lab++;
            }
        }
    labels.swap(nlabels);
    return lab;
}

// The whole run with options on pixels of any channel count.
inline Result segmentChannels(const Channels& p, const int width, const int height, const Options& o) {
    const int sz = width * height;
    int insideCount = 0;
    for (int i = 0; i < sz; i++) insideCount += inside(o, i);
    Result r;
    r.labels.assign(sz, -1);
    if (insideCount == 0) return r;
    if (insideCount == sz && !o.mask.empty()) {
        // A mask of every pixel is no mask.
        Options none = o;
        none.mask.clear();
        return segmentChannels(p, width, height, none);
    }
    const int step = static_cast<int>(std::sqrt(static_cast<double>(insideCount) / o.superpixels) + 0.5) + 2;
    ChannelSeeds s = maskedSeeds(p, width, height, step, o);
    clusterWith(p, width, height, step, o, s, r.labels);
    if (o.enforceConnectivity) {
        const int threshold = static_cast<int>(std::floor((insideCount / o.superpixels) * o.minSizeFactor));
        r.count = connectWith(r.labels, width, height, threshold, o);
    } else {
        r.count = static_cast<int>(s.x.size());
    }
    for (int& label : r.labels)
        if (label >= 0) label += o.startLabel;
    return r;
}

// The whole run with options on a packed image: its Lab planes as three channels.
inline Result segmentWith(const std::vector<std::uint32_t>& ubuff, const int width, const int height,
                          const Options& o) {
    return segmentChannels(channelsOf(convert(ubuff)), width, height, o);
}

}  // namespace plain
