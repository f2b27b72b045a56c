// The straightforward single-thread form of the supervoxel run, written from
// the rules in vesk/volume.h: one loop per stage over every voxel, a whole
// gradient map, one pass slice by slice for the sums and voxel-by-voxel
// growth from a work list. The volume tests compare vesk::segmentVolume with it.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/plain_options.h"

namespace plain_volume {

// The image's options (the mask one byte per voxel) and the spacing.
struct Options : plain::Options {
    double spacingZ = 1.0, spacingY = 1.0, spacingX = 1.0;
};

// channels[c][i]: channel c of voxel i in raster order (z, then y, then x).
struct Volume {
    int depth = 0, height = 0, width = 0;
    std::vector<std::vector<double>> channels;
};

struct Result {
    std::vector<int> labels;
    int count = 0;
};

struct Offset {
    int dz, dy, dx;
};

// The slice's eight in the image order, then the slice before (straight
// across first), then the slice after.
inline std::vector<Offset> neighbourOrder() {
    const int dx8[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    const int dy8[8] = {0, -1, -1, -1, 0, 1, 1, 1};
    std::vector<Offset> order;
    for (int n = 0; n < 8; n++) order.push_back({0, dy8[n], dx8[n]});
    for (const int dz : {-1, 1}) {
        order.push_back({dz, 0, 0});
        for (int n = 0; n < 8; n++) order.push_back({dz, dy8[n], dx8[n]});
    }
    return order;
}

// The connectivity pass alone: grows each 26-connected piece of one label
// voxel by voxel; one of at most threshold voxels takes a labelled
// neighbour's label (its slice's last, else the other slices' last), or
// with a mask and no labelled neighbour inside is numbered.
inline int connectVoxels(std::vector<int>& labels, const int depth, const int height, const int width,
                         const int threshold, const std::vector<std::uint8_t>& mask) {
    const std::vector<Offset> order = neighbourOrder();
    const auto exists = [&](const int z, const int y, const int x) {
        return z >= 0 && z < depth && y >= 0 && y < height && x >= 0 && x < width;
    };
    const auto index = [&](const int z, const int y, const int x) { return (z * height + y) * width + x; };
    const auto in = [&](const int i) { return mask.empty() || mask[i] != 0; };
    const int total = static_cast<int>(labels.size());
    std::vector<int> nlabels(total, -1), pending;
    int lab = 0, adjlabel = 0;
    for (int z = 0; z < depth; z++)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const int first = index(z, y, x);
                if (nlabels[first] >= 0 || !in(first)) continue;
                nlabels[first] = lab;
                bool found = false;
                // Its slice's neighbours last, so that they win.
                std::vector<Offset> absorption(order.begin() + 8, order.end());
                absorption.insert(absorption.end(), order.begin(), order.begin() + 8);
                for (const Offset& d : absorption)
                    if (exists(z + d.dz, y + d.dy, x + d.dx) &&
                        nlabels[index(z + d.dz, y + d.dy, x + d.dx)] >= 0) {
                        adjlabel = nlabels[index(z + d.dz, y + d.dy, x + d.dx)];
                        found = true;
                    }
                pending.assign(1, first);
                for (std::size_t next = 0; next < pending.size(); next++) {
                    const int i = pending[next];
                    const int cz = i / (width * height), cy = i / width % height, cx = i % width;
                    for (const Offset& d : order) {
                        if (!exists(cz + d.dz, cy + d.dy, cx + d.dx)) continue;
                        const int j = index(cz + d.dz, cy + d.dy, cx + d.dx);
                        if (nlabels[j] < 0 && in(j) && labels[j] == labels[first]) {
                            nlabels[j] = lab;
                            pending.push_back(j);
                        }
                    }
                }
                if (static_cast<int>(pending.size()) <= threshold && (found || mask.empty())) {
                    for (const int i : pending) nlabels[i] = adjlabel;
                } else {
                    lab++;
                }
            }
    labels.swap(nlabels);
    return lab;
}

class Run {
public:
    Run(const Volume& v, const Options& o) : v(v), o(o), order(neighbourOrder()) {}

    Result segment() {
        const int sz = v.depth * v.height * v.width;
        Result r;
        r.labels.assign(sz, -1);
        for (int i = 0; i < sz; i++) inside += in(i);
        if (inside == 0) return r;
        if (inside == sz) o.mask.clear();
        grid();
        seeds();
        cluster(r.labels);
        if (o.enforceConnectivity) {
            const int threshold = static_cast<int>(std::floor((inside / o.superpixels) * o.minSizeFactor));
            r.count = connect(r.labels, threshold);
        } else {
            r.count = static_cast<int>(sx.size());
        }
        for (int& label : r.labels)
            if (label >= 0) label += o.startLabel;
        return r;
    }

private:
    bool in(const int i) const { return o.mask.empty() || o.mask[i] != 0; }
    bool exists(const int z, const int y, const int x) const {
        return z >= 0 && z < v.depth && y >= 0 && y < v.height && x >= 0 && x < v.width;
    }
    int index(const int z, const int y, const int x) const { return (z * v.height + y) * v.width + x; }
    int channelCount() const { return static_cast<int>(v.channels.size()); }

    void grid() {
        ry = o.spacingY / o.spacingX;
        rz = o.spacingZ / o.spacingX;
        const double n = inside, k = o.superpixels;
        const double cube = std::cbrt(((n / k) * ry) * rz);
        layers = static_cast<int>(std::floor(v.depth * rz / cube + 0.5));
        layers = std::max(1, std::min(v.depth, layers));
        step = static_cast<int>(std::sqrt(((n * layers) / v.depth) * ry / k) + 0.5) + 2;
        rowStep = std::max(1, static_cast<int>(std::floor(step / ry + 0.5)));
    }

    static std::vector<int> positions(const int side, const int interval) {
        const int strips = static_cast<int>(static_cast<double>(side) / interval + 0.5);
        const double err = static_cast<double>(side - interval * strips) / strips;
        std::vector<int> out;
        for (int t = 0; t < strips; t++)
            out.push_back(std::min(interval / 2 + t * interval + static_cast<int>(t * err), side - 1));
        return out;
    }

    void addSeed(const int i) {
        for (int c = 0; c < channelCount(); c++) colour.push_back(v.channels[c][i]);
        sx.push_back(i % v.width);
        sy.push_back(i / v.width % v.height);
        sz.push_back(i / (v.width * v.height));
    }

    double differences(const int i, const int d) const {
        double sum = 0.0;
        for (int c = 0; c < channelCount(); c++) {
            const double diff = v.channels[c][i - d] - v.channels[c][i + d];
            sum = c == 0 ? diff * diff : sum + diff * diff;
        }
        return sum;
    }

    void seeds() {
        const std::vector<int> columns = positions(v.width, step), rows = positions(v.height, rowStep);
        for (int l = 0; l < layers; l++) {
            const int z = (2 * l + 1) * v.depth / (2 * layers);
            for (const int y : rows)
                for (const int x : columns)
                    if (in(index(z, y, x))) addSeed(index(z, y, x));
        }
        const int total = v.depth * v.height * v.width;
        if (sx.empty() && !o.mask.empty())
            for (int i = 0; i < total; i++)
                if (in(i)) {
                    addSeed(i);
                    break;
                }
        std::vector<double> gradient(total, 0.0);
        const int W = v.width, S = v.width * v.height;
        for (int z = 0; z < v.depth; z++)
            for (int y = 1; y < v.height - 1; y++)
                for (int x = 1; x < v.width - 1; x++) {
                    const int i = index(z, y, x);
                    if (!in(i - 1) || !in(i + 1) || !in(i - W) || !in(i + W)) continue;
                    gradient[i] = differences(i, 1) + differences(i, W);
                    if (z >= 1 && z < v.depth - 1 && in(i - S) && in(i + S)) gradient[i] += differences(i, S);
                }
        for (std::size_t n = 0; n < sx.size(); n++) {
            const int ox = static_cast<int>(sx[n]), oy = static_cast<int>(sy[n]),
                      oz = static_cast<int>(sz[n]);
            int best = index(oz, oy, ox);
            for (const Offset& d : order) {
                if (!exists(oz + d.dz, oy + d.dy, ox + d.dx)) continue;
                const int j = index(oz + d.dz, oy + d.dy, ox + d.dx);
                if (in(j) && gradient[j] < gradient[best]) best = j;
            }
            const int C = channelCount();
            for (int c = 0; c < C; c++) colour[n * C + c] = v.channels[c][best];
            sx[n] = best % v.width;
            sy[n] = best / v.width % v.height;
            sz[n] = best / S;
        }
    }

    double colourDistance(const int i, const std::size_t n) const {
        double dc = 0.0;
        const int C = channelCount();
        for (int c = 0; c < C; c++) {
            const double d = v.channels[c][i] - colour[n * C + c];
            dc = c == 0 ? d * d : dc + d * d;
        }
        return dc;
    }

    void cluster(std::vector<int>& labels) {
        const int numk = static_cast<int>(sx.size()), C = channelCount();
        const double S = step;
        const double q = S / o.weight;
        const double f = 1.0 / (q * q);
        const double rowReach = std::max(1.0, S / ry), sliceReach = S / rz;
        std::vector<double> dist(labels.size());
        std::vector<double> m(numk, o.weight * o.weight);
        for (int itr = 0; itr < o.iterations; itr++) {
            std::fill(dist.begin(), dist.end(), DBL_MAX);
            for (int n = 0; n < numk; n++) {
                const double nearest = std::floor(sz[n] + 0.5);
                const int z1 =
                    std::max(0, static_cast<int>(std::min(std::ceil(sz[n] - sliceReach), nearest)));
                const int z2 = std::min(
                    v.depth, static_cast<int>(std::max(std::floor(sz[n] + sliceReach), nearest)) + 1);
                const int y1 = static_cast<int>(std::max(0.0, sy[n] - rowReach));
                const int y2 = static_cast<int>(std::min(sy[n] + rowReach, static_cast<double>(v.height)));
                const int x1 = static_cast<int>(std::max(0.0, sx[n] - S));
                const int x2 = static_cast<int>(std::min(sx[n] + S, static_cast<double>(v.width)));
                for (int z = z1; z < z2; z++)
                    for (int y = y1; y < y2; y++)
                        for (int x = x1; x < x2; x++) {
                            const int i = index(z, y, x);
                            if (!in(i)) continue;
                            const double dc = colourDistance(i, n);
                            const double dx = x - sx[n], dy = (y - sy[n]) * ry, dz = (z - sz[n]) * rz;
                            const double spatial = dx * dx + (dy * dy + dz * dz);
                            const double D = o.adaptive ? dc / m[n] + spatial / (S * S) : spatial * f + dc;
                            if (D < dist[i]) {
                                dist[i] = D;
                                labels[i] = n;
                            }
                        }
            }
            if (o.adaptive) {
                std::vector<double> largest(numk, 0.0);
                for (std::size_t i = 0; i < labels.size(); i++)
                    if (labels[i] >= 0)
                        largest[labels[i]] =
                            std::max(largest[labels[i]], colourDistance(static_cast<int>(i), labels[i]));
                for (int k = 0; k < numk; k++)
                    if (largest[k] > 0.0) m[k] = largest[k];
            }
            // Each slice's sums from 0 in raster order, added to the totals
            // slice after slice for the clusters the slice holds.
            std::vector<double> sums(static_cast<std::size_t>(numk) * C), px(numk), py(numk), pz(numk),
                count(numk);
            for (int z = 0, i = 0; z < v.depth; z++) {
                std::vector<double> ssum(static_cast<std::size_t>(numk) * C), spx(numk), spy(numk), spz(numk),
                    scount(numk);
                for (int y = 0; y < v.height; y++)
                    for (int x = 0; x < v.width; x++, i++) {
                        const int k = labels[i];
                        if (k < 0) continue;
                        for (int c = 0; c < C; c++) ssum[k * C + c] += v.channels[c][i];
                        spx[k] += x;
                        spy[k] += y;
                        spz[k] += z;
                        scount[k] += 1.0;
                    }
                for (int k = 0; k < numk; k++) {
                    if (scount[k] == 0.0) continue;
                    for (int c = 0; c < C; c++) sums[k * C + c] += ssum[k * C + c];
                    px[k] += spx[k];
                    py[k] += spy[k];
                    pz[k] += spz[k];
                    count[k] += scount[k];
                }
            }
            for (int k = 0; k < numk; k++) {
                const double inv = 1.0 / (count[k] <= 0 ? 1.0 : count[k]);
                for (int c = 0; c < C; c++) colour[k * C + c] = sums[k * C + c] * inv;
                sx[k] = px[k] * inv;
                sy[k] = py[k] * inv;
                sz[k] = pz[k] * inv;
            }
        }
    }

    int connect(std::vector<int>& labels, const int threshold) const {
        return connectVoxels(labels, v.depth, v.height, v.width, threshold, o.mask);
    }

    const Volume& v;
    Options o;
    std::vector<Offset> order;
    int inside = 0, layers = 1, step = 2, rowStep = 2;
    double ry = 1.0, rz = 1.0;
    std::vector<double> colour, sx, sy, sz;
};

inline Result segmentVolume(const Volume& v, const Options& o) { return Run(v, o).segment(); }

}  // namespace plain_volume
