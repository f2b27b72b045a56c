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
    // The contour image is named first when both fail, as the tool names it.
    if (!m_contourFile.empty()) {
        if (!m_contourPending.open(m_contourFile)) fail(m_contourFile, m_contourPending.error());
        m_encoder = std::make_unique<PngRowEncoder>(
            width, height,
            [this](const unsigned char* bytes, const std::size_t size) {
                return m_contourPending.append(bytes, size);
            },
            threads);
        preparePainting();
    }
    if (!m_labelFile.empty() && !m_labelPending.open(m_labelFile)) fail(m_labelFile, m_labelPending.error());
}

ToolOutputWriter::~ToolOutputWriter() = default;

void ToolOutputWriter::preparePainting() {
    const std::size_t row = static_cast<std::size_t>(m_width);
    m_window.resize(3 * row);
    m_waiting.resize(row);
    m_above.assign(row, 0);
    m_here.resize(row);
}

void ToolOutputWriter::addTiledOutputs(const std::string& labelTiff, const std::string& contourTiff) {
    if (m_rowsTaken != 0) throw std::logic_error("ToolOutputWriter: tiled outputs come before the bands");
    try {
        if (!labelTiff.empty())
            m_labelTiff =
                std::make_unique<TiledTiffWriter>(TiledTiffWriter::Content::Labels, labelTiff, m_width,
                                                  m_height, getDirectoryFromPath(labelTiff));
        if (!contourTiff.empty()) {
            m_contourTiff =
                std::make_unique<TiledTiffWriter>(TiledTiffWriter::Content::Contours, contourTiff, m_width,
                                                  m_height, getDirectoryFromPath(contourTiff));
            if (!m_encoder) preparePainting();
        }
    } catch (const StreamFailure&) {
        m_contourPending.discard();
        m_labelPending.discard();
        m_labelTiff.reset();
        m_contourTiff.reset();
        throw;
    }
}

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
    m_labelTiff.reset();
    m_contourTiff.reset();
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
    if (m_labelTiff) guarded([&] { m_labelTiff->addLabelRows(labels, rows); });
    for (int i = 0; i < rows; i++, m_rowsTaken++) {
        if (!m_encoder && !m_contourTiff) continue;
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
    if (m_contourTiff) guarded([&] { m_contourTiff->addPixelRows(m_waiting.data(), 1); });
    if (m_encoder && !m_encoder->addRows(m_waiting.data(), 1)) {
        const int error = m_contourPending.error();
        fail(m_contourFile, error != 0 ? error : EIO);
    }
}

template <typename Step>
void ToolOutputWriter::guarded(const Step& step) {
    try {
        step();
    } catch (const StreamFailure&) {
        // The tiled file that failed left nothing; the others go with it.
        m_contourPending.discard();
        m_labelPending.discard();
        m_labelTiff.reset();
        m_contourTiff.reset();
        throw;
    }
}

void ToolOutputWriter::commit() {
    if (m_rowsTaken != m_height || (m_encoder && !m_encoder->finished()))
        throw std::logic_error("ToolOutputWriter: rows are missing");
    std::vector<PendingFile*> outputs;
    std::vector<PendingFile*> tiled;
    if (m_labelTiff) guarded([&] { tiled.push_back(&m_labelTiff->finish()); });
    if (m_contourTiff) guarded([&] { tiled.push_back(&m_contourTiff->finish()); });
    if (!m_contourFile.empty()) {
        if (!m_contourPending.finish()) fail(m_contourFile, m_contourPending.error());
        outputs.push_back(&m_contourPending);
    }
    if (!m_labelFile.empty()) {
        if (!m_labelPending.finish()) fail(m_labelFile, m_labelPending.error());
        outputs.push_back(&m_labelPending);
    }
    outputs.insert(outputs.end(), tiled.begin(), tiled.end());
    if (!commitPendingFiles(outputs)) {
        if (!m_contourFile.empty() && m_contourPending.error() != 0)
            fail(m_contourFile, m_contourPending.error());
        if (!m_labelFile.empty() && m_labelPending.error() != 0) fail(m_labelFile, m_labelPending.error());
        for (const TiledTiffWriter* writer : {m_labelTiff.get(), m_contourTiff.get()})
            if (writer && writer->pendingError() != 0) {
                // Copied: failing drops the writer.
                const std::string path = writer->path();
                fail(path, writer->pendingError());
            }
        fail(m_labelFile, m_labelPending.error());
    }
}

}  // namespace vesk::detail
