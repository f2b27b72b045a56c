#include "vesk/Vesk.h"
#include "vesk/utils.h"
#include "utils/arguments.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// n * n must fit the 32-bit unsigned cell index.
constexpr unsigned int largestLabelCount = 65535;

// Dense n x n byte matrix of adjacency marks, row-major.
class AdjacencyMarks {
public:
    explicit AdjacencyMarks(const unsigned int n)
        : m_n(n), m_cells(static_cast<std::size_t>(n) * n, 0) {}

    // A mark whose row or column is not below n lies outside the matrix and
    // is dropped, even where its flat index would still land inside it.
    void mark(const unsigned int row, const unsigned int column) {
        if (row < m_n && column < m_n) m_cells[static_cast<std::size_t>(row) * m_n + column] = 1;
    }

    // The first set column of row at or after column, or n when there is none.
    unsigned int nextSet(const unsigned int row, const unsigned int column) const {
        const unsigned char* const begin = m_cells.data() + static_cast<std::size_t>(row) * m_n;
        const void* const found = std::memchr(begin + column, 1, m_n - column);
        if (found == nullptr) return m_n;
        return static_cast<unsigned int>(static_cast<const unsigned char*>(found) - begin);
    }

    // A label meets itself in nearly every block; that mark says nothing.
    std::vector<unsigned char> withoutDiagonal() && {
        for (std::size_t i = 0; i < m_n; i++) m_cells[i * m_n + i] = 0;
        return std::move(m_cells);
    }

private:
    unsigned int m_n;
    std::vector<unsigned char> m_cells;
};

// Every 2x2 block marks its top-left label in both directions with the other
// three, so pairs meeting only along the other diagonal, only in the last row
// or only in the last column go unrecorded. The tool kit's export reports
// each mark outside the matrix on standard output; the silent callers and the
// in-memory matrix pass printWarnings false.
void markBlocks(const std::vector<int>& labels, const unsigned int n, const int width,
                const int height, AdjacencyMarks& marks, const bool printWarnings = true) {
    const std::uint32_t t = n * n;
    for (int y = 1; y < height; y++) {
        for (int x = 1; x < width; x++) {
            const std::size_t oi = static_cast<std::size_t>(y - 1) * width + (x - 1);
            const std::size_t i3 = static_cast<std::size_t>(y) * width + x;
            const auto tl = static_cast<unsigned int>(labels[oi]);
            const auto top = static_cast<unsigned int>(labels[oi + 1]);
            const auto left = static_cast<unsigned int>(labels[i3 - 1]);
            const auto p = static_cast<unsigned int>(labels[i3]);
            marks.mark(tl, top);
            marks.mark(tl, left);
            marks.mark(tl, p);
            marks.mark(top, tl);
            marks.mark(left, tl);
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

// Line r lists label r - 1 and then its recorded neighbours, all 1-based.
std::string adjacencyText(const AdjacencyMarks& marks, const unsigned int n) {
    std::string text;
    for (unsigned int r = 1; r <= n; r++) {
        text += std::to_string(r);
        // Cells hold only 0 or 1, so the set ones can be searched for.
        for (unsigned int c = marks.nextSet(r - 1, 0); c < n; c = marks.nextSet(r - 1, c + 1)) {
            if (c != r - 1) {
                text += ' ';
                text += std::to_string(c + 1);
            }
        }
        text += '\n';
    }
    return text;
}

}  // namespace

bool Vesk::SaveAdjacencyMatrix(const std::vector<int>& labels, const unsigned int n,
                               const int width, const int height, const std::string& filename) {
    std::size_t pixels = 0;
    if (!vesk_args::pixelCountInRange(width, height, pixels) || labels.size() < pixels) return false;
    if (n > largestLabelCount) {
        std::printf("Error : too many labels for an adjacency matrix (%u, at most %u)\n", n,
                    largestLabelCount);
        return false;
    }
    std::printf("Allocate memory for %d labels %dMb\n", static_cast<int>(n),
                static_cast<int>((n * n) >> 20));
    std::string text;
    try {
        AdjacencyMarks marks(n);
        std::printf("Building ajacency matrix for %d labels\n", static_cast<int>(n));
        std::printf("size %d\n", static_cast<int>(labels.size()));
        markBlocks(labels, n, width, height, marks, true);
        std::printf("Exporting adjacency matrix\n");
        text = adjacencyText(marks, n);
    } catch (const std::bad_alloc&) {
        std::printf("Error while allocating memory\n");
        return false;
    }
    return replaceFileContents(filename, text.data(), text.size());
}

bool writeAdjacencyFile(const std::vector<int>& labels, const unsigned int n, const int width,
                        const int height, const std::string& filename, std::string& error) {
    if (n > largestLabelCount) {
        error = "Error : too many labels for an adjacency matrix (" + std::to_string(n) + ", at most " +
                std::to_string(largestLabelCount) + "), " + filename + " not written";
        return false;
    }
    if (width >= 2 && height >= 2 &&
        labels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        error = "Error : the label map is smaller than " + std::to_string(width) + " x " +
                std::to_string(height) + ", " + filename + " not written";
        return false;
    }
    std::string text;
    try {
        AdjacencyMarks marks(n);
        markBlocks(labels, n, width, height, marks, false);
        text = adjacencyText(marks, n);
    } catch (const std::bad_alloc&) {
        error = "Error : not enough memory for the adjacency matrix of " + std::to_string(n) + " labels";
        return false;
    }
    if (replaceFileContents(filename, text.data(), text.size())) return true;
    error = "Error while saving " + filename;
    return false;
}

std::vector<unsigned char> Vesk::AdjacencyMatrix(const std::vector<int>& labels, const unsigned int n,
                                                 const int width, const int height) const {
    if (n > largestLabelCount)
        throw std::invalid_argument("AdjacencyMatrix: too many labels (" + std::to_string(n) +
                                    ", at most " + std::to_string(largestLabelCount) + ")");
    if (width < 0 || height < 0) throw std::invalid_argument("AdjacencyMatrix: negative map size");
    if (labels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        throw std::invalid_argument("AdjacencyMatrix: fewer labels than width * height");
    AdjacencyMarks marks(n);
    markBlocks(labels, n, width, height, marks, false);
    return std::move(marks).withoutDiagonal();
}
