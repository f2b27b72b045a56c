// Which labels meet in the 2x2 blocks of a label map: the engine's marks that
// the adjacency matrix holds and the adjacency text file lists.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace vesk::detail {

// Dense n x n byte matrix of adjacency marks, row-major.
class AdjacencyMarks {
public:
    explicit AdjacencyMarks(const unsigned int n) : m_n(n), m_cells(static_cast<std::size_t>(n) * n, 0) {}

    unsigned int size() const { return m_n; }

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
// in-memory matrix pass printWarnings false. labels is read only when width
// and height are both at least 2, and then holds at least width*height entries.
void markBlocks(const std::vector<int>& labels, unsigned int n, int width, int height, AdjacencyMarks& marks,
                bool printWarnings);

}  // namespace vesk::detail
