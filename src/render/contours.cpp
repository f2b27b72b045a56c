#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/neighbours.h"
#include "infra/parallel.h"
#include "render/contour_rows.h"
#include "render/contours.h"
#include "utils/arguments.h"
#include "vesk/large_buffer.h"
#include "vesk/render.h"

namespace {

// Below this many pixels per strip, a thread costs more than it saves.
const long long minPixelsPerStrip = 65536;

// Pixels are visited in raster order and a pixel's mark is set only once its
// own count is complete, so of its neighbours only the left one and the three
// above can be marked when it is counted: a row's marks follow from its
// labels, the rows next to it and the marks of the row above.
//
// That chain runs from the top of the image to the bottom, so the strips of
// rows painted on several threads each start from a guess (no marks above
// their first row). Once the strip above is final, a strip's rows are marked
// again from the true marks above, one after the other, until a row comes out
// as it was: from there on every row had the same inputs as before, so the
// rest of the strip is already right. A boundary rarely carries a difference
// more than a few rows, and the marks are always those of one raster pass.
//
// Pixel is the word painted: the packed image's, or a byte of a map that
// shows which pixels the drawing paints.
template <typename Pixel>
class ContourPainter {
public:
    ContourPainter(Pixel* pixels, const int* labels, const int width, const int height, const Pixel color)
        : m_pixels(pixels), m_labels(labels), m_width(width), m_height(height), m_color(color) {}

    void paint(const int threads) {
        const long long sz = static_cast<long long>(m_width) * m_height;
        const int workers =
            vesk::detail::threadsForWork(vesk::resolveThreadCount(threads), sz, minPixelsPerStrip);
        // A few strips per thread, so a thread slowed by other work on its
        // CPU leaves its share to the others.
        const int strips = std::max(1, std::min(m_height, workers == 1 ? 1 : 4 * workers));
        if (strips == 1) {
            paintInOnePass();
            return;
        }
        m_marks.resize(static_cast<std::size_t>(sz));
        const std::vector<unsigned char> unmarked(static_cast<std::size_t>(m_width), 0);
        vesk::detail::WorkerPool pool(workers);
        pool.run(strips, [&](const int s) {
            const auto rows = vesk::detail::splitRange(m_height, strips, s);
            for (int y = rows.first; y < rows.second; y++)
                markRow(y, y == rows.first ? unmarked.data() : rowMarks(y - 1), rowMarks(y));
        });
        std::vector<unsigned char> again(static_cast<std::size_t>(m_width));
        for (int s = 1; s < strips; s++) {
            const auto rows = vesk::detail::splitRange(m_height, strips, s);
            for (int y = rows.first; y < rows.second; y++) {
                markRow(y, rowMarks(y - 1), again.data());
                if (std::equal(again.begin(), again.end(), rowMarks(y))) break;
                std::copy(again.begin(), again.end(), rowMarks(y));
            }
        }
        pool.run(strips, [&](const int s) {
            const auto rows = vesk::detail::splitRange(m_height, strips, s);
            const std::size_t begin = static_cast<std::size_t>(rows.first) * m_width;
            const std::size_t end = static_cast<std::size_t>(rows.second) * m_width;
            for (std::size_t i = begin; i < end; i++)
                if (m_marks[i]) m_pixels[i] = m_color;
        });
    }

    // Marks row y from the marks of the row above and paints it into paint:
    // one step of the raster pass, for a caller that holds only the label
    // rows around y.
    void paintRow(const int y, const unsigned char* above, unsigned char* here, Pixel* paint) const {
        markRow(y, above, here, paint);
    }

private:
    // On one thread two rows of marks carry the whole state, and each row is
    // painted as soon as it is marked.
    void paintInOnePass() {
        std::vector<unsigned char> above(static_cast<std::size_t>(m_width), 0);
        std::vector<unsigned char> here(static_cast<std::size_t>(m_width));
        for (int y = 0; y < m_height; y++) {
            markRow(y, above.data(), here.data(), m_pixels + static_cast<std::size_t>(y) * m_width);
            std::swap(above, here);
        }
    }

    unsigned char* rowMarks(const int y) { return m_marks.data() + static_cast<std::size_t>(y) * m_width; }

    // Marks row y into here, given the marks of the row above (unused on the
    // first row), and paints the marked pixels of paint when it is given.
    void markRow(const int y, const unsigned char* above, unsigned char* here, Pixel* paint = nullptr) const {
        if (y > 0 && y + 1 < m_height && m_width > 2) {
            if (paint != nullptr)
                markInteriorRow<true>(y, above, here, paint);
            else
                markInteriorRow<false>(y, above, here, paint);
        } else {
            for (int x = 0; x < m_width; x++) markCheckedPixel(x, y, above, here);
            if (paint != nullptr)
                for (int x = 0; x < m_width; x++)
                    if (here[x]) paint[x] = m_color;
        }
    }

    // Every neighbour of an interior pixel lies inside the image, so the row
    // runs without bounds tests; only its first and last pixel need them.
    template <bool kPaint>
    void markInteriorRow(const int y, const unsigned char* __restrict above, unsigned char* __restrict here,
                         Pixel* paint) const {
        const std::size_t rowStart = static_cast<std::size_t>(y) * m_width;
        const int width = m_width;
        const int* up = m_labels + rowStart - width;
        const int* row = m_labels + rowStart;
        const int* down = m_labels + rowStart + width;

        markCheckedPixel(0, y, above, here);
        if (kPaint && here[0]) paint[0] = m_color;
        for (int x = 1; x + 1 < width; x++) {
            const int c = row[x];
            // Most pixels lie inside a segment: all eight neighbours agree.
            if (((row[x - 1] ^ c) | (row[x + 1] ^ c) | (up[x - 1] ^ c) | (up[x] ^ c) | (up[x + 1] ^ c) |
                 (down[x - 1] ^ c) | (down[x] ^ c) | (down[x + 1] ^ c)) == 0) {
                here[x] = 0;
                continue;
            }
            const int count = (row[x - 1] != c && !here[x - 1]) + (up[x - 1] != c && !above[x - 1]) +
                              (up[x] != c && !above[x]) + (up[x + 1] != c && !above[x + 1]) +
                              (row[x + 1] != c) + (down[x + 1] != c) + (down[x] != c) + (down[x - 1] != c);
            here[x] = count > 1;
            if (kPaint && count > 1) paint[x] = m_color;
        }
        markCheckedPixel(m_width - 1, y, above, here);
        if (kPaint && here[m_width - 1]) paint[m_width - 1] = m_color;
    }

    // The general form, for pixels on the image border.
    void markCheckedPixel(const int x, const int y, const unsigned char* above, unsigned char* here) const {
        const std::size_t index = static_cast<std::size_t>(y) * m_width + x;
        const int c = m_labels[index];
        int count = 0;
        for (int i = 0; i < 8; i++) {
            const int nx = x + dx8[i];
            const int ny = y + dy8[i];
            if (nx < 0 || nx >= m_width || ny < 0 || ny >= m_height) continue;
            const bool marked = ny < y ? above[nx] : ny == y && nx < x && here[nx];
            if (!marked && m_labels[static_cast<std::size_t>(ny) * m_width + nx] != c) count++;
        }
        here[x] = count > 1;
    }

    Pixel* m_pixels;
    const int* m_labels;
    const int m_width;
    const int m_height;
    const Pixel m_color;
    // One mark per pixel, set where the pixel is painted.
    vesk::LargeBuffer<unsigned char> m_marks;
};

}  // namespace

void vesk::detail::paintContourRow(const int* labels, const int width, const int windowRows, const int row,
                                   const unsigned char* above, unsigned char* here, std::uint32_t* paint,
                                   const std::uint32_t color) {
    ContourPainter<std::uint32_t>(nullptr, labels, width, windowRows, color)
        .paintRow(row, above, here, paint);
}

void vesk::detail::paintContours(std::vector<std::uint32_t>& ubuff, const std::vector<int>& labels,
                                 const int width, const int height, const std::uint32_t color,
                                 const int threads) {
    const char* const function = "DrawContoursAroundSegments";
    const std::size_t pixels = vesk::detail::pixelCount(width, height, function);
    vesk::detail::requireLength(ubuff.size(), pixels, function, "the pixel buffer");
    vesk::detail::requireLength(labels.size(), pixels, function, "labels");
    if (pixels == 0) return;
    // A painted pixel no longer counts as a differing neighbour, which keeps
    // the line one pixel thick.
    ContourPainter<std::uint32_t>(ubuff.data(), labels.data(), width, height, color).paint(threads);
}

void DrawContoursAroundSegments(std::vector<std::uint32_t>& ubuff, std::vector<int>& labels, const int& width,
                                const int& height, const std::uint32_t& color) {
    vesk::detail::paintContours(ubuff, labels, width, height, color, 0);
}

namespace vesk {

std::vector<unsigned char> contourPixels(const std::vector<int>& labels, const int width, const int height) {
    const char* const function = "contourPixels";
    const std::size_t pixels = detail::pixelCount(width, height, function);
    detail::requireLength(labels.size(), pixels, function, "labels");
    std::vector<unsigned char> painted(pixels, 0);
    if (pixels == 0) return painted;
    ContourPainter<unsigned char>(painted.data(), labels.data(), width, height, 1).paint(0);
    return painted;
}

}  // namespace vesk
