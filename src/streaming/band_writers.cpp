#include "streaming/band_writers.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "infra/parallel.h"
#include "render/contour_rows.h"

namespace vesk::detail {

ToolOutputWriter::ToolOutputWriter(const int width, const int height, std::string contourFile,
                                   std::string labelFile, const std::uint32_t colour, const int threads,
                                   std::function<void()> firstBand)
    : m_width(width), m_height(height), m_contourFile(std::move(contourFile)),
      m_labelFile(std::move(labelFile)), m_colour(colour), m_firstBand(std::move(firstBand)) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("ToolOutputWriter: the size must be positive");
    const std::size_t row = static_cast<std::size_t>(width);
    // The contour image is named first when both fail, as the tool names it.
    if (!m_contourFile.empty()) {
        if (!m_contourPending.open(m_contourFile)) fail(m_contourFile, m_contourPending.error());
        m_encoder = std::make_unique<PngRowEncoder>(
            width, height,
            [this](const unsigned char* bytes, const std::size_t size) {
                return m_contourPending.append(bytes, size);
            },
            threads);
        m_window.resize(3 * row);
        m_waiting.resize(row);
        m_above.assign(row, 0);
        m_here.resize(row);
    }
    if (!m_labelFile.empty() && !m_labelPending.open(m_labelFile)) fail(m_labelFile, m_labelPending.error());
}

ToolOutputWriter::~ToolOutputWriter() = default;

std::uint64_t ToolOutputWriter::heldBytes(const int width, const int threads) {
    const std::uint64_t row = static_cast<std::uint64_t>(std::max(width, 1));
    const std::uint64_t rowsPerPiece = std::max<std::uint64_t>(1, kPngPieceBytes / (1 + 3 * row));
    const std::uint64_t filtered = rowsPerPiece * (1 + 3 * row);
    const std::uint64_t pieces = static_cast<std::uint64_t>(resolveThreadCount(threads));
    // Per piece its rows of words and its room (its filtered bytes with
    // zlib's margin); the label window, the waiting row and the marks.
    return pieces * (rowsPerPiece * row * 4 + filtered + filtered / 256 + 4096) + row * (3 * 4 + 4 + 2);
}

void ToolOutputWriter::fail(const std::string& file, const int error) {
    m_contourPending.discard();
    m_labelPending.discard();
    throw StreamFailure(Error{ErrorKind::SaveFailed, error, "Error while saving " + file, file});
}

void ToolOutputWriter::writeRows(const std::int32_t* labels, const std::uint32_t* words, const int firstRow,
                                 const int rows) {
    if (firstRow != m_rowsTaken || rows < 0 || rows > m_height - firstRow)
        throw std::logic_error("ToolOutputWriter: bands must come in order, within the image");
    if (m_rowsTaken == 0 && m_firstBand) m_firstBand();
    const std::size_t width = static_cast<std::size_t>(m_width);
    if (!m_labelFile.empty() && !m_labelPending.append(labels, static_cast<std::size_t>(rows) * width * 4))
        fail(m_labelFile, m_labelPending.error());
    for (int i = 0; i < rows; i++, m_rowsTaken++) {
        if (!m_encoder) continue;
        const int row = m_rowsTaken;
        // The window keeps the row waiting to be painted and the one above it.
        if (m_windowRows == 3) {
            std::copy(m_window.begin() + width, m_window.end(), m_window.begin());
            m_windowRows = 2;
        }
        std::copy_n(labels + i * width, width, m_window.begin() + m_windowRows * width);
        m_windowRows++;
        if (row > 0) paintRow(row - 1);
        std::copy_n(words + i * width, width, m_waiting.begin());
        if (row + 1 == m_height) {
            if (m_windowRows == 3) {
                std::copy(m_window.begin() + width, m_window.end(), m_window.begin());
                m_windowRows = 2;
            }
            paintRow(row);
        }
    }
}

// Paints the waiting row (image row `row`) from the window around it and
// hands it to the encoder.
void ToolOutputWriter::paintRow(const int row) {
    const int inWindow = row == 0 ? 0 : 1;
    paintContourRow(m_window.data(), m_width, m_windowRows, inWindow, m_above.data(), m_here.data(),
                    m_waiting.data(), m_colour);
    std::swap(m_above, m_here);
    if (!m_encoder->addRows(m_waiting.data(), 1)) {
        const int error = m_contourPending.error();
        fail(m_contourFile, error != 0 ? error : EIO);
    }
}

void ToolOutputWriter::commit() {
    if (m_rowsTaken != m_height || (m_encoder && !m_encoder->finished()))
        throw std::logic_error("ToolOutputWriter: rows are missing");
    std::vector<PendingFile*> outputs;
    if (!m_contourFile.empty()) {
        if (!m_contourPending.finish()) fail(m_contourFile, m_contourPending.error());
        outputs.push_back(&m_contourPending);
    }
    if (!m_labelFile.empty()) {
        if (!m_labelPending.finish()) fail(m_labelFile, m_labelPending.error());
        outputs.push_back(&m_labelPending);
    }
    if (!commitPendingFiles(outputs)) {
        if (!m_contourFile.empty() && m_contourPending.error() != 0)
            fail(m_contourFile, m_contourPending.error());
        fail(m_labelFile, m_labelPending.error());
    }
}

}  // namespace vesk::detail
