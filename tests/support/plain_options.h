// The straightforward single-thread forms of the engine's options: a mask, an
// iteration count, the absorption factor, no connectivity pass, the adaptive
// distance and a first label, one loop per stage over every pixel (a whole
// edge map, one raster pass for the sums, pixel-by-pixel growth). The option
// tests compare vesk::segment with these.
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

// The grid, grid points outside dropped (or the first inside pixel when none
// is left), then every seed moved to the lowest-gradient inside pixel of its
// 3x3 neighbourhood in a whole edge map, where a pixel on the border or next
// to one outside has 0.
inline Seeds maskedSeeds(const Planes& p, const int width, const int height, const int STEP,
                         const Options& o) {
    Seeds s;
    const int xstrips = static_cast<int>(static_cast<double>(width) / STEP + 0.5);
    const int ystrips = static_cast<int>(static_cast<double>(height) / STEP + 0.5);
    const double xerrperstrip = static_cast<double>(width - STEP * xstrips) / xstrips;
    const double yerrperstrip = static_cast<double>(height - STEP * ystrips) / ystrips;
    const auto add = [&](const int i) {
        s.l.push_back(p.l[i]);
        s.a.push_back(p.a[i]);
        s.b.push_back(p.b[i]);
        s.x.push_back(i % width);
        s.y.push_back(i / width);
    };
    for (int y = 0; y < ystrips; y++)
        for (int x = 0; x < xstrips; x++) {
            const int X = std::min(STEP / 2 + x * STEP + static_cast<int>(x * xerrperstrip), width - 1);
            const int Y = std::min(STEP / 2 + y * STEP + static_cast<int>(y * yerrperstrip), height - 1);
            if (inside(o, Y * width + X)) add(Y * width + X);
        }
    const int sz = width * height;
    if (s.l.empty() && !o.mask.empty())
        for (int i = 0; i < sz; i++)
            if (inside(o, i)) {
                add(i);
                break;
            }
    std::vector<double> edges(static_cast<std::size_t>(sz), 0.0);
    for (int j = 1; j < height - 1; j++)
        for (int k = 1; k < width - 1; k++) {
            const int i = j * width + k;
            if (!inside(o, i - 1) || !inside(o, i + 1) || !inside(o, i - width) || !inside(o, i + width))
                continue;
            const double hl = p.l[i - 1] - p.l[i + 1], ha = p.a[i - 1] - p.a[i + 1],
                         hb = p.b[i - 1] - p.b[i + 1];
            const double vl = p.l[i - width] - p.l[i + width], va = p.a[i - width] - p.a[i + width],
                         vb = p.b[i - width] - p.b[i + width];
            edges[i] = (hl * hl + ha * ha + hb * hb) + (vl * vl + va * va + vb * vb);
        }
    for (std::size_t n = 0; n < s.l.size(); n++) {
        const int ox = static_cast<int>(s.x[n]), oy = static_cast<int>(s.y[n]);
        int best = oy * width + ox;
        for (int t = 0; t < 8; t++) {
            const int nx = ox + dx8[t], ny = oy + dy8[t];
            if (nx >= 0 && nx < width && ny >= 0 && ny < height && inside(o, ny * width + nx) &&
                edges[ny * width + nx] < edges[best])
                best = ny * width + nx;
        }
        s.x[n] = best % width;
        s.y[n] = best / width;
        s.l[n] = p.l[best];
        s.a[n] = p.a[best];
        s.b[n] = p.b[best];
    }
    return s;
}

// o.iterations rounds of one pass over every seed's window (inside pixels
// only) and one raster pass for the sums. With o.adaptive, cluster n's
// distance divides the colour term by its own m[n] (from weight^2), which
// each round's largest colour distance of its pixels to the round's centre
// replaces when above 0.
inline void clusterWith(const Planes& p, const int width, const int height, const int step, const Options& o,
                        Seeds& s, std::vector<int>& labels) {
    const int numk = static_cast<int>(s.l.size());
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
                    const double dl = p.l[i] - s.l[n], da = p.a[i] - s.a[n], db = p.b[i] - s.b[n];
                    const double dc = (dl * dl + da * da) + db * db;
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
                const double dl = p.l[i] - s.l[k], da = p.a[i] - s.a[k], db = p.b[i] - s.b[k];
                largest[k] = std::max(largest[k], (dl * dl + da * da) + db * db);
            }
            for (int k = 0; k < numk; k++)
                if (largest[k] > 0.0) m[k] = largest[k];
        }
        plain::updateCentres(p, width, height, labels, s);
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

// The whole run with options on a packed image.
inline Result segmentWith(const std::vector<std::uint32_t>& ubuff, const int width, const int height,
                          const Options& o) {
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
        return segmentWith(ubuff, width, height, none);
    }
    const Planes p = convert(ubuff);
    const int step = static_cast<int>(std::sqrt(static_cast<double>(insideCount) / o.superpixels) + 0.5) + 2;
    Seeds s = maskedSeeds(p, width, height, step, o);
    clusterWith(p, width, height, step, o, s, r.labels);
    if (o.enforceConnectivity) {
        const int threshold = static_cast<int>(std::floor((insideCount / o.superpixels) * o.minSizeFactor));
        r.count = connectWith(r.labels, width, height, threshold, o);
    } else {
        r.count = static_cast<int>(s.l.size());
    }
    for (int& label : r.labels)
        if (label >= 0) label += o.startLabel;
    return r;
}

}  // namespace plain
