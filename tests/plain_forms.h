// The straightforward pixel-by-pixel forms of the connectivity pass and the
// contour drawing: the reference that the identity tests compare the fast
// forms with, and the baseline that the benchmarks time beside them.
#pragma once

#include <cstdint>
#include <vector>

namespace plain {

const int dx8[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
const int dy8[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// Plain connectivity pass: grows each segment pixel by pixel from a work list.
inline void enforceLabelConnectivity(std::vector<int>& labels, const int width, const int height,
                                     int& numlabels, const int K) {
    const int sz = width * height;
    const int threshold = (sz / K) >> 2;
    std::vector<int> nlabels(sz, -1), xvec(sz), yvec(sz);
    int lab = 0;
    int adjlabel = 0;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const int index = y * width + x;
            if (nlabels[index] >= 0) continue;
            nlabels[index] = lab;
            for (int n = 0; n < 8; n++) {
                const int nx = x + dx8[n], ny = y + dy8[n];
                if (nx >= 0 && nx < width && ny >= 0 && ny < height &&
                    nlabels[ny * width + nx] >= 0)
                    adjlabel = nlabels[ny * width + nx];
            }
            xvec[0] = x;
            yvec[0] = y;
            int count = 1;
            for (int next = 0; next < count; next++) {
                for (int n = 0; n < 8; n++) {
                    const int nx = xvec[next] + dx8[n], ny = yvec[next] + dy8[n];
                    if (nx < 0 || nx >= width || ny < 0 || ny >= height) continue;
                    const int j = ny * width + nx;
                    if (nlabels[j] < 0 && labels[j] == labels[index]) {
                        nlabels[j] = lab;
                        xvec[count] = nx;
                        yvec[count] = ny;
                        count++;
                    }
                }
            }
            if (count <= threshold) {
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
inline void drawContoursAroundSegments(std::vector<std::uint32_t>& ubuff,
                                      const std::vector<int>& labels, const int width,
                                      const int height, const std::uint32_t color) {
    std::vector<bool> taken(labels.size(), false);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const int index = y * width + x;
            int np = 0;
            for (int n = 0; n < 8; n++) {
                const int nx = x + dx8[n], ny = y + dy8[n];
                if (nx < 0 || nx >= width || ny < 0 || ny >= height) continue;
                const int j = ny * width + nx;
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
