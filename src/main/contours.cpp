/*
 * Marks segment borders in the pixel buffer in one row-by-row pass, comparing each pixel's label
 * with those of its up to eight neighbours inside the image.
 */
#include <vector>

#include "vesk/render.h"

namespace {
const int dx8[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
const int dy8[8] = {0, -1, -1, -1, 0, 1, 1, 1};
}  // namespace

void DrawContoursAroundSegments(std::vector<std::uint32_t>& ubuff, std::vector<int>& labels,
                                const int& width, const int& height, const std::uint32_t& color) {
    // A painted pixel no longer counts as a differing neighbour, which keeps
    // the line one pixel thick.
    std::vector<bool> istaken(labels.size(), false);
    int mainindex = 0;
    for (int j = 0; j < height; j++) {
        for (int k = 0; k < width; k++, mainindex++) {
            int np = 0;
            for (int i = 0; i < 8; i++) {
                const int x = k + dx8[i];
                const int y = j + dy8[i];
                if (x >= 0 && x < width && y >= 0 && y < height) {
                    const int index = y * width + x;
                    if (!istaken[index] && labels[mainindex] != labels[index]) np++;
                }
            }
            // Along a straight vertical border the left pixel sees two or three differing
            // neighbours and is painted; the right one then finds only its lower left neighbour
            // still untaken, so np is at most 1.
            if (np > 1) {
                istaken[mainindex] = true;
                ubuff[mainindex] = color;
            }
        }
    }
}
