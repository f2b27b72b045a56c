// What the pipeline's label maps and the contour drawing must satisfy,
// checked independently of the engine's code. Shared by the tests and the
// fuzz targets; each check returns an empty text when all holds, otherwise
// what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace vesk_check {

// width*height entries; labels 0..numlabels-1 each used, or all 0 with
// numlabels 0; the pixels of every label form one 8-connected region.
inline std::string labelMapProblem(const std::vector<int>& labels, const int width, const int height,
                                   const int numlabels) {
    std::ostringstream why;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (labels.size() != n) {
        why << "map has " << labels.size() << " entries, not " << n;
        return why.str();
    }
    if (numlabels < 0) {
        why << "numlabels " << numlabels;
        return why.str();
    }
    if (numlabels == 0) {
        for (std::size_t i = 0; i < n; i++)
            if (labels[i] != 0) {
                why << "numlabels 0 but label " << labels[i] << " at " << i;
                return why.str();
            }
        return {};
    }
    std::vector<std::size_t> size(static_cast<std::size_t>(numlabels), 0);
    std::vector<std::size_t> first(static_cast<std::size_t>(numlabels), n);
    for (std::size_t i = 0; i < n; i++) {
        const int label = labels[i];
        if (label < 0 || label >= numlabels) {
            why << "label " << label << " at " << i << " outside 0.." << numlabels - 1;
            return why.str();
        }
        if (size[label]++ == 0) first[label] = i;
    }
    for (int label = 0; label < numlabels; label++)
        if (size[label] == 0) {
            why << "label " << label << " unused";
            return why.str();
        }

    // Grow each label from its first pixel; it must reach all its pixels.
    std::vector<char> seen(n, 0);
    std::vector<std::size_t> pending;
    for (int label = 0; label < numlabels; label++) {
        std::size_t reached = 0;
        pending.assign(1, first[label]);
        seen[first[label]] = 1;
        while (!pending.empty()) {
            const std::size_t i = pending.back();
            pending.pop_back();
            reached++;
            const int x = static_cast<int>(i % width);
            const int y = static_cast<int>(i / width);
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                    const std::size_t j = static_cast<std::size_t>(ny) * width + nx;
                    if (!seen[j] && labels[j] == label) {
                        seen[j] = 1;
                        pending.push_back(j);
                    }
                }
        }
        if (reached != size[label]) {
            why << "label " << label << " has " << size[label] << " pixels but only " << reached
                << " are 8-connected to its first";
            return why.str();
        }
    }
    return {};
}

// The contour rule seen from outside: a painted word holds the colour; a pixel
// with fewer than two differing neighbours is never painted; one with two
// differing neighbours among those visited after it (right, lower right,
// below, lower left, which cannot be painted yet when it is decided) always is.
inline std::string contourProblem(const std::vector<std::uint32_t>& before,
                                  const std::vector<std::uint32_t>& after, const std::vector<int>& labels,
                                  const int width, const int height, const std::uint32_t colour) {
    std::ostringstream why;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (after.size() != before.size() || labels.size() != n) {
        why << "buffer of " << after.size() << " words for " << before.size();
        return why.str();
    }
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            int differing = 0, differingLater = 0;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const int nx = x + dx, ny = y + dy;
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                    if (labels[static_cast<std::size_t>(ny) * width + nx] == labels[i]) continue;
                    differing++;
                    if (dy == 1 || (dy == 0 && dx == 1)) differingLater++;
                }
            const bool painted = after[i] != before[i];
            if (painted && after[i] != colour) {
                why << "pixel " << i << " changed to " << after[i] << ", not the contour colour";
                return why.str();
            }
            if (painted && differing < 2) {
                why << "pixel " << i << " painted with " << differing << " differing neighbours";
                return why.str();
            }
            if (differingLater >= 2 && after[i] != colour) {
                why << "pixel " << i << " has " << differingLater
                    << " differing later neighbours but is not painted";
                return why.str();
            }
        }
    return {};
}

}  // namespace vesk_check
