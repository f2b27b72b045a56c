// What every label map that the pipeline hands back must satisfy, checked
// independently of the engine's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace vesk_test {

// width*height entries; labels 0..numlabels-1 each used, or all 0 with
// numlabels 0; the pixels of every label form one 8-connected region.
inline ::testing::AssertionResult isValidLabelMap(const std::vector<int>& labels, const int width,
                                                   const int height, const int numlabels) {
    // Both factors are widened before multiplying, so a large map's pixel count is not formed in
    // int.
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (labels.size() != n)
        return ::testing::AssertionFailure() << "map has " << labels.size() << " entries, not " << n;
    if (numlabels < 0) return ::testing::AssertionFailure() << "numlabels " << numlabels;
    // An empty map with numlabels 0 passes as well, since there is no entry to disagree.
    if (numlabels == 0) {
        for (std::size_t i = 0; i < n; i++)
            if (labels[i] != 0)
                return ::testing::AssertionFailure() << "numlabels 0 but label " << labels[i] << " at " << i;
        return ::testing::AssertionSuccess();
    }
    std::vector<std::size_t> size(static_cast<std::size_t>(numlabels), 0);
    // n stands for "not seen yet". The unused check below must run before the growth step, because
    // first[label] then surely holds a real index into seen.
    std::vector<std::size_t> first(static_cast<std::size_t>(numlabels), n);
    for (std::size_t i = 0; i < n; i++) {
        const int label = labels[i];
        if (label < 0 || label >= numlabels)
            return ::testing::AssertionFailure() << "label " << label << " at " << i
                                                 << " outside 0.." << numlabels - 1;
        // The index is stored only while the count is still 0, so first keeps the label's lowest
        // row-major position.
        if (size[label]++ == 0) first[label] = i;
    }
    for (int label = 0; label < numlabels; label++)
        if (size[label] == 0) return ::testing::AssertionFailure() << "label " << label << " unused";

    // Grow each label from its first pixel; it must reach all its pixels.
    std::vector<char> seen(n, 0);
    std::vector<std::size_t> pending;
    for (int label = 0; label < numlabels; label++) {
        // One seen array serves all labels, because a pixel is marked only while its own label is
        // being grown. Marking on push rather than on pop puts each pixel in pending once, so
        // reached counts it once.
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
        // In a 3x1 map 0 1 0, label 0 has size 2, but growth from pixel 0 reaches only 1, so the
        // map is rejected.
        if (reached != size[label])
            return ::testing::AssertionFailure() << "label " << label << " has " << size[label]
                                                 << " pixels but only " << reached
                                                 << " are 8-connected to its first";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vesk_test
