// The straightforward single-thread forms of the engine's stages, as first
// written: one loop per stage, every pixel through the formulas, a whole edge
// map, one raster pass for the cluster sums, pixel-by-pixel connectivity and
// contours. The identity tests compare the fast forms with these, and the
// benchmarks time them beside the fast ones.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace plain {

// Turns packed pixels into three colour planes, picks starting centres on a grid, assigns pixels
// to centres in rounds, renumbers connected segments and paints their borders. The caller chains
// the stages, and only the centre update is called from inside another one. Pixel (x, y) is entry
// y * width + x in every array. Labels must have one entry per pixel before clustering, negative
// where unassigned, because clustering writes just the pixels its windows reach.
const int dx8[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
// Read in pairs with dx8: left, then clockwise round to lower left. The order decides results,
// since seeding keeps the first of equal neighbours and the connectivity pass keeps the last
// labelled one.
const int dy8[8] = {0, -1, -1, -1, 0, 1, 1, 1};

struct Planes {
    std::vector<double> l, a, b;
};

// The index of a centre is its label. Positions are doubles because they become fractional means
// after the first update.
struct Seeds {
    std::vector<double> l, a, b, x, y;
};

// Plain conversion: every pixel through the formulas, none reused.
inline Planes convert(const std::vector<std::uint32_t>& ubuff) {
    Planes p;
    const std::size_t sz = ubuff.size();
    p.l.resize(sz);
    p.a.resize(sz);
    p.b.resize(sz);
    for (std::size_t j = 0; j < sz; j++) {
        const double R = (ubuff[j] >> 16) & 0xFF, G = (ubuff[j] >> 8) & 0xFF, B = ubuff[j] & 0xFF;
        // The divisors scale white to 1: the X factors sum to 0.950456, times 255 is 242.36628.
        // White thus gives l = 100 and a = b = 128, up to rounding.
        const double X = ((0.412453 * R + 0.357580 * G) + 0.180423 * B) / 242.36628;
        const double Y = ((0.212671 * R + 0.715160 * G) + 0.072169 * B) / 255.0;
        const double Z = ((0.019334 * R + 0.119193 * G) + 0.950227 * B) / 277.63227;
        double fx, fy, fz;
        // This limit differs slightly from the one for X and Z below, so sharing one constant
        // could move a pixel to the other branch.
        if (Y > 0.008856000378727913) {
            fy = std::pow(Y, 0.3333333333333333);
            p.l[j] = 116.0 * fy - 16.0;
        } else {
            fy = 7.787 * Y + 0.13793103448275862;
            p.l[j] = 903.3 * Y;
        }
        fx = X > 0.008856 ? std::pow(X, 0.3333333333333333) : 7.787 * X + 0.13793103448275862;
        fz = Z > 0.008856 ? std::pow(Z, 0.3333333333333333) : 7.787 * Z + 0.13793103448275862;
        p.a[j] = 500.0 * (fx - fy) + 128.0;
        p.b[j] = 200.0 * (fy - fz) + 128.0;
    }
    return p;
}

// Plain seeding: the grid, then every seed moved to the lowest-gradient pixel
// of its 3x3 neighbourhood in a whole edge map (border entries 0).
inline Seeds seeds(const Planes& p, const int width, const int height, const int STEP) {
    Seeds s;
    // Rounds to the nearest strip count and spreads the remainder: width 104 with STEP 12 gives 9
    // strips and -4 / 9 per strip, so the last seed lands at 6 + 96 - 3 = 99. A side shorter than
    // half of STEP gives no strips and no seeds.
    const int xstrips = static_cast<int>(static_cast<double>(width) / STEP + 0.5);
    const int ystrips = static_cast<int>(static_cast<double>(height) / STEP + 0.5);
    const double xerrperstrip = static_cast<double>(width - STEP * xstrips) / xstrips;
    const double yerrperstrip = static_cast<double>(height - STEP * ystrips) / ystrips;
    for (int y = 0; y < ystrips; y++) {
        const int ye = static_cast<int>(y * yerrperstrip);
        for (int x = 0; x < xstrips; x++) {
            const int xe = static_cast<int>(x * xerrperstrip);
            // The clamp matters for small images: width 6 with STEP 12 has one strip, whose
            // middle, 6, is already outside.
            const int X = std::min(STEP / 2 + x * STEP + xe, width - 1);
            const int Y = std::min(STEP / 2 + y * STEP + ye, height - 1);
            const int i = Y * width + X;
            s.l.push_back(p.l[i]);
            s.a.push_back(p.a[i]);
            s.b.push_back(p.b[i]);
            s.x.push_back(X);
            s.y.push_back(Y);
        }
    }
    std::vector<double> edges(static_cast<std::size_t>(width) * height, 0.0);
    if (width > 2 && height > 2)
        for (int j = 1; j < height - 1; j++)
            for (int k = 1; k < width - 1; k++) {
                const int i = j * width + k;
                const double hl = p.l[i - 1] - p.l[i + 1], ha = p.a[i - 1] - p.a[i + 1],
                             hb = p.b[i - 1] - p.b[i + 1];
                const double vl = p.l[i - width] - p.l[i + width], va = p.a[i - width] - p.a[i + width],
                             vb = p.b[i - width] - p.b[i + width];
                // Stays squared, as only the order of gradients counts. Nothing is below the 0 of
                // a border entry, so a seed beside the border moves onto it unless its own
                // gradient is 0.
                edges[i] = (hl * hl + ha * ha + hb * hb) + (vl * vl + va * va + vb * vb);
            }
    for (std::size_t n = 0; n < s.l.size(); n++) {
        const int ox = static_cast<int>(s.x[n]), oy = static_cast<int>(s.y[n]);
        int best = oy * width + ox;
        for (int t = 0; t < 8; t++) {
            const int nx = ox + dx8[t], ny = oy + dy8[t];
            if (nx >= 0 && nx < width && ny >= 0 && ny < height && edges[ny * width + nx] < edges[best])
                best = ny * width + nx;
        }
        // Colour is read again so that it matches the new position; at width 100, best = 2345
        // means x 45, y 23.
        if (best != oy * width + ox) {
            s.x[n] = best % width;
            s.y[n] = best / width;
            s.l[n] = p.l[best];
            s.a[n] = p.a[best];
            s.b[n] = p.b[best];
        }
    }
    return s;
}

// The update step: every centre moves to the mean of its pixels, summed in
// raster order; an empty cluster divides by one.
inline void updateCentres(const Planes& p, const int width, const int height, const std::vector<int>& labels,
                          Seeds& s) {
    const int numk = static_cast<int>(s.l.size());
    std::vector<double> sl(numk), sa(numk), sb(numk), sx(numk), sy(numk), count(numk);
    for (int r = 0, i = 0; r < height; r++)
        for (int c = 0; c < width; c++, i++) {
            const int k = labels[i];
            // Pixels no window has reached yet belong to no centre.
            if (k < 0) continue;
            sl[k] += p.l[i];
            sa[k] += p.a[i];
            sb[k] += p.b[i];
            sx[k] += c;
            sy[k] += r;
            count[k] += 1.0;
        }
    for (int k = 0; k < numk; k++) {
        // An empty cluster has zero sums, so all five of its values become 0 and its next window
        // starts at the top-left corner.
        const double inv = 1.0 / (count[k] <= 0 ? 1.0 : count[k]);
        s.l[k] = sl[k] * inv;
        s.a[k] = sa[k] * inv;
        s.b[k] = sb[k] * inv;
        s.x[k] = sx[k] * inv;
        s.y[k] = sy[k] * inv;
    }
}

// Plain clustering: ten iterations of one pass over every seed's window and
// one raster pass for the sums; refines s in place and labels the reached pixels.
inline void cluster(const Planes& p, const int width, const int height, const int step, const double weight,
                    Seeds& s, std::vector<int>& labels) {
    const int numk = static_cast<int>(s.l.size());
    std::vector<double> dist(static_cast<std::size_t>(width) * height);
    const double S = step;
    const double q = S / weight;
    // Weighs squared distance against squared colour difference: step 12 and weight 10 give f =
    // 0.694, so 6 pixels away costs 25, as much as a colour difference of 5.
    const double f = 1.0 / (q * q);
    for (int itr = 0; itr < 10; itr++) {
        // Distances restart because the centres have moved. Labels do not, so a pixel outside
        // every window keeps its earlier label and still counts in the sums.
        std::fill(dist.begin(), dist.end(), DBL_MAX);
        for (int n = 0; n < numk; n++) {
            // The window is half-open and truncated: a centre at 20.5 with S = 12 covers 8 to 31.
            const int y1 = static_cast<int>(std::max(0.0, s.y[n] - S));
            const int y2 = static_cast<int>(std::min(s.y[n] + S, static_cast<double>(height)));
            const int x1 = static_cast<int>(std::max(0.0, s.x[n] - S));
            const int x2 = static_cast<int>(std::min(s.x[n] + S, static_cast<double>(width)));
            for (int y = y1; y < y2; y++)
                for (int x = x1; x < x2; x++) {
                    const int i = y * width + x;
                    const double dl = p.l[i] - s.l[n], da = p.a[i] - s.a[n], db = p.b[i] - s.b[n];
                    const double ddx = x - s.x[n], ddy = y - s.y[n];
                    const double D = (ddx * ddx + ddy * ddy) * f + ((dl * dl + da * da) + db * db);
                    // On a tie the lower-numbered centre keeps the pixel.
                    if (D < dist[i]) {
                        dist[i] = D;
                        labels[i] = n;
                    }
                }
        }
        // Runs after all windows, so every centre in a round competes from its old position.
        updateCentres(p, width, height, labels, s);
    }
}

// Plain connectivity pass: grows each segment pixel by pixel from a work list.
inline void enforceLabelConnectivity(std::vector<int>& labels, const int width, const int height,
                                     int& numlabels, const int K) {
    const int sz = width * height;
    // A quarter of the mean segment size, in whole numbers: 10000 pixels and K = 100 give 25. K
    // must not be 0.
    const int threshold = (sz / K) >> 2;
    std::vector<int> nlabels(sz, -1), xvec(sz), yvec(sz);
    int lab = 0;
    // Earlier pixels in raster order are all numbered, so only the segment starting at pixel 0
    // finds no neighbour and uses this 0.
    int adjlabel = 0;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const int index = y * width + x;
            if (nlabels[index] >= 0) continue;
            nlabels[index] = lab;
            for (int n = 0; n < 8; n++) {
                const int nx = x + dx8[n], ny = y + dy8[n];
                if (nx >= 0 && nx < width && ny >= 0 && ny < height && nlabels[ny * width + nx] >= 0)
                    adjlabel = nlabels[ny * width + nx];
            }
            xvec[0] = x;
            yvec[0] = y;
            int count = 1;
            // count grows while the loop runs; it ends once no listed pixel adds another.
            for (int next = 0; next < count; next++) {
                for (int n = 0; n < 8; n++) {
                    const int nx = xvec[next] + dx8[n], ny = yvec[next] + dy8[n];
                    if (nx < 0 || nx >= width || ny < 0 || ny >= height) continue;
                    const int j = ny * width + nx;
                    // Numbering a pixel as it is listed keeps it from being listed twice, which
                    // bounds the list by sz. Unassigned pixels share a negative label and so form
                    // segments too.
                    if (nlabels[j] < 0 && labels[j] == labels[index]) {
                        nlabels[j] = lab;
                        xvec[count] = nx;
                        yvec[count] = ny;
                        count++;
                    }
                }
            }
            if (count <= threshold) {
                // lab stays put here, so the next segment reuses the number and the numbering has
                // no gaps.
                for (int c = 0; c < count; c++) nlabels[yvec[c] * width + xvec[c]] = adjlabel;
            } else {
                lab++;
            }
        }
    }
    numlabels = lab;
    labels.swap(nlabels);
}

// Plain contour drawing: one mark bit per pixel, bounds tested for every neighbour.
inline void drawContoursAroundSegments(std::vector<std::uint32_t>& ubuff, const std::vector<int>& labels,
                                       const int width, const int height, const std::uint32_t color) {
    std::vector<bool> taken(labels.size(), false);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const int index = y * width + x;
            int np = 0;
            for (int n = 0; n < 8; n++) {
                const int nx = x + dx8[n], ny = y + dy8[n];
                if (nx < 0 || nx >= width || ny < 0 || ny >= height) continue;
                const int j = ny * width + nx;
                // Skipping marked neighbours keeps lines thin: along a straight vertical border
                // the left pixels see two or three differing neighbours and are marked, after
                // which each right pixel counts at most the one at its lower left.
                if (!taken[j] && labels[index] != labels[j]) np++;
            }
            if (np > 1) {
                taken[index] = true;
                ubuff[index] = color;
            }
        }
    }
}

}  // namespace plain
