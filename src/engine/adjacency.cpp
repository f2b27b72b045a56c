/*
 * Turns a label map into a symmetric n x n byte matrix of which labels touch. AdjacencyMatrix
 * validates its arguments, lets markBlocks fill an AdjacencyMarks, then returns the cells with the
 * diagonal cleared. markBlocks does no checking itself, so its caller must ensure the map holds
 * width * height labels.
 */
#include "engine/adjacency_marks.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "vesk/Vesk.h"
#include "vesk/label_export.h"

namespace vesk::detail {

void markBlocks(const std::vector<int>& labels, const unsigned int n, const int width, const int height,
                AdjacencyMarks& marks, const bool printWarnings) {
    const std::uint32_t t = n * n;
    // Starting at 1 keeps the row above and column to the left in range; a one-pixel-wide or
    // one-pixel-high map has no block and marks nothing.
    for (int y = 1; y < height; y++) {
        for (int x = 1; x < width; x++) {
            const std::size_t oi = static_cast<std::size_t>(y - 1) * width + (x - 1);
            const std::size_t i3 = static_cast<std::size_t>(y) * width + x;
            // A negative label wraps to a huge unsigned value (-1 becomes 4294967295), which is
            // never below n, so mark drops it.
            const auto tl = static_cast<unsigned int>(labels[oi]);
            const auto top = static_cast<unsigned int>(labels[oi + 1]);
            const auto left = static_cast<unsigned int>(labels[i3 - 1]);
            const auto p = static_cast<unsigned int>(labels[i3]);
            marks.mark(tl, top);
            marks.mark(tl, left);
            marks.mark(tl, p);
            marks.mark(top, tl);
            marks.mark(left, tl);
            // Flat index of row p, column tl: with n = 3, p = 3 and tl = 0 it is 9, which reaches
            // t = 9 and warns.
            const std::uint32_t k = n * p + tl;
            if (k >= t && printWarnings) {
                std::printf("warning oi=%u i3=%u koi=%u ki3=%u numlabels=%u ki3*n=%u k=%u t=%u\n",
                            static_cast<unsigned int>(oi), static_cast<unsigned int>(i3), tl, p, n,
                            static_cast<unsigned int>(n * p), static_cast<unsigned int>(k),
                            static_cast<unsigned int>(t));
            }
            marks.mark(p, tl);
        }
    }
}

}  // namespace vesk::detail

std::vector<unsigned char> Vesk::AdjacencyMatrix(const std::vector<int>& labels, const unsigned int n,
                                                 const int width, const int height) const {
    if (n > vesk::kMaxAdjacencyLabels)
        throw std::invalid_argument("AdjacencyMatrix: too many labels (" + std::to_string(n) + ", at most " +
                                    std::to_string(vesk::kMaxAdjacencyLabels) + ")");
    // Must precede the casts below, which would turn a negative size into a huge one.
    if (width < 0 || height < 0) throw std::invalid_argument("AdjacencyMatrix: negative map size");
    if (labels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        throw std::invalid_argument("AdjacencyMatrix: fewer labels than width * height");
    vesk::detail::AdjacencyMarks marks(n);
    vesk::detail::markBlocks(labels, n, width, height, marks, false);
    return std::move(marks).withoutDiagonal();
}
